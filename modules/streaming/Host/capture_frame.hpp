#pragma once
// One captured picture as the video thread hands it to the encoder, and its conversion into the
// encoder's NV12 input (BT.601 studio range).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zep {

// Reused from picture to picture by its owner. Widths and heights handed on are always even.
struct CaptureFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes per row of the BGRA picture (4 x width), or the width for an NV12 picture.
  std::uint32_t stride = 0;
  bool isNv12 = false;
  // stride x height bytes, rows top to bottom, B, G, R, A per pixel.
  std::vector<std::uint8_t> bgra;
  // The Y plane (width bytes per row), then height / 2 rows of interleaved U, V (width bytes each).
  std::vector<std::uint8_t> nv12;
};

inline std::size_t nv12Size(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::size_t>(width) * height * 3 / 2;
}

// Fills `destination` (width x height x 3 / 2 bytes): the NV12 bytes copied, or the BGRA picture
// converted with the integer formula below. The caller has checked the frame's sizes.
void writeNv12(const CaptureFrame& frame, std::span<std::uint8_t> destination);

// The plain conversion: Y = ((25 B + 129 G + 66 R + 128) >> 8) + 16 per pixel; per 2 x 2 block the
// averaged B, G, R give U = ((112 B - 74 G - 38 R + 128) >> 8) + 128 and
// V = ((112 R - 18 B - 94 G + 128) >> 8) + 128. Even width and height.
void bgraToNv12Plain(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* nv12);

// The accelerated conversion (libyuv, SIMD): scales the BGRA picture to out_width x out_height and
// converts it to NV12 in `frame`. Its rounding differs from the plain formula by a step or two.
// The name of that path, as the self-test reports it.
inline constexpr const char* kScaledNv12Path = "libyuv (CPU)";
void bgraToNv12Scaled(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                      std::uint32_t out_width, std::uint32_t out_height, CaptureFrame& frame);

}  // namespace zep
