// The H.264 engines of Linux: openh264 in software, and the place where a hardware engine of the
// machine's video device is opened.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include "h264_backend.hpp"

namespace zep {

namespace {

// Picture threads (and as many slices) of the software engine: enough for 1080p at 60 fps on a
// desktop processor, few enough to leave the game its cores.
int softwareThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

class OpenH264Engine final : public H264Backend {
 public:
  explicit OpenH264Engine(const H264Settings& settings) : settings_(settings) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr) {
      encoder_ = nullptr;
      throw std::runtime_error("Software H.264 encoder configuration failed");
    }
    // The library logs to standard error, which the launcher reads as the host's own lines.
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(settings.width);
    p.iPicHeight = static_cast<int>(settings.height);
    p.iTargetBitrate = static_cast<int>(settings.bitrate);
    p.iMaxBitrate = static_cast<int>(settings.bitrate);
    p.iRCMode = RC_BITRATE_MODE;  // constant bit rate
    p.fMaxFrameRate = static_cast<float>(settings.fps);
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;  // no B-frames and no temporal layers: every picture a reference
    p.uiIntraPeriod = settings.gopSize;
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    // The library holds the bit rate only by dropping a picture now and then (its output is
    // empty then); without it a busy picture overshoots the rate without bound.
    p.bEnableFrameSkip = true;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: Baseline has no CABAC
    p.iComplexityMode = LOW_COMPLEXITY;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableLongTermReference = false;
    p.iMultipleThreadIdc = softwareThreads();
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = p.iMultipleThreadIdc > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(p.iMultipleThreadIdc);
    if (encoder_->InitializeExt(&p) != cmResultSuccess) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      throw std::runtime_error("Software H.264 encoder configuration failed");
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    i420_.resize(static_cast<std::size_t>(settings.width) * settings.height * 3 / 2);
  }

  ~OpenH264Engine() override { close(); }

  std::string encode(std::span<const std::uint8_t> nv12, std::int64_t time_100ns) override {
    if (encoder_ == nullptr) throw std::runtime_error("H.264 encoder is closed");
    const int w = static_cast<int>(settings_.width), h = static_cast<int>(settings_.height);
    std::uint8_t* y = i420_.data();
    std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
    std::uint8_t* v = u + static_cast<std::size_t>(w / 2) * (h / 2);
    // openh264 reads planar 4:2:0; NV12's interleaved chroma is split once here.
    libyuv::NV12ToI420(nv12.data(), w, nv12.data() + static_cast<std::size_t>(w) * h, w, y, w, u, w / 2, v, w / 2, w,
                       h);
    SSourcePicture picture;
    std::memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.iStride[0] = w;
    picture.iStride[1] = picture.iStride[2] = w / 2;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.uiTimeStamp = time_100ns / 10'000;  // milliseconds
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) {
      throw std::runtime_error("Software H.264 encoding failed");
    }
    std::string out;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      std::size_t bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.append(reinterpret_cast<const char*>(layer.pBsBuf), bytes);
    }
    return out;
  }

  void forceKeyFrame() override {
    if (encoder_ != nullptr) encoder_->ForceIntraFrame(true);
  }

  // openh264 keeps its own rate-control window and has no buffer-size setting; the mean and the
  // peak rate are what it takes.
  void setBitrate(std::uint32_t bitrate, std::uint32_t /*buffer_size*/) override {
    if (encoder_ == nullptr) return;
    SBitrateInfo target{SPATIAL_LAYER_ALL, static_cast<int>(bitrate)};
    encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &target);
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &target);
    settings_.bitrate = bitrate;
  }

  void close() override {
    if (encoder_ == nullptr) return;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
  }

 private:
  H264Settings settings_;
  ISVCEncoder* encoder_ = nullptr;
  std::vector<std::uint8_t> i420_;
};

}  // namespace

HardwareEngine openHardwareEngine(const H264Settings& /*settings*/) {
  // A VA-API engine on a machine's render node (/dev/dri/renderD*) belongs here. This build
  // carries none, so every machine uses the software engine and reports "sw".
  return {};
}

std::unique_ptr<H264Backend> openSoftwareEngine(const H264Settings& settings) {
  return std::make_unique<OpenH264Engine>(settings);
}

}  // namespace zep
