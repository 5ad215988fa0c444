#pragma once
// What the video tests need to look inside H.264: the NAL unit types of a byte stream, a decoder
// that reports the picture size, and synthetic pictures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_frame.hpp"

namespace zep::test {

// Types (low five bits of the header byte) of the NAL units between start codes, in order.
std::vector<int> nalTypes(const std::string& stream);
bool hasIdr(const std::string& stream);
// profile_idc of the first sequence parameter set, or -1 without one.
int spsProfile(const std::string& stream);

// openh264's decoder fed unit by unit; `decoded` counts the pictures it gave back.
class TestDecoder {
 public:
  TestDecoder();
  ~TestDecoder();
  // False when the decoder refuses the data.
  bool feed(const std::string& stream);
  int width = 0;
  int height = 0;
  int decoded = 0;
  // Luma at the centre of the last picture.
  int centreLuma = -1;

 private:
  void* decoder_ = nullptr;
};

// A BGRA picture: blue = (n + x) mod 256, green = y mod 256, red = 4 n mod 256.
CaptureFrame bgraPattern(std::uint32_t width, std::uint32_t height, std::uint32_t n);
CaptureFrame bgraUniform(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r);
// An NV12 picture with luma `y` and neutral chroma.
CaptureFrame nv12Flat(std::uint32_t width, std::uint32_t height, std::uint8_t y);

}  // namespace zep::test
