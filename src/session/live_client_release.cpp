/*
 * Keeps the stored client release in step with the published one and starts an update when the
 * client falls behind. A check passes its cheap gates first, then takes the shared check time,
 * fetches a verified release and writes its pointer and language table into the launcher state,
 * and the pointer into the accepted-pointer cache too. The automatic update reads only the
 * launcher state, so it starts nothing until a release pointer is stored there.
 */
#include "session/live_client_release.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "release/launcher_update_channel.hpp"
#include "release/release_check.hpp"
#include "release/release_pointer.hpp"
#include "session/client_channel.hpp"
#include "session/context.hpp"
#include "session/live_client_ops.hpp"

namespace tarnell::session {
namespace {

// Takes the check time when the last check lies 600 seconds back or more; false otherwise.
bool take_check_time(SessionServices& runtime) {
  return runtime.release_check_time.with([](std::optional<std::chrono::steady_clock::time_point>& last) {
    const auto now = std::chrono::steady_clock::now();
    // An empty `last` passes at once. The steady clock keeps the interval right when the system
    // time is changed.
    if (last && now - *last < kReleaseCheckInterval) return false;
    last = now;
    return true;
  });
}

// Whether the launcher must be updated before the client.
bool launcher_update_first(const Host& host) {
  auto channel = open_launcher_update_channel(host);
  if (!channel || !*channel) return false;  // not configured, or not usable at all: no status either
  // `required` holds either a read error or the yes/no answer, so `!required` tests for the error,
  // not for a no.
  auto required = release::launcher_update_required(**channel, host.config.offlineLaunchEnabled);
  // An unreadable stored list shows the player a blocking status; the client waits with it.
  if (!required) return true;
  return *required;
}

}  // namespace

bool channel_access_denied(const nlohmann::json& profile, std::string_view channel) {
  if (!profile.is_object()) return false;
  auto access = profile.find("client_access");
  if (access == profile.end() || !access->is_object()) return false;
  auto entry = access->find(std::string(channel));
  // Only the boolean false denies: a missing entry, null, 0 or the string "false" does not.
  return entry != access->end() && entry->is_boolean() && !entry->get<bool>();
}

// Sets the time without testing the interval, which pushes the next background check back: after a
// check at second 0 and a game start at second 400, it waits until second 1000.
void note_release_check(const Host& host) { host.services->release_check_time.set(std::chrono::steady_clock::now()); }

Task<Status> refresh_client_release(const platform::App& app, const Host& host) {
  if (host.demo || host.config.releaseUrl.empty()) co_return Status{};
  SessionServices& runtime = *host.services;
  if (host.config.authenticatedDownloads) {
    if (!runtime.session_slot.get()) co_return Status{};
    bool denied =
        host.state->with([](LauncherState& s) { return channel_access_denied(s.account_profile, s.channel); });
    if (denied) co_return Status{};
  }
  // Tested before the check time is taken, so a skip while busy does not use up the interval.
  if (host.state->with([](LauncherState& s) { return s.busy; })) co_return Status{};
  if (!take_check_time(runtime)) co_return Status{};

  CancellationToken token;
  auto channel = resolve_client_channel(host);
  // The check time is already spent here, so after a failure the next background check still waits
  // out the interval.
  if (!channel) co_return fail(std::move(channel).error());
  release::ReleaseCheckRequest request;
  request.channel = channel->release;
  if (std::shared_ptr<const release::Pointer> accepted = runtime.accepted_pointer.get()) request.previous = *accepted;
  request.cancel = token;
  auto checked = co_await release::fetch_verified_release(std::move(request));
  if (!checked) {
    if (release::is_publication_expired(checked.error())) co_return Status{};
    co_return fail(std::move(checked).error());
  }
  auto* verified_release = std::get_if<release::VerifiedRelease>(&*checked);
  if (verified_release == nullptr) co_return Status{};  // the accepted pointer is still current

  nlohmann::json pointer_json = release::write_pointer_json(verified_release->pointer);
  auto pointer = std::make_shared<const release::Pointer>(verified_release->pointer);
  // Refers into `checked`, which must stay alive and unmoved until the state step below is done.
  const std::optional<release::Localization>& localization = verified_release->manifest.localization;
  const bool changed = host.state->with([&](LauncherState& s) {
    // An operation may have started during the fetch. Leaving here also keeps the old accepted
    // pointer, so a later check still compares against that one.
    if (s.busy) return false;
    const bool verified_before = s.verified;
    const std::optional<nlohmann::json> pointer_before = s.release_pointer;
    if (localization) {
      // Must be compared before the assignment below, which makes both sides equal.
      if (s.game_language_table != localization) s.verified = false;
      s.game_language_table = localization;
    }
    // Any difference counts, newer or older: client 1.4 against release 1.5 clears the flag, and
    // so does a client without a known version. Equal versions leave it as it is.
    if (!s.client_version || *s.client_version != pointer->version) s.verified = false;
    s.release_pointer = pointer_json;
    // Lock order: the running state, then the cache.
    runtime.accepted_pointer.set(pointer);
    // A new language table alone is not reported when `verified` was already false and the pointer
    // stayed the same.
    return s.verified != verified_before || s.release_pointer != pointer_before;
  });
  if (changed) {
    PageDesk desk = page_outlet(app, host);
    desk->emit_state(host);
  }
  co_return Status{};
}

Task<Status> start_auto_update(const platform::App& app, const Host& host) {
  if (host.services->quitting.load()) co_return Status{};
  if (launcher_update_first(host)) co_return Status{};
  const bool wanted = host.state->with([](LauncherState& s) {
    // `paused` is tested so that an update the player paused is not resumed automatically.
    return s.settings.autoUpdate && !s.settings.gameFolder.empty() && !s.busy && !s.running && !s.paused &&
           s.release_pointer.has_value() && !s.verified;
  });
  if (!wanted) co_return Status{};
  // The page's own command, with the same admission, progress and messages.
  nlohmann::json command = {{"command", "update"}};
  co_return co_await run_client_operation(app, host, std::move(command));
}

}  // namespace tarnell::session
