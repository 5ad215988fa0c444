// The page's `play`: admission, the launcher-update gate, the game folder, the master-account
// checks, the signed description of the executable, the start, and the recording of the game.

#include "session/live_launch.hpp"

#include <algorithm>
#include <utility>

#include "account/game_accounts.hpp"
#include "client/installed_bundle.hpp"
#include "client/updater_launch.hpp"
#include "core/folders.hpp"
#include "core/paths.hpp"
#include "release/bundle_manifest.hpp"
#include "release/launcher_update_channel.hpp"
#include "release/release_pointer.hpp"
#include "session/client_channel.hpp"
#include "session/launcher_update_command.hpp"
#include "session/dispatch.hpp"
#include "session/context.hpp"
#include "session/live_account.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_client_release.hpp"
#include "session/live_gate.hpp"
#include "session/live_site.hpp"
#include "session/progress.hpp"
#include "support/ascii.hpp"
#include "support/secret.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::session {
namespace {

bool routing_on(const Host& host) {
  return master_account_routing(host.config.personalRouting, host.config.standalone, host.config.accountUrl);
}

const release::File* find_release_file(const std::vector<release::File>& files, std::string_view name) {
  for (const auto& file : files)
    if (ascii_iequals(file.path, name)) return &file;
  return nullptr;
}

// Wipes the session copy of a launch when it ends.
struct WipedSession {
  std::optional<std::string> value;
  ~WipedSession() {
    if (value) wipe_secret(*value);
  }
};

// The launcher-update gate: refused while this launcher must be updated first. A newer launcher
// on offer that an installed copy has not downloaded yet starts downloading in the background, so
// the next start can install it; the page gets the update status, blocking when the start was
// refused and there is nothing to update to.
Task<Status> launcher_update_gate(const platform::App& app, const Host& host, const PageDesk& desk) {
  auto channel = open_launcher_update_channel(host);
  if (!channel) co_return fail(std::move(channel).error());
  if (!*channel) co_return Status{};
  release::LauncherUpdateChannel& handle = **channel;
  // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
  CancellationToken never;
  // A stored channel stands in for an unreachable one only where offline starts are allowed.
  Status current = co_await release::require_current_launcher(handle, never, host.config.offlineLaunchEnabled);

  std::optional<release::Application> offered = release::available_launcher_update(handle);
  // A version swapped back after a failed start waits for the player's "Try again".
  const bool download =
      offered && has_uninstaller(host.launcher_folder) && release::compare_with_running_version(handle, *offered) &&
      !release::pending_launcher_package(handle) && !release::is_failed_launcher_update(handle, *offered);
  // The download shows on the page's status from the start.
  if (download)
    webhost::store_launcher_download_progress(host,
                                              webhost::LauncherDownloadProgress{0, offered->version, offered->size});
  if (auto sent = webhost::emit_launcher_update_status(desk.parts(), host, !current && !offered); !sent) co_return sent;
  if (download) {
    auto executor = co_await asio::this_coro::executor;
    spawn_launcher_update_step(executor, app, host);
  }
  co_return current;
}

// The progress of the client check before a start goes to the page like an operation's.
ProgressCallback launch_progress(const PageDesk& desk) {
  ProgressOutlets outlets;
  outlets.desk = desk;
  return make_progress_callback(std::move(outlets));
}

struct LaunchRun {
  platform::App app;
  Host host;
  PageDesk desk;
  core::Settings settings;                 // the snapshot taken at admission
  std::optional<std::string> new_version;  // the release version the page is to hear about
};

// The installed-client bundle: its manifest verified against the folder, and its executable.
Task<Status> bundle_inputs(LaunchRun& run, StartInputs& inputs) {
  const Host& host = run.host;
  auto manifest_path = core::safe_join(host.config_folder, host.config.installedManifest);
  if (!manifest_path) co_return fail(std::move(manifest_path).error());
  auto bytes = core::read_file_limited(*manifest_path, kBundleManifestReadCap);
  if (!bytes) co_return fail(std::move(bytes).error());
  ProgressCallback progress = launch_progress(run.desk);
  std::optional<core::LaunchVerification> verification = host.config.launchVerification;
  auto job = [folder = inputs.game_folder, path = *manifest_path, key = host.release_key,
              executable = host.config.gameExecutable, verification, progress]() {
    return client::verify_installed_bundle(folder, path, key, release::kInstalledClientPurpose, executable,
                                           verification, progress, CancellationToken());
  };
  auto manifest = co_await run_blocking(std::move(job));
  if (!manifest) co_return fail(std::move(manifest).error());
  auto entry = std::ranges::find_if(manifest->files,
                                    [&](const release::BundleFile& f) { return f.path == host.config.gameExecutable; });
  if (entry == manifest->files.end()) co_return fail(std::string(kNoLoaderEntry));
  inputs.executable_digest = entry->sha256;
  inputs.signed_bytes = std::move(*bytes);
  inputs.bundle = true;
  co_return Status{};
}

// The signed release: loaded with the pre-launch check of the client files.
Task<Status> release_inputs(LaunchRun& run, StartInputs& inputs) {
  const Host& host = run.host;
  auto channel =
      resolve_client_channel(host, inputs.session ? std::optional<std::string_view>(*inputs.session) : std::nullopt);
  if (!channel) co_return fail(std::move(channel).error());
  client::ReleaseLoadRequest request;
  request.client_folder = inputs.game_folder;
  request.channel = channel->release;
  request.launcher_folder = host.launcher_folder;
  request.language = channel->game_language;
  request.mode = client::InspectionMode::read_only;
  request.offline_start_allowed = host.config.offlineLaunchEnabled;
  request.progress = launch_progress(run.desk);
  client::LaunchCheck launch{host.config.gameExecutable, host.config.launchVerification};
  auto plan = co_await client::load_client_release_for_launch(std::move(launch), std::move(request));
  if (!plan) co_return fail(std::move(plan).error());
  note_release_check(host);

  const release::Manifest& manifest = plan->release.manifest;
  const bool needs_update = !plan->nothing_to_do();
  host.state->with([&](LauncherState& s) {
    if (manifest.localization) {
      s.game_language_table = manifest.localization;
      inputs.languages = manifest.localization;
    }
    s.release_pointer = release::write_pointer_json(plan->release.pointer);
    if (needs_update) {
      s.verified = false;
      if (!s.client_version || *s.client_version != manifest.version) run.new_version = manifest.version;
    }
  });
  if (!ascii_iequals(manifest.gameExecutable, host.config.gameExecutable))
    co_return fail(std::string(kLoaderDiffersFromRelease));
  if (needs_update) co_return refuse(LauncherErrorCode::VerifyFirst);
  const release::File* loader = find_release_file(manifest.files, host.config.gameExecutable);
  if (loader == nullptr) co_return fail(std::string(kNoLoaderInSignedRelease));
  inputs.executable_digest = loader->sha256;
  inputs.integrity_digest = plan->required_integrity_digest;
  inputs.signed_bytes = plan->release.manifest_text;
  co_return Status{};
}

// The master-account checks: signed in, the site, the game account listed and not playing.
Task<Status> master_account_checks(LaunchRun& run, StartInputs& inputs) {
  const Host& host = run.host;
  auto session = current_session(*host.services);
  if (!session) co_return fail(std::move(session).error());
  inputs.session = std::move(*session);
  auto site = account_site_client(host);
  if (!site) co_return fail(std::move(site).error());
  CancellationToken never;
  auto listed =
      co_await account::fetch_game_accounts(*site, never, *inputs.session, host.config.routingServer, std::nullopt);
  if (!listed) {
    // Only a 401 that ended the current session tells the player; the router drops one of a
    // session that a sign-in or sign-out replaced meanwhile, and the start ends either way.
    if (auto api = core::ApiError::from_error(listed.error()); api && api->status == 401) {
      if (end_master_session_if_current(host, run.desk, *inputs.session))
        co_return refuse(LauncherErrorCode::SessionExpired);
    }
    co_return fail(std::move(listed).error());
  }
  if (std::ranges::find(listed->accounts, inputs.game_account) == listed->accounts.end())
    co_return refuse(LauncherErrorCode::GameAccountRequired);
  const bool playing =
      host.state->with([&](LauncherState& s) { return s.running_games.contains(inputs.game_account); });
  if (playing) co_return refuse(LauncherErrorCode::Busy);
  co_return Status{};
}

Task<Result<LaunchedGame>> launch_game(LaunchRun& run) {
  const Host& host = run.host;
  if (auto gate = co_await launcher_update_gate(run.app, host, run.desk); !gate)
    co_return fail(std::move(gate).error());
  StartInputs inputs;
  inputs.settings = run.settings;
  inputs.game_account = run.settings.gameAccount;
  inputs.game_folder = run.settings.gameFolder;
  inputs.progress = launch_progress(run.desk);
  if (auto valid = core::validate_user_folder(inputs.game_folder); !valid) co_return fail(std::move(valid).error());
  WipedSession wiped;
  if (routing_on(host)) {
    if (auto checked = co_await master_account_checks(run, inputs); !checked) {
      if (inputs.session) wipe_secret(*inputs.session);
      co_return fail(std::move(checked).error());
    }
  }
  inputs.languages = host.state->with([](LauncherState& s) { return s.game_language_table; });
  Status described;
  if (portable_client(host))
    described = co_await bundle_inputs(run, inputs);
  else
    described = co_await release_inputs(run, inputs);
  if (!described) {
    if (inputs.session) wipe_secret(*inputs.session);
    co_return fail(std::move(described).error());
  }
  co_return co_await start_launch_process(run.app, host, std::move(inputs));
}

}  // namespace

