/*
 * Converts between raw bytes and Base64 text, three bytes to four symbols at a time. The encoder
 * cannot fail and pads the last group; the decoder checks length, padding and symbols before it
 * builds any output, so its table lookups need no further tests. Both directions share one
 * alphabet, from which the reverse table is built at compile time.
 */
#include "support/base64.hpp"

#include <array>

namespace tarnell {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Starts all 256 entries at -1 so that a byte outside the alphabet, '=' included, is recognised by
// its sign.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

std::unexpected<Error> bad(std::string detail) {
  return fail(Error::wrap("Некорректный Base64", Error(std::move(detail))));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits are zero: the byte 0x41 gives v = 0x410000, symbols 16 and 16, hence
    // "QQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return bad("длина не кратна 4");
  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so size() - 2 is in range. A third '=' counts as
  // data and is refused by the loop below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  for (std::size_t i = 0; i < data_chars; ++i) {
    if (kValues[static_cast<unsigned char>(text[i])] < 0)
      return bad("недопустимый символ в позиции " + std::to_string(i));
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  for (; i + 4 <= data_chars; i += 4) {
    std::uint32_t v = (std::uint32_t(kValues[static_cast<unsigned char>(text[i])]) << 18) |
                      (std::uint32_t(kValues[static_cast<unsigned char>(text[i + 1])]) << 12) |
                      (std::uint32_t(kValues[static_cast<unsigned char>(text[i + 2])]) << 6) |
                      std::uint32_t(kValues[static_cast<unsigned char>(text[i + 3])]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (padding > 0) {
    // The last group holds 4 - padding symbols: 2 symbols carry one byte, 3 carry two.
    std::uint32_t v = (std::uint32_t(kValues[static_cast<unsigned char>(text[i])]) << 18) |
                      (std::uint32_t(kValues[static_cast<unsigned char>(text[i + 1])]) << 12);
    if (padding == 1) v |= std::uint32_t(kValues[static_cast<unsigned char>(text[i + 2])]) << 6;
    // Bits below the last whole byte must be zero, so that one byte string has one encoding.
    // "QQ==" gives 0x410000 and passes; "QR==" gives 0x411000 and fails.
    const std::uint32_t unused_mask = padding == 2 ? 0xFFFFu : 0xFFu;
    if ((v & unused_mask) != 0) return bad("ненулевые биты после данных");
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding == 1) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace tarnell
