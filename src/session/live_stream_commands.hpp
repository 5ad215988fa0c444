#pragma once
// The seven stream commands of the page (streamPair, streamApprove, streamReject, streamRevoke,
// streamEnable, streamDisable, streamRefresh): registration and pairing with the coordinator,
// decisions on phones, the stream host's start and stop, and `streamState` after each.

#include <array>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kNoLauncherFolder = "Нет папки лаунчера";

// How `streamState` reaches the page: the run's page outlet.
using StreamPageSend = std::function<void(const platform::App&, std::string_view type, nlohmann::json data)>;

// Runs one stream command; on an error sends the failure form of `streamState` and returns the
// error, so that a page command also ends in the usual notice.
Task<Status> run_stream_command(platform::App app, Host host, nlohmann::json message, StreamPageSend send);

// The same with the page messages sent through the run's page outlet.
Task<Status> run_stream_command(const platform::App& app, const Host& host, nlohmann::json message);

}  // namespace tarnell::session
