#pragma once
// The client release facts of the running state: the background release check that keeps the
// latest release, the game language table and the verified flag current, and the automatic
// update that starts `update` by itself once a release is known and the client is not current.

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// The background check runs at most once in this long; a game start's own check counts too.
inline constexpr std::chrono::seconds kReleaseCheckInterval{600};

// Whether the account profile's `client_access` holds the JSON value false under `channel`.
bool channel_access_denied(const nlohmann::json& profile, std::string_view channel);

// The background release check (each stop succeeds and changes nothing): not in demonstration
// mode or without `releaseUrl`; on the closed channel only when signed in and not denied; not
// while busy; at most once in 600 seconds (the check time is taken before the check). An expired
// publication is no error. A new release withdraws `verified` when its version differs from the
// client's or its language table changed (it never sets it), and `state` is sent only when
// `verified` or the release pointer changed. A result that arrives while an operation has become
// busy is thrown away.
Task<Status> refresh_client_release(const platform::App& app, const Host& host);

// Marks the release check as just made (the game start calls it after its own check).
void note_release_check(const Host& host);

// Runs the live command "update" when the player switched automatic updates on, a game folder is
// chosen, nothing is busy, running or paused, a release is known and the client is not verified;
// never while quitting, and never while the launcher itself must be updated first. A configured
// launcher-update channel whose stored list cannot be read counts as "update the launcher
// first", as the `launcherUpdate` status shows it to the player (blocking); a channel that cannot
// be opened at all counts as none, as the status then shows nothing. Success when it started
// nothing, else the update's own result.
Task<Status> start_auto_update(const platform::App& app, const Host& host);

}  // namespace tarnell::session
