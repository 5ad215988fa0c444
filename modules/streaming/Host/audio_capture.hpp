#pragma once
// Recording of one game's sound: the sound-server streams of the game's process and its child
// processes, taken through their sinks' monitors, as interleaved 32-bit floats.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace zep {

// Failure codes of LoopbackCapture::open, printed in hexadecimal.
inline constexpr std::uint32_t kCaptureInvalidArgument = 0x80070057;
// No stream of the game appeared within the wait.
inline constexpr std::uint32_t kCaptureTimedOut = 0x800705B4;
// The sound server cannot be reached or refused a request.
inline constexpr std::uint32_t kCaptureServerFailed = 0x80004005;

class LoopbackCapture {
 public:
  enum class Read { data, none, failed };

  LoopbackCapture();
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  // Starts recording every playback stream of `game_pid` and its descendants, waiting up to
  // `wait` for the first one (less when `stop` is requested). 0 on success, else one of the codes
  // above. Channel counts other than 2, 6 and 8, a process id of 0 or a second open are invalid
  // arguments.
  std::uint32_t open(std::uint32_t game_pid, std::uint32_t sample_rate, std::uint32_t channels,
                     std::chrono::milliseconds wait = std::chrono::seconds(5), std::stop_token stop = {});
  // Appends what was recorded (the streams mixed) to `pending`, waiting up to `wait` for it.
  // `failed` once every recorded stream has ended or the server connection broke.
  Read read(std::vector<float>& pending, std::chrono::milliseconds wait);
  bool isOpen() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `pid` is `root` or one of its descendants (by the parent chain of /proc).
bool inProcessTree(std::uint32_t pid, std::uint32_t root);

}  // namespace zep
