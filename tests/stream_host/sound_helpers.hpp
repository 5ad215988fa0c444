#pragma once
// A sound server of the test's own (PulseAudio with one null sink, in a private runtime folder,
// reached through PULSE_SERVER) and tone players standing in for a game's sound.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"

namespace zep::test {

class SoundServer {
 public:
  // Starts the server and waits until it answers; `error()` says why when it did not.
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  const std::string& error() const { return error_; }
  const tarnell::test::TempDir& dir() const { return dir_; }
  // Adds a null sink named `name` (the default output stays the test sink); false on failure.
  bool addSink(const std::string& name) const;

 private:
  tarnell::test::TempDir dir_;
  pid_t pid_ = -1;
  std::string error_;
  std::unique_ptr<tarnell::test::EnvGuard> server_;
};

// How a stand-in game plays its tone.
struct Tone {
  bool as_child = false;  // from a child of the returned process (a shell that waits for it)
  int seconds = 30;
  int delay = 0;  // seconds without any stream before the first tone
  int times = 1;  // tones in a row, a second of no stream between them, each a new stream
  std::string sink = "zep_test_sink";
};

// A process playing a 440 Hz sine (amplitude 0.5, 48 kHz stereo float) for `seconds` on the
// test sink. With `as_child`, the tone comes from a child of the returned process (a shell that
// waits for it), as a game's sound may come from a helper process.
class TonePlayer {
 public:
  TonePlayer(const SoundServer& server, bool as_child, int seconds = 30);
  TonePlayer(const SoundServer& server, const Tone& tone);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  pid_t pid() const { return pid_; }
  // Waits until the server lists a playback stream (up to 10 s).
  bool waitPlaying() const;

 private:
  pid_t pid_ = -1;
};

// Records what a sink plays (its monitor) into a file of the server's folder, from construction
// on; `take()` returns the samples recorded since the last take (interleaved stereo floats).
class SinkRecorder {
 public:
  SinkRecorder(const SoundServer& server, const std::string& sink);
  ~SinkRecorder();
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;
  std::vector<float> take();

 private:
  pid_t pid_ = -1;
  std::string path_;
  std::size_t taken_ = 0;  // bytes
};

// A process that plays nothing (a sleep), ended with the object.
class QuietProcess {
 public:
  QuietProcess();
  ~QuietProcess();
  QuietProcess(const QuietProcess&) = delete;
  QuietProcess& operator=(const QuietProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The root mean square of interleaved samples, and the rate of sign changes of the left channel
// in crossings per second at 48 kHz.
double rms(const float* samples, std::size_t count);
double crossingsPerSecond(const float* samples, std::size_t count);
// The same rate taken from the median distance between sign changes, so that a player's gaps
// (a program whose sound thread misses its turn on a loaded machine) do not lower it.
double medianCrossingsPerSecond(const float* samples, std::size_t count);

}  // namespace zep::test
