#pragma once
// Small helpers for secrets and hexadecimal text: wiping buffers, lowercase hex, decoding the
// 64-character keys and tokens of the configuration line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zep {

using Bytes32 = std::array<std::uint8_t, 32>;

// Overwrites the bytes with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t size);
void wipe(std::string& text);

// A string that is wiped when it is released.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(value_); }
  const std::string& get() const { return value_; }

 private:
  std::string value_;
};

// True when text has exactly `length` characters of "0123456789abcdef".
bool is_lower_hex(std::string_view text, std::size_t length);
// Lowercase hexadecimal text of the bytes, high nibble first.
std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(const Bytes32& bytes) { return hex_lower(bytes.data(), bytes.size()); }
// Decodes 64 hexadecimal characters (either case when `any_case`) into 32 bytes.
std::optional<Bytes32> decode_hex32(std::string_view text, bool any_case);

}  // namespace zep
