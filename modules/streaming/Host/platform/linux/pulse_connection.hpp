#pragma once
// One connection to the sound server on a threaded mainloop of its own, as the game-audio
// capture and the local playback each hold: connected and ready, or nothing.

#include <pulse/pulseaudio.h>

namespace zep {

struct PulseConnection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  void (*lost)(void*) = nullptr;  // called on the mainloop's thread when the connection ends
  void* lostData = nullptr;

  // Connects without starting a server and waits until the context is ready; false otherwise
  // (close() then frees what was made).
  bool connect(const char* name);
  // Disconnects and frees the mainloop; streams are released by the caller before.
  void close();
};

}  // namespace zep
