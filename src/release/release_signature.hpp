#pragma once
// RSA keys of the release distribution and the RSASSA-PSS scheme that signs its documents:
// SHA-256 as message digest, MGF1 with SHA-256, a salt of exactly 32 bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "support/error.hpp"

struct evp_pkey_st;  // the crypto library's key object

namespace tarnell::release {

inline constexpr std::size_t kPssSaltLength = 32;

// An RSA key held by the crypto library; public or private as its reader made it.
class RsaKey {
 public:
  RsaKey() = default;
  RsaKey(RsaKey&&) noexcept = default;
  RsaKey& operator=(RsaKey&&) noexcept = default;

  // Bytes of the modulus: the exact length of every signature made or checked with the key.
  std::size_t modulus_bytes() const;
  // Bits of the modulus (0 without a key).
  std::size_t modulus_bits() const;
  bool valid() const { return key_ != nullptr; }

  explicit RsaKey(evp_pkey_st* key);
  evp_pkey_st* handle() const { return key_.get(); }

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  std::unique_ptr<evp_pkey_st, Free> key_;
};

// A PEM block "PUBLIC KEY" holding a DER SubjectPublicKeyInfo of an RSA key. Fails with
// "Ключ выпуска не читается", the library's reason as the cause.
Result<RsaKey> read_public_key_pem(std::string_view pem);

// A PEM private key: PKCS#8 ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY"), RSA only. Fails with
// "Закрытый ключ не читается".
Result<RsaKey> read_private_key_pem(std::string_view pem);

// True when both keys have the same public half (modulus and public exponent), whether either
// also holds a private half or not.
bool same_public_key(const RsaKey& a, const RsaKey& b);

// Checks a signature over `message`: exactly as long as the modulus, its value below the
// modulus, and a valid RSASSA-PSS signature. Fails with "Подпись выпуска не прошла проверку",
// the verifier's reason as the cause.
Status verify_release_signature(const RsaKey& key, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature);

// Signs `message` with a fresh random salt; the signature is as long as the modulus. Fails with
// "Не удалось подписать документ".
Result<std::vector<std::uint8_t>> sign_release_signature(const RsaKey& private_key,
                                                         std::span<const std::uint8_t> message);

}  // namespace tarnell::release
