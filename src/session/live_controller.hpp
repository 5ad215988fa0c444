#pragma once
// The session controller's start: every part of the live and demonstration controller puts its
// handlers into the process's entry points once, before the first page command runs.

#include "session/services_api.hpp"

namespace tarnell::session {

// Fills the entry points of `api` that the controller's parts own.
void install_live_controller(ServicesApi& api);

}  // namespace tarnell::session
