#pragma once
// The demonstration twin of the live controller (--demo): every session command answered from
// fixed data, the client check and download simulated as a timed series of progress messages.

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// Where the demonstration's answers go and how long its waits are.
struct DemoOutlets {
  // Page messages and the `state` snapshot (never asked for with the state lock held).
  PageDesk desk;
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

// ---- The command bodies, which the router's demonstration table names ----

// "play": the notice, then a simulated game that runs for `play_time`; refused while busy.
Task<Status> demo_play(const Host& host, const DemoOutlets& out);
// "login" and "logout": the demonstration account and its game accounts, or none.
Status demo_login(const Host& host, const DemoOutlets& out);
Status demo_logout(const Host& host, const DemoOutlets& out);
// "createGameAccount": the command's login added and selected when it is a valid one.
Status demo_create_game_account(const Host& host, const DemoOutlets& out, const nlohmann::json& command);
// The simulated check (`phase` "check", for "verify") or download ("download", for "update" and
// "setupInstall"), until its last step or a stop.
Task<Status> demo_simulate(const Host& host, const DemoOutlets& out, std::string_view phase);
// "previewReset": default settings, no account and no client, saved; the stream view's walk
// starts again.
Status demo_reset(const Host& host, const DemoOutlets& out);

// The `streamState` of the stream view's walk so far.
nlohmann::json demo_stream_view(const Host& host);
// The walk one stream command further (`command` its name), and the `streamState` after it.
nlohmann::json demo_stream_command(const Host& host, std::string_view command);

}  // namespace tarnell::session
