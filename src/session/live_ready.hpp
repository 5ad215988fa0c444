#pragma once
// The page's `ready`: the bridge check, the first state, the saved sign-in restored and the
// periodic task started.

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

Task<Status> run_ready(platform::App app, Host host, nlohmann::json message);

}  // namespace tarnell::session