std::string running_game_label(bool routing, std::string_view game_account, std::uint32_t pid) {
  if (routing) return std::string(game_account);
  return "#pid:" + std::to_string(pid);
}

Task<Status> run_play(platform::App app, Host host, nlohmann::json message) {
  (void)message;
  LaunchRun run{app, clone_host(host), page_outlet(app, host), {}, std::nullopt};
  const bool routing = routing_on(host);
  // The admission and the settings snapshot in one hold of the state lock, under the gate.
  Result<core::Settings> admitted = co_await admit_play(*host.services, *host.state, routing);
  if (!admitted) co_return fail(std::move(admitted).error());
  run.settings = std::move(*admitted);
  run.desk->emit_state(host);

  Result<LaunchedGame> launched = co_await launch_game(run);
  if (!launched) {
    OperationEnd end;
    end.outcome = Outcome::Failed;
    end.error = &launched.error();
    end_operation(*host.services, *host.state, Operation::Play, end);
    run.desk->emit_state(host);
    if (run.new_version)
      run.desk->send("notice", nlohmann::json{{"key", "client.updateAvailable"},
                                              {"params", {{"version", *run.new_version}}},
                                              {"level", "info"}});
    co_return fail(std::move(launched).error());
  }

  const auto pid = static_cast<std::uint32_t>(launched->process.child.pid());
  const std::string label = running_game_label(routing, run.settings.gameAccount, pid);
  host.services->last_game_process_id.store(pid);
  store_stream_token(host, pid, launched->stream_token);
  // `busy` cleared and the game recorded in one step: a second `play` never finds the state
  // idle with this game missing from it.
  OperationEnd end;
  end.outcome = Outcome::Succeeded;
  end.also = [&](LauncherState& s) {
    s.running_games[label] = pid;
    s.running = true;
  };
  end_operation(*host.services, *host.state, Operation::Play, end);
  run.desk->emit_state(host);

  WatchedGame game;
  game.process = std::move(launched->process);
  game.listener = std::move(launched->listener);
  game.session = std::exchange(launched->session, std::string());
  game.label = label;
  game.pid = pid;
  game.stream_token = std::move(launched->stream_token);
  game.after_launch = run.settings.afterLaunch;
  game.language = run.settings.language;
  auto executor = co_await asio::this_coro::executor;
  spawn_game_watcher(executor, app, host, std::move(game));
  co_return Status{};
}

}  // namespace tarnell::session
