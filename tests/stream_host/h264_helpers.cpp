// NAL parsing, the openh264 test decoder and the synthetic pictures of the video tests.

#include "stream_host/h264_helpers.hpp"

#include <cstring>

#include <wels/codec_api.h>

namespace zep::test {

namespace {

// Offsets of the bytes that follow each start code (00 00 01 or 00 00 00 01).
std::vector<std::size_t> unitStarts(const std::string& s) {
  std::vector<std::size_t> starts;
  // Written as i + 3 <= size because size() - 3 would wrap around for streams shorter than three
  // bytes.
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    // Looking for the three-byte form finds the four-byte one too: in 00 00 00 01 65 the match is
    // at index 1 and the unit starts at 4.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop's own step this moves on to the byte after the start code.
      i += 2;
    }
  }
  return starts;
}

}  // namespace

std::vector<int> nalTypes(const std::string& stream) {
  std::vector<int> types;
  for (std::size_t at : unitStarts(stream)) {
    // A stream that ends in a start code has no header byte to read. The mask drops the bits above
    // the type: 0x67 gives 7.
    if (at < stream.size()) types.push_back(static_cast<unsigned char>(stream[at]) & 0x1f);
  }
  return types;
}

bool hasIdr(const std::string& stream) {
  for (int type : nalTypes(stream)) {
    // Type 5 is a slice of an IDR picture.
    if (type == 5) return true;
  }
  return false;
}

int spsProfile(const std::string& stream) {
  for (std::size_t at : unitStarts(stream)) {
    // Type 7 is a sequence parameter set; profile_idc is the byte after its header, hence the
    // check for one more byte.
    if (at + 1 < stream.size() && (static_cast<unsigned char>(stream[at]) & 0x1f) == 7) {
      return static_cast<unsigned char>(stream[at + 1]);
    }
  }
  return -1;
}

TestDecoder::TestDecoder() {
  ISVCDecoder* decoder = nullptr;
  WelsCreateDecoder(&decoder);
  SDecodingParam param;
  // Fields not set below are handed to the decoder as zero.
  std::memset(&param, 0, sizeof param);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  decoder->Initialize(&param);
  decoder_ = decoder;
}

TestDecoder::~TestDecoder() {
  auto* decoder = static_cast<ISVCDecoder*>(decoder_);
  // The decoder has to be uninitialized before it is destroyed.
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

bool TestDecoder::feed(const std::string& stream) {
  auto* decoder = static_cast<ISVCDecoder*>(decoder_);
  std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  // On return `planes` points into the decoder's own buffers, so the luma sample is read before
  // the next call.
  const DECODING_STATE state = decoder->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(stream.data()),
                                                           static_cast<int>(stream.size()), planes, &info);
  if (state != dsErrorFree) return false;
  // Accepted data need not complete a picture; feed() then returns true and leaves `decoded` and
  // the sizes as they were.
  if (info.iBufferStatus == 1) {
    ++decoded;
    width = info.UsrData.sSystemBuffer.iWidth;
    height = info.UsrData.sSystemBuffer.iHeight;
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    // Rows are `stride` bytes apart, which can be more than the width. For 640 by 360 this reads
    // row 180, column 320.
    centreLuma = planes[0][(height / 2) * stride + width / 2];
  }
  return true;
}

CaptureFrame bgraPattern(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
  CaptureFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = 4 * width;
  // Widened before multiplying so that the product is not computed in 32 bits.
  frame.bgra.resize(static_cast<std::size_t>(frame.stride) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = frame.bgra.data() + static_cast<std::size_t>(y) * frame.stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[4 * x] = static_cast<std::uint8_t>((n + x) % 256);
      row[4 * x + 1] = static_cast<std::uint8_t>(y % 256);
      // Red rises by 4 with each `n`, so successive pictures differ everywhere and repeat in red
      // only after 64.
      row[4 * x + 2] = static_cast<std::uint8_t>((4 * n) % 256);
      row[4 * x + 3] = 255;
    }
  }
  return frame;
}

CaptureFrame bgraUniform(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  CaptureFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = 4 * width;
  frame.bgra.resize(static_cast<std::size_t>(frame.stride) * height);
  // Rows have no padding, so one pass in steps of four bytes visits each pixel.
  for (std::size_t i = 0; i < frame.bgra.size(); i += 4) {
    frame.bgra[i] = b;
    frame.bgra[i + 1] = g;
    frame.bgra[i + 2] = r;
    frame.bgra[i + 3] = 255;
  }
  return frame;
}

CaptureFrame nv12Flat(std::uint32_t width, std::uint32_t height, std::uint8_t y) {
  CaptureFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width;
  frame.isNv12 = true;
  // Everything starts at 128, the neutral chroma value, and then the luma part is overwritten. At
  // 320 by 180 that is 57,600 of 86,400 bytes, leaving 28,800 of chroma.
  frame.nv12.assign(nv12Size(width, height), 128);
  std::memset(frame.nv12.data(), y, static_cast<std::size_t>(width) * height);
  return frame;
}

}  // namespace zep::test
