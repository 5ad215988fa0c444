#include "support/hex.hpp"

namespace tarnell {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

// Without a branch per character: digests are random, so a branch on digit-or-letter would be
// mispredicted half of the time (a release manifest checks millions of them). With the length
// known and byte arithmetic throughout, the compiler checks 16 characters in one instruction.
template <std::size_t N>
bool lower_hex_of_size(const char* p) {
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const auto c = static_cast<std::uint8_t>(p[i]);
    const auto digit = static_cast<std::uint8_t>(c - '0');
    const auto letter = static_cast<std::uint8_t>(c - 'a');
    bad |= static_cast<std::uint8_t>((digit > 9) & (letter > 5));
  }
  return bad == 0;
}

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  if (length == 64) return lower_hex_of_size<64>(text.data());
  bool ok = true;
  for (char c : text) {
    const unsigned u = static_cast<unsigned char>(c);
    ok &= (u - '0' < 10u) | (u - 'a' < 6u);
  }
  return ok;
}

}  // namespace tarnell
