#pragma once
// The client's side of a game start: the signed document of the installed client opened and
// validated into the plain launch values, and the launch guard of the update lock.

#include <string_view>

#include "core/client_launch_services.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// Opens the envelope with `key_pem`: with `bundle` an installed-client bundle manifest, checked
// by the bundle contract with its own loader; otherwise a release manifest and its validation.
// Their errors are returned unchanged.
Result<core::LaunchRelease> open_launch_release(std::string_view document, bool bundle, std::string_view key_pem);

// The services with the built-in release key, guard_launch_against_update and
// make_crash_context_folder.
core::ClientLaunchServices client_launch_services();

}  // namespace tarnell::client
