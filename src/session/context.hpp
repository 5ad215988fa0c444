#pragma once
// The launcher context as the session controller works on it: `Host` and its shared records, the
// refusals, the demonstration data, the legacy import, the launcher-update channel handle and the
// record of what the layers above give the session. The session stands on that layer, so its
// code names these as its own.

#include "context/demo_data.hpp"
#include "context/launcher_channel_open.hpp"
#include "context/launcher_context.hpp"
#include "context/launcher_errors.hpp"
#include "context/launcher_state.hpp"
#include "context/migration.hpp"
#include "context/page_desk.hpp"
#include "context/session_hooks.hpp"

namespace tarnell::session {

using namespace tarnell::context;

}  // namespace tarnell::session
