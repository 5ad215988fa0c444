#pragma once
// The live commands of the master account and the page's start: `ready`, sign-in and sign-out,
// the game accounts and their last characters, the page's error reports, and the site content
// with the server status. Shared between the files live_account_*, live_ready and live_content.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/net.hpp"
#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// The master-account site and its HTTP client, when the launcher has a master account.
Result<core::AccountApi> account_site_client(const Host& host);

// ---- Game accounts and last characters ----

// Re-reads the game accounts of `session` under the operation gate and chooses the selection
// (`requested` is the login the player picked, if any), then starts the last-character refresh.
// A session that is no longer the current one changes nothing. Does not save the settings.
Task<Status> refresh_game_accounts(platform::App app, Host host, std::string session,
                                   std::optional<std::string> requested);

// The same with the current session, then the settings saved.
Task<Status> refresh_game_accounts_for_session(platform::App app, Host host);

// Starts (or restarts) the background fetch of the selected game account's last character.
void spawn_character_refresh(const asio::any_io_executor& executor, const platform::App& app, const Host& host);

// Clears the game-account data of the running state (the caller holds the state lock).
void clear_game_account_data(LauncherState& state);

// The crop name of a portrait as the page uses it: 1 to 32 characters of a-z, 0-9 and "-";
// anything else is dropped, so no site text reaches the page's styles.
bool is_portrait_crop(std::string_view crop);

// ---- Site content ----

// Whether a content refresh also asks for the signed-in profile: the page's `ready` loads it with
// the saved sign-in itself, so its content refresh leaves it out.
enum class SiteProfile { refresh, skip };

// Fetches the content feed and the server status, refreshes the profile (unless skipped) and the
// client release.
Task<Status> refresh_site_content(platform::App app, Host host, SiteProfile profile = SiteProfile::refresh);

// The page's content: in demonstration mode the built-in preview as "content" and then the state
// snapshot, otherwise refresh_site_content.
Task<Status> refresh_page_content(platform::App app, Host host, SiteProfile profile = SiteProfile::refresh);

// Fetches again the feed and the status document whose last fetch failed and sends what comes
// (nothing when neither failed or the site is still away); the periodic task runs it between the
// content refreshes, so the page shows the site's documents soon after the site answers again.
Task<Status> retry_failed_site_documents(platform::App app, Host host);

// ---- Command bodies (also run by the tests through the router) ----

Task<Status> run_login(platform::App app, Host host);
Status run_cancel_login(const Host& host);
Task<Status> run_logout(platform::App app, Host host);
Task<Status> run_create_game_account(platform::App app, Host host, nlohmann::json message);
Task<Status> run_refresh_game_accounts(platform::App app, Host host);
Task<Status> run_send_diagnostic(platform::App app, Host host, nlohmann::json message);
Task<Status> run_page_diagnostic(Host host, nlohmann::json message);

// The periodic task's upload pass over the stored error reports (no report named): the game's new
// crash requests and hook logs become reports first; stored ones are sent only while automatic
// reports are on.
Task<Status> upload_pending_reports(Host host);

}  // namespace tarnell::session
