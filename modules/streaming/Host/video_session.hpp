#pragma once
// The video thread of one streaming session: capture, encode and send the game window's
// pictures, follow quality and key-frame requests and keep the phone informed with status
// reports. The session it runs for is the small interface below (the peer implements it).

#include <cstdint>
#include <stop_token>
#include <string>

namespace zep {

// The status message of the control channel.
struct StatusReport {
  std::string encoder;  // "hw" or "sw"
  std::string encoderName;
  std::uint32_t width = 0;  // 0 before the encoder is configured
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrateKbps = 0;
  bool minimized = false;
  std::string audioMode;  // "loopback", "vbcable" or "none"; filled in by the session
};

// One compact JSON object with its members in ascending order of their names and "type" "status".
std::string statusReportText(const StatusReport& report);

class VideoSession {
 public:
  virtual ~VideoSession() = default;
  virtual bool closed() const = 0;
  // Marks the session closed after an error of the video thread; the coordinator loop ends it.
  virtual void setClosed() = 0;
  // The phone's requests, each taken (exchanged to false) by the call.
  virtual bool takeKeyframeRequest() = 0;
  virtual bool takeQualityChange() = 0;
  virtual std::uint32_t fps() const = 0;
  virtual std::uint32_t bitrate() const = 0;
  virtual std::uint32_t maxWidth() const = 0;
  virtual std::uint32_t maxHeight() const = 0;
  // The game window as the bridge knows it now.
  virtual std::uint64_t gameWindow() const = 0;
  virtual bool videoTrackOpen() const = 0;
  // One encoded picture (H.264 byte stream) with its time since the thread started.
  virtual void sendVideoFrame(const std::string& h264, double timestampSeconds) = 0;
  // Sends the report (with the session's audio mode) when the control channel is open; errors
  // while building or sending are swallowed.
  virtual void sendStatus(const StatusReport& report) = 0;
};

// Microseconds between two pictures at `fps`: the frame period (at least 15 fps) less 1.5 ms.
std::int64_t pacingInterval(std::uint32_t fps);

// The thread body: runs until a stop is requested, the session is closed or the game window is
// gone. An error prints "Zep video: <text>" on standard error and closes the session.
void runVideo(std::stop_token stop, VideoSession& session);

}  // namespace zep
