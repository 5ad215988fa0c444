#include "release/release_test_helpers.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/base64.hpp"

namespace tarnell::test {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TestKeyPair generate_test_keys(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (key == nullptr) throw std::runtime_error("RSA key generation failed");
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestKeyPair out{bio_text(pub), bio_text(priv)};
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return out;
}

std::string pkcs1_private_pem(const std::string& pkcs8_pem) {
  BIO* in = BIO_new_mem_buf(pkcs8_pem.data(), static_cast<int>(pkcs8_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (key == nullptr) throw std::runtime_error("not a private key");
  BIO* out = BIO_new(BIO_s_mem());
  // The traditional form of an RSA key is PKCS#1.
  PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string text = bio_text(out);
  BIO_free(out);
  EVP_PKEY_free(key);
  if (!text.starts_with("-----BEGIN RSA PRIVATE KEY-----")) throw std::runtime_error("no PKCS#1 form");
  return text;
}

const TestKeyPair& generated_release_keys() {
  static const TestKeyPair keys = generate_test_keys(3072);
  return keys;
}

const TestKeyPair& other_release_keys() {
  static const TestKeyPair keys = generate_test_keys(3072);
  return keys;
}

TestKeyPair repository_test_keys() {
  // A test rerun as an unprivileged user may not reach the checkout (a fresh clone can lie in a
  // private folder); it reads the copies that its root run made (tests/common/unprivileged_run.hpp).
  std::string dir = std::string(TARNELL_SOURCE_DIR) + "/tests/release/keys/";
  if (const char* copies = std::getenv("TARNELL_TEST_COPIES")) dir = std::string(copies) + "/keys/";
  return {read_all(dir + "test-release-public.pem"), read_all(dir + "test-release-private.pem")};
}

std::string pss_sign(std::string_view private_pem, std::string_view message, int salt_length) {
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("bad private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length);
  std::size_t length = 0;
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string out(length, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("signing failed");
  out.resize(length);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

std::string zstd_frame(std::string_view text, int level) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level));
  return out;
}

namespace {
std::string compress_with(std::string_view text, ZSTD_cParameter parameter, int value) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, parameter, value);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  ZSTD_freeCCtx(cctx);
  return out;
}
}  // namespace

std::string zstd_frame_without_size(std::string_view text) { return compress_with(text, ZSTD_c_contentSizeFlag, 0); }
std::string zstd_frame_with_checksum(std::string_view text) { return compress_with(text, ZSTD_c_checksumFlag, 1); }

std::string envelope_json(std::string_view frame, std::string_view signature, std::uint32_t format) {
  return "{\"format\":" + std::to_string(format) + ",\"payload\":\"" + base64_encode(frame) + "\",\"signature\":\"" +
         base64_encode(signature) + "\"}";
}

std::string seal_text(std::string_view document_text, std::string_view private_pem) {
  const std::string frame = zstd_frame(document_text);
  return envelope_json(frame, pss_sign(private_pem, frame));
}

}  // namespace tarnell::test
