#pragma once
// The seven stream commands of the page (streamPair, streamApprove, streamReject, streamRevoke,
// streamEnable, streamDisable, streamRefresh): registration and pairing with the coordinator,
// decisions on phones, the stream host's start and stop, and `streamState` after each.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/model_host.hpp"
#include "session/services_api.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kNoLauncherFolder = "Нет папки лаунчера";

// How `streamState` reaches the page: the run's page outlet.
using StreamPageSend = std::function<void(const platform::App&, std::string_view type, nlohmann::json data)>;

// Runs one stream command; on an error sends the failure form of `streamState` and returns the
// error, so that a page command also ends in the usual notice.
Task<Status> run_stream_command(platform::App app, Host host, nlohmann::json message, StreamPageSend send);

// Adds the stream commands to `api.live_commands` and fills `api.run_stream_command`.
void install_stream_commands(ServicesApi& api);
// The same with another sender of the page messages.
void install_stream_commands(ServicesApi& api, StreamPageSend send);

}  // namespace tarnell::session
