#include "account/account_store.hpp"

#include <system_error>

#include "core/net.hpp"
#include "core/paths.hpp"
#include "platform/protected_storage.hpp"
#include "support/hex.hpp"
#include "support/secret.hpp"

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

namespace {

constexpr std::uint64_t kSessionFileCap = 65'536;

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Result<MasterSessionFile> master_session_file(const std::filesystem::path& data_folder, std::string_view site_address) {
  TARNELL_TRY(core::require_account_site_url(site_address));
  MasterSessionFile file;
  file.digest = sha256_bytes(site_address);
  file.folder = TARNELL_TRY(core::require_absolute_folder(data_folder));
  file.name = master_session_file_name(file.digest);
  return file;
}

Status save_master_session(const std::filesystem::path& data_folder, std::string_view site_address,
                           std::string_view session) {
  auto file = TARNELL_TRY(master_session_file(data_folder, site_address));
  if (!is_lower_hex(session, 64)) return fail("Неверная сессия");
  auto blob = TARNELL_TRY(crypt_protected_data(session, file.digest, ProtectMode::Protect));
  return core::write_file_atomically(file.folder, file.name, blob);
}

Result<std::optional<std::string>> load_master_session(const std::filesystem::path& data_folder,
                                                       std::string_view site_address) {
  auto file = TARNELL_TRY(master_session_file(data_folder, site_address));
  const auto path = TARNELL_TRY(core::safe_join(file.folder, file.name));
  if (!entry_exists(path)) return std::optional<std::string>();
  auto blob = TARNELL_TRY(core::read_file_limited(path, kSessionFileCap));
  auto plain = TARNELL_TRY(crypt_protected_data(blob, file.digest, ProtectMode::Unprotect));
  if (!is_lower_hex(plain, 64)) {
    wipe_secret(plain);
    return fail("Неверная сохранённая сессия");
  }
  return std::optional<std::string>(std::move(plain));
}

Status remove_if_exists(const std::filesystem::path& base, std::string_view name) {
  const auto path = TARNELL_TRY(core::safe_join(base, name));
  if (!entry_exists(path)) return {};
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) return fail_os(ec.value());
  return {};
}

}  // namespace tarnell::account
