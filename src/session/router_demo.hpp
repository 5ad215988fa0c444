#pragma once
// The router's demonstration table: the handler that answers a page command with its simulated
// body under --demo.

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/demo_mode.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// The demonstration handler: runs the command of the router's demonstration table named by the
// message's "command" with the outlets `out`. A missing or non-text name counts as the empty name,
// which, like every name outside the table, only shows the demonstration notice.
Task<Status> run_demo_command(Host host, DemoOutlets out, nlohmann::json command);

// The same with the running launcher's outlets (demo_outlets); the router and the tray run it.
Task<Status> run_demo_page_command(const platform::App& app, const Host& host, nlohmann::json command);

}  // namespace tarnell::session
