/*
 * Reads RSA keys from PEM text and makes or checks RSASSA-PSS signatures over SHA-256 with
 * OpenSSL. Signing and verifying share configure_pss, so they agree on padding, mask digest and
 * salt length. OpenSSL collects its errors in a queue per thread; the key reader and both
 * signature functions empty it before their first call, so that an error text names only causes
 * from that operation. Keys and contexts sit in owning wrappers, which free them on early returns
 * too.
 */
#include "release/release_signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

namespace tarnell::release {

namespace {

// The library's queued errors as one text, oldest first; the queue is left empty.
std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  // Each call takes the oldest entry off the queue. The fallback serves a failure for which the
  // library queued nothing.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

// Meant to be called directly after the failing call, before other library calls can add to the
// queue.
std::unexpected<Error> openssl_failure(std::string message, std::string_view fallback) {
  return fail(Error::wrap(std::move(message), Error(take_openssl_errors(fallback))));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Needs the context that the sign or verify init has just filled in, and must run before any data
// is processed. The setters report failure as 0 or a negative number, hence the test for <= 0.
Status configure_pss(EVP_PKEY_CTX* pctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kPssSaltLength)) <= 0)
    return fail(Error("не удалось задать параметры RSASSA-PSS"));
  return {};
}

Result<RsaKey> read_pem(std::string_view pem, bool is_private, std::string message) {
  // Allows up to 1,048,576 bytes, which also keeps the later cast of the size to int in range.
  if (pem.size() > 1 << 20) return fail(Error::wrap(std::move(message), Error("текст ключа слишком велик")));
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openssl_failure(std::move(message), "нет памяти");
  // No pass phrase is ever asked for: an encrypted key simply does not read.
  pem_password_cb* no_pass_phrase = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* key = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr);
  if (key == nullptr) return openssl_failure(std::move(message), "нет блока PEM с ключом");
  // Ownership passes to `out` before the type test, so a key of another type is freed on the error
  // return. A key restricted to PSS has a type id of its own and is refused as well.
  RsaKey out(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return fail(Error::wrap(std::move(message), Error("ключ не RSA")));
  return out;
}

}  // namespace

RsaKey::RsaKey(EVP_PKEY* key) : key_(key) {}
void RsaKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// For RSA this is also the exact signature length: a 3072-bit key gives 384. An object without a
// key gives 0.
std::size_t RsaKey::modulus_bytes() const { return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 0; }

std::size_t RsaKey::modulus_bits() const { return key_ ? static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get())) : 0; }

// Two objects without a key do not count as the same. The comparison can also return a negative
// number for keys it cannot compare, so only 1 means equal.
bool same_public_key(const RsaKey& a, const RsaKey& b) {
  if (!a.valid() || !b.valid()) return false;
  // Compares the public components only.
  const bool same = EVP_PKEY_eq(a.handle(), b.handle()) == 1;
  ERR_clear_error();
  return same;
}

Result<RsaKey> read_public_key_pem(std::string_view pem) {
  // Handled apart from other unreadable text, so that the message says no key was built in.
  if (pem.empty()) return fail(Error::wrap("Ключ выпуска не читается", Error("в программу не встроен ключ выпуска")));
  return read_pem(pem, false, "Ключ выпуска не читается");
}

Result<RsaKey> read_private_key_pem(std::string_view pem) { return read_pem(pem, true, "Закрытый ключ не читается"); }

Status verify_release_signature(const RsaKey& key, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature) {
  static const std::string kFailed = "Подпись выпуска не прошла проверку";
  // Has to precede the length test: without a key the expected length is 0, and an empty signature
  // would pass it.
  if (!key.valid()) return fail(Error::wrap(kFailed, Error("нет ключа")));
  if (signature.size() != key.modulus_bytes())
    return fail(Error::wrap(kFailed, Error("длина подписи " + std::to_string(signature.size()) + " байт вместо " +
                                           std::to_string(key.modulus_bytes()))));
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.handle()) != 1)
    return openssl_failure(kFailed, "проверка не запускается");
  if (auto s = configure_pss(pctx); !s) return fail(Error::wrap(kFailed, s.error()));
  // The library itself refuses a signature whose value is not below the modulus.
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  if (rc != 1) return openssl_failure(kFailed, "подпись не совпадает");
  ERR_clear_error();
  return {};
}

Result<std::vector<std::uint8_t>> sign_release_signature(const RsaKey& private_key,
                                                         std::span<const std::uint8_t> message) {
  static const std::string kFailed = "Не удалось подписать документ";
  if (!private_key.valid()) return fail(Error::wrap(kFailed, Error("нет ключа")));
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, private_key.handle()) != 1)
    return openssl_failure(kFailed, "подпись не запускается");
  if (auto s = configure_pss(pctx); !s) return fail(Error::wrap(kFailed, s.error()));
  std::size_t length = 0;
  // The first call, with no buffer, only asks for the largest possible length. The second writes
  // the signature and sets `length` to the bytes used, to which the vector is then cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
    return openssl_failure(kFailed, "длина подписи неизвестна");
  std::vector<std::uint8_t> out(length);
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1)
    return openssl_failure(kFailed, "подпись не создана");
  out.resize(length);
  return out;
}

}  // namespace tarnell::release
