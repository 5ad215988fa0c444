#pragma once
// The size a PNG image declares in its header, and a bare header for fixtures that need only that.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnell::test {

struct PngSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PngSize&, const PngSize&) = default;
};

// Width and height from the IHDR chunk that follows the signature; none when `png` is no PNG.
inline std::optional<PngSize> png_size(std::string_view png) {
  if (png.size() < 24 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n" || png.substr(12, 4) != "IHDR") return std::nullopt;
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(png[i]);
    return v;
  };
  return PngSize{word(16), word(20)};
}

// The signature and the start of an IHDR chunk of a `size` x `size` image (no pixels).
inline std::string png_header(std::uint32_t size) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (int i = 0; i < 2; ++i)
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  return out;
}

}  // namespace tarnell::test
