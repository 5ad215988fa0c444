/*
 * Computes SHA-256 with OpenSSL, either piece by piece through a context or in one call for a
 * whole buffer. The constructor starts a digest, `update` feeds it, and `finish` takes the result
 * and starts the next. A failing library call ends the program, so callers have no error to
 * handle.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "support/hex.hpp"

namespace tarnell {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

static void init_or_die(EVP_MD_CTX* md) {
  // A digest that cannot start means the crypto library is broken; nothing can go on.
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  init_or_die(ctx_->md);
}
// Defined here because destroying or moving the pointer needs the complete `Context`. A moved-from
// object has no context and must be assigned before it is used again.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &length) != 1 || length != out.size()) std::abort();
  // A finalised context takes no more data until it is initialised again.
  init_or_die(ctx_->md);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace tarnell
