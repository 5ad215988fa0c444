// BGRA to NV12: the plain integer formula (the encoder's input when the capture handed BGRA on)
// and the libyuv path that scales and converts in one go.

#include <algorithm>
#include <cstring>
#include <vector>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "capture_frame.hpp"

namespace zep {

namespace {

// Pictures come out as a full-size luma plane directly followed by a half-height plane of
// interleaved U and V bytes, both with rows of the output width. One path scales if needed and
// stores its result in a CaptureFrame; writeNv12 fills a caller's buffer from a frame, copying it
// when isNv12 is set and applying the integer formula otherwise.
std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

void bgraToNv12Plain(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                     std::uint8_t* nv12) {
  std::uint8_t* y_plane = nv12;
  std::uint8_t* uv_plane = nv12 + static_cast<std::size_t>(width) * height;
  for (std::uint32_t j = 0; j < height; ++j) {
    const std::uint8_t* row = bgra + static_cast<std::size_t>(j) * stride;
    std::uint8_t* y_row = y_plane + static_cast<std::size_t>(j) * width;
    for (std::uint32_t k = 0; k < width; ++k) {
      const int b = row[4 * k], g = row[4 * k + 1], r = row[4 * k + 2];
      // The weights add up to 220, so luma stays within 16 to 235: white gives ((220 * 255 + 128)
      // >> 8) + 16 = 235 and black gives 16.
      y_row[k] = clampByte(((25 * b + 129 * g + 66 * r + 128) >> 8) + 16);
    }
  }
  // Each 2x2 block shares one U,V pair, so rows 4 and 5 fill chroma row 2, again width bytes long.
  // The j + 1 and k + 1 bounds keep the second row and column inside the picture.
  for (std::uint32_t j = 0; j + 1 < height; j += 2) {
    const std::uint8_t* top = bgra + static_cast<std::size_t>(j) * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* uv_row = uv_plane + static_cast<std::size_t>(j / 2) * width;
    for (std::uint32_t k = 0; k + 1 < width; k += 2) {
      const std::uint8_t* p = top + 4 * k;
      const std::uint8_t* q = bottom + 4 * k;
      const int b = (p[0] + p[4] + q[0] + q[4]) >> 2;
      const int g = (p[1] + p[5] + q[1] + q[5]) >> 2;
      const int r = (p[2] + p[6] + q[2] + q[6]) >> 2;
      // The weights of each sum cancel out, so a grey gives 128 in both; pure blue gives U = ((112
      // * 255 + 128) >> 8) + 128 = 240.
      uv_row[k] = clampByte(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
      uv_row[k + 1] = clampByte(((112 * r - 18 * b - 94 * g + 128) >> 8) + 128);
    }
  }
}

void bgraToNv12Scaled(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                      std::uint32_t out_width, std::uint32_t out_height, CaptureFrame& frame) {
  const std::uint8_t* source = bgra;
  std::uint32_t source_stride = stride;
  // Scratch of the scaled picture, kept per thread so that a steady size allocates nothing.
  thread_local std::vector<std::uint8_t> scaled;
  // At equal size the source is read in place with its own stride, which may include row padding;
  // the scaled copy is packed at four bytes a pixel.
  if (out_width != width || out_height != height) {
    scaled.resize(static_cast<std::size_t>(out_width) * out_height * 4);
    libyuv::ARGBScale(bgra, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), scaled.data(),
                      static_cast<int>(out_width * 4), static_cast<int>(out_width), static_cast<int>(out_height),
                      libyuv::kFilterBilinear);
    source = scaled.data();
    source_stride = out_width * 4;
  }
  frame.width = out_width;
  frame.height = out_height;
  frame.stride = out_width;
  frame.isNv12 = true;
  frame.nv12.resize(nv12Size(out_width, out_height));
  std::uint8_t* y_plane = frame.nv12.data();
  std::uint8_t* uv_plane = y_plane + static_cast<std::size_t>(out_width) * out_height;
  // libyuv's "ARGB" is B, G, R, A in memory.
  libyuv::ARGBToNV12(source, static_cast<int>(source_stride), y_plane, static_cast<int>(out_width), uv_plane,
                     static_cast<int>(out_width), static_cast<int>(out_width), static_cast<int>(out_height));
}

// The destination must hold at least nv12Size bytes, since neither branch checks its length.
void writeNv12(const CaptureFrame& frame, std::span<std::uint8_t> destination) {
  const std::size_t size = nv12Size(frame.width, frame.height);
  if (frame.isNv12) {
    std::memcpy(destination.data(), frame.nv12.data(), size);
    return;
  }
  bgraToNv12Plain(frame.bgra.data(), frame.stride, frame.width, frame.height, destination.data());
}

}  // namespace zep
