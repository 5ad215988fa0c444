#include "account/account_store.hpp"

#include "platform/protected_storage.hpp"
#include "support/hex.hpp"

namespace tarnell::account {

Sha256Digest sha256_bytes(std::string_view bytes) { return sha256(bytes); }

Result<std::string> crypt_protected_data(std::string_view bytes, std::span<const std::uint8_t, 32> entropy,
                                         ProtectMode mode) {
  auto result = mode == ProtectMode::Protect ? platform::protect_bytes(bytes, entropy)
                                             : platform::unprotect_bytes(bytes, entropy);
  if (!result) return fail(Error::wrap(std::string(kProtectedStorageError), std::move(result).error()));
  return result;
}

std::string master_session_file_name(const Sha256Digest& site_digest) {
  return "session-" + to_hex(std::span<const std::uint8_t>(site_digest.data(), 8)) + ".bin";
}

}  // namespace tarnell::account
