#pragma once
// The JSON-line output of the self-test modes: one compact object a line, written whole under a
// mutex and flushed, and the observers that print a test peer's input records and control
// messages as event lines.

#include <memory>
#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "peer.hpp"

namespace zep {

class JsonLinePrinter {
 public:
  explicit JsonLinePrinter(std::ostream& out) : out_(out) {}
  void line(const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    out_ << value.dump() << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// {"a","b","event":"input","op"} for each forwarded record, {"event":"control","payload"} for
// each accepted control message.
inline PeerObservers printingObservers(const std::shared_ptr<JsonLinePrinter>& printer) {
  PeerObservers observers;
  observers.onInput = [printer](const CoreStream::Request& r) {
    printer->line({{"a", r.a}, {"b", r.b}, {"event", "input"}, {"op", r.op}});
  };
  observers.onControl = [printer](const nlohmann::json& message) {
    printer->line({{"event", "control"}, {"payload", message}});
  };
  return observers;
}

}  // namespace zep
