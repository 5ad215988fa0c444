// Fingerprint lines of an SDP answer and the certificate digests they name (RFC 8122).

#include "dtls_fingerprint.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ascii.hpp"

namespace zep {

namespace {

// Reads the fingerprints out of an SDP answer and compares them with the digest of a PEM
// certificate. Parsed hash names are lowercased and values uppercased, the form in which the
// digest is also written, so matching is a plain string comparison. Unusable input gives an empty
// result, which does not count as a match.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "a=fingerprint:<hash> <value>"; false for any other line.
bool parseFingerprint(std::string_view line, DtlsFingerprint& out) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  if (!line.starts_with(kPrefix)) return false;
  std::string_view rest = trim(line.substr(kPrefix.size()));
  // The first blank separates the two parts: "SHA-256 ab:cd" gives hash "sha-256" and value
  // "AB:CD".
  auto space = rest.find_first_of(" \t");
  if (space == std::string_view::npos) return false;
  out.hash = ascii_lower(rest.substr(0, space));
  out.value = ascii_upper(trim(rest.substr(space + 1)));
  return !out.hash.empty() && !out.value.empty();
}

const EVP_MD* digestOf(std::string_view hash) {
  if (hash == "sha-1") return EVP_sha1();
  if (hash == "sha-224") return EVP_sha224();
  if (hash == "sha-256") return EVP_sha256();
  if (hash == "sha-384") return EVP_sha384();
  if (hash == "sha-512") return EVP_sha512();
  return nullptr;  // md5 and md2 are no longer acceptable fingerprints
}

}  // namespace

std::vector<DtlsFingerprint> answerFingerprints(std::string_view sdp) {
  std::vector<DtlsFingerprint> session;
  std::vector<DtlsFingerprint> media;
  int section = 0;  // 0: session level, 1: the first media section, 2: later ones
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    std::string_view line = trim(sdp.substr(0, end));
    // A last line without a newline consumes the whole rest, which ends the loop.
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    if (line.starts_with("m=")) {
      // The first "m=" raises section to 1 and parsing goes on; the second raises it to 2 and
      // stops, so later media sections are not read.
      if (++section > 1) break;
      continue;
    }
    DtlsFingerprint fingerprint;
    if (!parseFingerprint(line, fingerprint)) continue;
    (section == 0 ? session : media).push_back(std::move(fingerprint));
  }
  // Media lines replace the session-level ones and are not merged with them.
  return media.empty() ? session : media;
}

std::string certificateFingerprint(std::string_view pem, std::string_view hash) {
  const EVP_MD* md = digestOf(hash);
  if (md == nullptr || pem.empty()) return {};
  // The BIO reads the caller's bytes without copying them, so pem has to stay valid until parsing
  // is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert.get(), md, digest, &size) != 1) return {};
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    // High four bits first: byte 0x3F becomes "3F". A SHA-256 digest of 32 bytes gives 64 digits
    // and 31 colons, 95 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool certificateMatches(std::string_view pem, const std::vector<DtlsFingerprint>& expected) {
  for (const DtlsFingerprint& fingerprint : expected) {
    std::string actual = certificateFingerprint(pem, fingerprint.hash);
    // The empty check keeps an unknown hash or an unparsable certificate from equalling an empty
    // expected value. One match is enough.
    if (!actual.empty() && actual == fingerprint.value) return true;
  }
  return false;
}

}  // namespace zep
