#pragma once
// The game's recorded sound played on this PC's default output, for a game whose own sound goes
// to a device of its own while it streams: 48 kHz stereo floats in 20 ms blocks, never waited for.

#include <memory>
#include <span>

namespace zep {

class LocalPlayback {
 public:
  LocalPlayback();
  ~LocalPlayback();
  LocalPlayback(const LocalPlayback&) = delete;
  LocalPlayback& operator=(const LocalPlayback&) = delete;

  // Connects a playback stream with a 100 ms buffer to the default output, held until the first
  // block; false when the sound server cannot be reached or refuses it.
  bool open();
  // Queues one block of interleaved stereo samples, or drops it when it does not fit into the
  // free part of the buffer; the first block after open or pause starts the stream. Throws
  // std::runtime_error when the stream broke.
  void play(std::span<const float> block);
  // Stops the stream and drops what is queued.
  void pause();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zep
