// The phone's DTLS certificate against its answer: which fingerprint lines bind the bundled
// transport, and which certificates they accept.

#include <gtest/gtest.h>

#include <string>

#include "dtls_fingerprint.hpp"

namespace zep {
namespace {

// A self-signed P-256 certificate; its digests as `openssl x509 -fingerprint` prints them.
constexpr const char* kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBejCCASGgAwIBAgIUOx0ll9WCTnHp+e2k2tqGKxze+FAwCgYIKoZIzj0EAwIw\n"
    "EzERMA8GA1UEAwwIemVwLXRlc3QwHhcNMjYxMjI3MDc0MDUwWhcNMzYxMjI0MDc0\n"
    "MDUwWjATMREwDwYDVQQDDAh6ZXAtdGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABPIgl1nTFRqgQh7aWjscSME4GlRzQGSNBJlbf5oaR3WSMaMRLac4DdjXKZVm\n"
    "oDJDsG7Ps7YH9Bz9X/HD5Por34ujUzBRMB0GA1UdDgQWBBRsZL3DKqTDguODCdsL\n"
    "Bor+FXSAtzAfBgNVHSMEGDAWgBRsZL3DKqTDguODCdsLBor+FXSAtzAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIFpd+hzQC4KVA1bpijWQlRSSTH5H\n"
    "l90W5D2Zm5cbUoVvAiA3eX5kN/7vJKZBNcdOj2M7WTyp1UsklI+nd7aLEpKMUA==\n"
    "-----END CERTIFICATE-----\n";
// Expected text is upper-case hex pairs joined by colons, 32 pairs for SHA-256 and 20 for SHA-1.
// Both digests belong to kPem, so a new certificate needs both replaced.
constexpr const char* kSha256 =
    "5A:84:B3:36:95:EF:46:53:E4:38:07:40:2C:51:D0:03:74:94:9F:52:D2:5E:C4:96:0A:12:4F:8A:8D:C5:3D:70";
constexpr const char* kSha1 = "FA:24:97:81:2B:BD:FD:62:84:92:77:1A:82:32:94:DC:A8:F8:D3:56";

TEST(DtlsFingerprint, TheFirstMediaSectionsLinesWinOverTheSessionsAndLaterSectionsAreNotRead) {
  struct Case {
    const char* sdp;
    std::vector<DtlsFingerprint> expected;
  };
  // In order: session lines serve when the first media section has none; that section's own lines
  // replace them; bare line feeds and extra spaces are accepted; a fingerprint in the second
  // section alone yields nothing; a line lacking its value or its hash name is dropped; empty
  // input gives an empty list. Hash names come back in lower case and values in upper case.
  const Case cases[] = {
      {"v=0\r\na=fingerprint:SHA-256 ab:cd\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\n",
       {{"sha-256", "AB:CD"}}},
      {"v=0\r\na=fingerprint:sha-256 AB:CD\r\nm=video 9 x 96\r\na=fingerprint:sha-1 01:02\r\n"
       "a=fingerprint:sha-512 03:04\r\nm=audio 9 x 111\r\na=fingerprint:sha-256 EE:EE\r\n",
       {{"sha-1", "01:02"}, {"sha-512", "03:04"}}},
      {"v=0\nm=video 9 x 96\na=fingerprint:sha-256  0a:0b \n", {{"sha-256", "0A:0B"}}},
      {"v=0\r\nm=video 9 x 96\r\nm=audio 9 x 111\r\na=fingerprint:sha-256 EE:EE\r\n", {}},
      {"v=0\r\nm=video 9 x 96\r\na=fingerprint:sha-256\r\na=fingerprint: AB\r\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(answerFingerprints(c.sdp), c.expected) << c.sdp;
}

TEST(DtlsFingerprint, OnlyTheCertificateNamedUnderAKnownHashMatches) {
  EXPECT_EQ(certificateFingerprint(kPem, "sha-256"), kSha256);
  EXPECT_EQ(certificateFingerprint(kPem, "sha-1"), kSha1);
  EXPECT_TRUE(certificateMatches(kPem, {{"sha-256", kSha256}}));
  // The first entry is the cut, wrong value "5A:84:00", so the match has to come from the second:
  // one fitting entry is enough.
  EXPECT_TRUE(certificateMatches(kPem, {{"sha-256", std::string(kSha256, 6) + "00"}, {"sha-1", kSha1}}));

  // Changes only the final digit, 3D:70 to 3D:71, to show that the whole value is compared.
  std::string other = kSha256;
  other.back() = '1';
  EXPECT_FALSE(certificateMatches(kPem, {{"sha-256", other}}));
  EXPECT_FALSE(certificateMatches(kPem, {{"sha-1", kSha256}}));  // the value of another hash
  // Whatever certificateFingerprint returns for md5 is handed straight back, so even its own
  // result must not count as a match.
  EXPECT_FALSE(certificateMatches(kPem, {{"md5", certificateFingerprint(kPem, "md5")}}));
  EXPECT_FALSE(certificateMatches(kPem, {}));
  // Unreadable certificates have to give false and not throw, since an exception would fail these
  // checks too.
  EXPECT_FALSE(certificateMatches("", {{"sha-256", kSha256}}));
  EXPECT_FALSE(
      certificateMatches("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {{"sha-256", kSha256}}));
}

}  // namespace
}  // namespace zep
