#pragma once
// The page message `progress`: the progress callback of one long client operation, which thins
// the producers' records to at most one message per 100 ms within a phase, refreshes the tray's
// status line and sends the record with its two percentages.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/transfer_progress.hpp"
#include "platform/shell.hpp"
#include "session/context.hpp"

namespace tarnell::session {

// Messages of one phase are at least this far apart while the phase is unfinished.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// done × 100 ÷ total (the product never overflows), whole, at most 100; 0 when total is 0.
std::uint64_t progress_percent(std::uint64_t done, std::uint64_t total);

// The data of the message `progress`: the seventeen members of the record, `percent` and
// `filePercent`. A float that is not finite is null; an absent optional value is a null member.
nlohmann::json progress_message_json(const client::TransferProgress& progress);

// What one callback does with a record that passes: refresh the tray's status line with it
// through the session hooks of the tray's launcher (when it has a tray), then send the data as
// `progress` through the desk.
struct ProgressOutlets {
  struct Tray {
    platform::App app;
    Host host;
  };
  PageDesk desk;
  std::optional<Tray> tray;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The shared state of one operation's callback: its outlets and the last message sent.
class ProgressState {
 public:
  explicit ProgressState(ProgressOutlets outlets) : outlets_(std::move(outlets)) {}
  // Drops the record when the last message of the same phase left less than 100 ms ago and
  // the phase is unfinished (done below total, or total not yet known); otherwise refreshes the
  // tray and sends it, all under the callback's lock, so messages leave in the order of the
  // calls that passed. Returns whether it was sent.
  bool emit(const client::TransferProgress& progress);

 private:
  struct LastSent {
    std::chrono::steady_clock::time_point time;
    std::string phase;
  };
  ProgressOutlets outlets_;
  std::mutex mutex_;
  std::optional<LastSent> last_;
};

// One operation's callback; clones share one rate limit. A new operation makes a new one.
using ProgressCallback = client::ProgressSink;

// The callback over the given outlets.
ProgressCallback make_progress_callback(ProgressOutlets outlets);

}  // namespace tarnell::session
