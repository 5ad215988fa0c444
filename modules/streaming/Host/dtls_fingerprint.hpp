#pragma once
// The phone's DTLS certificate held against its signed answer: the `a=fingerprint` lines that
// bind the answer's transport, and the digest of the certificate the transport presented.

#include <string>
#include <string_view>
#include <vector>

namespace zep {

struct DtlsFingerprint {
  std::string hash;   // hash function name in lowercase, as in "sha-256"
  std::string value;  // uppercase hexadecimal byte pairs separated by colons
  bool operator==(const DtlsFingerprint&) const = default;
};

// The fingerprints that apply to the answer's first media section, which carries the bundled
// transport: its own `a=fingerprint` lines, else the session-level ones. Empty when there is none.
std::vector<DtlsFingerprint> answerFingerprints(std::string_view sdp);

// The digest of a PEM certificate as a fingerprint value; empty for an unknown hash function or a
// certificate that does not parse.
std::string certificateFingerprint(std::string_view pem, std::string_view hash);

// True when the PEM certificate's digest equals one of the fingerprints under its hash function.
bool certificateMatches(std::string_view pem, const std::vector<DtlsFingerprint>& expected);

}  // namespace zep
