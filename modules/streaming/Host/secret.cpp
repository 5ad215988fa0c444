// Wiping and hexadecimal helpers of the stream host.

#include "secret.hpp"

#include <openssl/crypto.h>

namespace zep {

// Secrets are erased here, and bytes are turned into hexadecimal text and back. The string form of
// wipe and a failed decode both go through the pointer form, which makes no call at all for an
// empty buffer.
void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
  // The bytes go first: clear() sets the length to zero but need not touch the characters.
  wipe(text.data(), text.size());
  text.clear();
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

namespace {
int nibble(char c, bool any_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes32> decode_hex32(std::string_view text, bool any_case) {
  if (text.size() != 64) return std::nullopt;
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i], any_case);
    int lo = nibble(text[2 * i + 1], any_case);
    // A bad character gives -1, so both are tested before the shift. By then out may hold the
    // start of a key.
    if (hi < 0 || lo < 0) {
      wipe(out.data(), out.size());
      return std::nullopt;
    }
    // 'a' and '5' give 10 and 5, which join as 0xa5.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zep
