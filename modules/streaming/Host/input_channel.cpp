// The phone's input records: checked, counted and forwarded to the game under the input mutex.

#include <cstring>

#include "peer.hpp"

namespace zep {

void InputChannel::onInputMessage(std::span<const std::uint8_t> message, bool binary) {
  if (!connected_.load() || closed_.load() || !binary || message.size() != CoreStream::kRequestSize) return;
  CoreStream::Request r = CoreStream::decode(message.data());
  if (!isValidRequest(r)) return;
  if (r.op == 8 || r.op == 9) return;  // valid from the phone, but the host owns the policy
  std::lock_guard lock(input_mutex_);
  if (!connected_.load() || closed_.load()) return;
  inputs_.fetch_add(1);
  if (observer_) observer_(r);
  if (bridge_) bridge_->sendInput(r.op, r.a, r.b);
}

void InputChannel::close() {
  closed_.store(true);
  std::lock_guard lock(input_mutex_);
}

}  // namespace zep
