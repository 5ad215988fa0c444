#pragma once
// The demonstration twin of the live controller (--demo): every session command answered from
// fixed data, the client check and download simulated as a timed series of progress messages.

#include <chrono>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/model_host.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// Where the demonstration's answers go and how long its waits are.
struct DemoOutlets {
  // One page message.
  std::function<void(std::string_view type, nlohmann::json data)> send;
  // The `state` snapshot (never called with the state lock held).
  std::function<void()> snapshot;
  // The wait between two simulated steps, and how long a simulated game runs.
  std::chrono::steady_clock::duration step_wait = kDemoStepWait;
  std::chrono::steady_clock::duration play_time = kDemoPlayTime;
};

// The outlets of the running launcher: page messages and the state snapshot through the run's
// page outlet, the pace of the session runtime.
DemoOutlets demo_outlets(const platform::App& app, const Host& host);

// Sends the demonstration notice in the interface language of the running settings (read under
// the state lock, sent after it).
void send_demo_notice(const DemoOutlets& out, const Host& host);

// Runs one page command ({"command": name, ...}) of the demonstration. A missing or non-text name
// counts as the empty name, which, like every name it does not know, only shows the notice.
Task<Status> run_demo_command(Host host, DemoOutlets out, nlohmann::json command);

// The demonstration handler of the router and the tray: the command with the running launcher's
// outlets.
Task<Status> run_demo_page_command(const platform::App& app, const Host& host, nlohmann::json command);

}  // namespace tarnell::session
