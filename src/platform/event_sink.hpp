#pragma once
// Where events for the page go. The desktop shell's App implements it; code below the shell sends
// page messages through it without depending on the toolkit.

#include <string>
#include <string_view>

namespace tarnell::platform {

class EventSink {
 public:
  // Sends `payload_json` (JSON text) as event `event` to every window labelled `label` whose page
  // listens for it. Never waits and never fails: an undeliverable event is dropped.
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) const = 0;

 protected:
  EventSink() = default;
  EventSink(const EventSink&) = default;
  EventSink& operator=(const EventSink&) = default;
  ~EventSink() = default;
};

}  // namespace tarnell::platform
