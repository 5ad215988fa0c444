#pragma once
// Recording of one game's sound: the sound-server streams of the game's process and its child
// processes, taken through their sinks' monitors, as interleaved 32-bit floats. Streams the game
// opens later are taken as they appear, for as long as the capture is open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zep {

// Failure codes of LoopbackCapture::open, printed in hexadecimal.
inline constexpr std::uint32_t kCaptureInvalidArgument = 0x80070057;
// The sound server cannot be reached or refused a request.
inline constexpr std::uint32_t kCaptureServerFailed = 0x80004005;

class LoopbackCapture {
 public:
  enum class Read { data, none, failed };

  LoopbackCapture();
  ~LoopbackCapture();
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;

  // Connects to the sound server and records every playback stream of `game_pid` and its
  // descendants: those there now and, through the server's events, each one that appears while
  // the capture is open (a game may play nothing for minutes). 0 on success, else one of the
  // codes above. Channel counts other than 2, 6 and 8, a process id of 0 or a second open are
  // invalid arguments.
  std::uint32_t open(std::uint32_t game_pid, std::uint32_t sample_rate, std::uint32_t channels);
  // Appends what was recorded (the streams mixed) to `pending`, waiting up to `wait` for it:
  // `none` while the game plays nothing, `failed` once the server connection broke.
  Read read(std::vector<float>& pending, std::chrono::milliseconds wait);
  // The game's streams being recorded now.
  std::size_t streamCount() const;
  bool isOpen() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `pid` is `root` or one of its descendants (by the parent chain of /proc).
bool inProcessTree(std::uint32_t pid, std::uint32_t root);

}  // namespace zep
