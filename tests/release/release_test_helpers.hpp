#pragma once
// Keys, frames and envelopes for tests of signed documents.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnell::test {

struct TestKeyPair {
  std::string public_pem;   // "PUBLIC KEY" (SubjectPublicKeyInfo)
  std::string private_pem;  // "PRIVATE KEY" (PKCS#8)
};

// A 3072-bit RSA key pair generated once per test program.
const TestKeyPair& generated_release_keys();
// Another, unrelated 3072-bit pair.
const TestKeyPair& other_release_keys();

// A fresh RSA key pair of `bits` bits.
TestKeyPair generate_test_keys(int bits);
// The same private key as PKCS#1 ("RSA PRIVATE KEY").
std::string pkcs1_private_pem(const std::string& pkcs8_pem);

// The key pair kept in tests/release/keys, whose public half the project's builds embed.
TestKeyPair repository_test_keys();

// RSASSA-PSS (SHA-256, MGF1-SHA-256) over `message` with the given salt length.
std::string pss_sign(std::string_view private_pem, std::string_view message, int salt_length = 32);

// One zstd frame of `text`: in one pass (size declared) or streamed without a declared size.
std::string zstd_frame(std::string_view text, int level = 9);
std::string zstd_frame_without_size(std::string_view text);
// The same content with a checksum after the frame: other bytes, the same document.
std::string zstd_frame_with_checksum(std::string_view text);

// {"format":F,"payload":"<b64>","signature":"<b64>"} from raw bytes.
std::string envelope_json(std::string_view frame, std::string_view signature, std::uint32_t format = 2);

// An envelope of `document_text` signed with `private_pem`, as it travels.
std::string seal_text(std::string_view document_text, std::string_view private_pem);

}  // namespace tarnell::test
