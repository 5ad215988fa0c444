#pragma once
// The host's stop event: a Unix socket "$XDG_RUNTIME_DIR/Zep.Stream.Stop.<pid>" that the
// launcher connects to (a peer of the same user sets the event), and SIGTERM/SIGINT. Once set it
// stays set; any thread may wait on it.

#include <memory>
#include <mutex>
#include <string>

namespace zep::platform {

class StopEvent {
 public:
  // Throws std::runtime_error("Cannot create local stop signal").
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void set();
  // Zero-time check.
  bool isSet() { return wait(0); }
  // Waits up to `ms` milliseconds; true as soon as the event is set.
  bool wait(int ms);
  const std::string& path() const { return path_; }

 private:
  void acceptPending();
  int listener_ = -1;
  int event_ = -1;  // eventfd, readable once set
  std::string path_;
  std::mutex accept_mutex_;
};

}  // namespace zep::platform
