#pragma once
// The launcher's stream records of one run in the session services: the coordinator state and
// the started stream host.

#include <memory>
#include <mutex>
#include <string>

#include "platform/process.hpp"
#include "streaming/stream_coordinator.hpp"

namespace tarnell::context {

// The coordinator state of this run, loaded by the first stream command that finds streaming
// configured; only holders of the stream service lock touch it.
struct StreamServiceState {
  streaming::StreamContext context;
};

// The host's last line of its own on its standard error ("Zep Stream: " and the message; the
// line that ended it when it failed), without that prefix, as the drain of its output keeps it.
class HostErrorLine {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The stream host started by this run. Its process is reaped only by the stop; dropping the
// record leaves the host running.
struct StreamHostProcess {
  platform::ChildProcess child;
  std::shared_ptr<HostErrorLine> last_error = std::make_shared<HostErrorLine>();
};

}  // namespace tarnell::context
