// `maintenanceIdle` and `launcherUpdate` over the launcher-update channel of the context.

#include "session/launcher_update_command.hpp"

#include "core/messages.hpp"
#include "release/interface_package.hpp"
#include "release/launcher_handover.hpp"
#include "release/launcher_update_channel.hpp"
#include "session/router_commands.hpp"
#include "webhost/interface_serving.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::session {

namespace {

// Switches in the interface package the channel now selects when it is not the one served.
Status switch_idle_interface(const UpdateCommandDesk& desk, const Host& host,
                             const release::LauncherUpdateChannel& handle) {
  // While a newer launcher is on offer, the interface is left as it is.
  if (release::available_launcher_update(handle)) return {};
  auto chosen = TARNELL_TRY(release::select_interface_package(handle));
  auto served = host.services->interface_slot.get();
  // No chosen package matches only when none is served. If one is served and none is chosen, the
  // two differ and the empty choice is installed in its place.
  const bool same = chosen ? served && served->ui == chosen->ui : !served;
  if (same) return {};
  // The package must be in place before the page reloads, or the reload would fetch the old
  // interface again. The trial starts last, and not at all when the reload could not be requested.
  TARNELL_TRY(webhost::install_interface_package(*host.services, std::move(chosen)));
  if (desk.page.evaluate_in_main) TARNELL_TRY(desk.page.evaluate_in_main(kPageReloadScript));
  if (desk.start_interface_trial) desk.start_interface_trial();
  return {};
}

}  // namespace

Task<Status> run_launcher_update_command(UpdateCommandDesk desk, const Host& host, nlohmann::json message) {
  auto opened = open_launcher_update_channel(host);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<release::LauncherUpdateChannel> handle = *opened;
  if (!handle) co_return Status{};

  const std::string name = core::text_member(message, "command");
  if (name == "maintenanceIdle") co_return switch_idle_interface(desk, host, *handle);

  // A portable copy leaves through this branch in either case, so it never reaches the hand-over
  // below.
  if (!has_uninstaller(host.launcher_folder)) {
    // Nothing newer known (the last check may have failed): the player's "Try again" checks again.
    if (!release::available_launcher_update(*handle)) {
      webhost::UpdateStepPage page = desk.page;
      co_return co_await webhost::run_launcher_update_step(std::move(page), host);
    }
    co_return open_https_link(desk.desk, site_start_link(host.config));
  }
  // "Try again" after a swap-back: the failed version is offered again because the player asks.
  if (auto offered = release::available_launcher_update(*handle);
      offered && release::is_failed_launcher_update(*handle, *offered))
    release::forget_failed_launcher_update(*handle);
  if (!release::pending_launcher_package(*handle)) {
    webhost::UpdateStepPage page = desk.page;
    co_return co_await webhost::run_launcher_update_step(std::move(page), host);
  }
  co_return co_await apply_pending_launcher_update(std::move(desk), host);
}

// Looks up the channel and the pending package itself instead of taking them from the caller, so
// it fails with a text when no package is pending any more.
Task<Status> apply_pending_launcher_update(UpdateCommandDesk desk, const Host& host) {
  auto opened = open_launcher_update_channel(host);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<release::LauncherUpdateChannel> handle = *opened;
  if (!handle) co_return Status{};
  std::optional<release::Application> entry = release::pending_launcher_package(*handle);
  if (!entry) co_return fail(std::string(release::kNoLongerCurrentText));

  bool refused = false;
  // The router's earlier check may be out of date by now, so the state is tested again and claimed
  // under one lock. A refused call leaves `busy` alone, because it may belong to another
  // operation.
  host.state->with([&](LauncherState& s) {
    refused = s.busy || s.running;
    if (!refused) s.busy = true;
  });
  if (refused) co_return refuse(LauncherErrorCode::Busy);
  desk.desk->emit_state(host);
  core::emit_launcher_message(*desk.page.sink, webhost::kLauncherUpdateMessage,
                              webhost::launcher_update_applying_status(entry->version));

  std::filesystem::path folder = host.launcher_folder;
  release::Application application = *entry;
  // The work runs away from this coroutine's thread, so the closure holds its own copies; the
  // shared pointer keeps the channel alive until it ends.
  auto apply = [handle, application, folder]() -> Status {
    auto started = release::apply_launcher_package(*handle, application, folder);
    if (!started) return fail(started.error());
    return {};
  };
  Status applied = co_await run_blocking(std::move(apply));

  // Released on success as well as on failure, since without an `exit_launcher` callback the
  // launcher keeps running and must accept commands again.
  host.state->with([](LauncherState& s) { s.busy = false; });
  desk.desk->emit_state(host);
  if (applied) {
    if (desk.exit_launcher) desk.exit_launcher();
    co_return Status{};
  }
  release::set_pending_launcher_update(*handle, application, false);
  // Sent after the entry is marked, so the page's status reflects the failure. If sending fails,
  // that error is returned in place of the one from applying.
  if (auto sent = webhost::emit_launcher_update_status(*desk.page.sink, host, false); !sent) co_return sent;
  co_return applied;
}

namespace {

// Both parameters are taken by value because the coroutine runs on after its starter has returned;
// references could dangle at the first suspension.
Task<void> launcher_update_step(platform::App app, Host host) {
  Status done = co_await webhost::run_launcher_update_step(app, host);
  if (!done) core::emit_error_notice(app, done.error());
}

}  // namespace

void spawn_launcher_update_step(const asio::any_io_executor& executor, platform::App app, const Host& host) {
  // `detached` discards the outcome, so the coroutine has to report its own error to the page.
  asio::co_spawn(executor, launcher_update_step(std::move(app), clone_host(host)), asio::detached);
}

}  // namespace tarnell::session
