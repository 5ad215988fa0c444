#include "session/live_client_ops.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "client/installed_bundle.hpp"
#include "client/release_descriptions.hpp"
#include "client/updater_index.hpp"
#include "client/updater_job.hpp"
#include "client/updater_transaction.hpp"
#include "core/folders.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "release/bundle_manifest.hpp"
#include "release/release_pointer.hpp"
#include "session/client_channel.hpp"
#include "session/live_client_shortcut.hpp"
#include "session/live_reports.hpp"
#include "session/model_snapshot.hpp"
#include "session/progress.hpp"
#include "session/context.hpp"

namespace tarnell::session {
namespace {

std::string text_member(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON value true counts; "true", 1 or a missing member do not.
bool true_member(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// The callback of one operation: the tray through the entry points, the page through the desk.
ProgressCallback operation_progress(const platform::App& app, const Host& host, const PageDesk& desk) {
  ProgressOutlets outlets;
  outlets.desk = desk;
  outlets.tray = ProgressOutlets::Tray{app, clone_host(host)};
  return make_progress_callback(std::move(outlets));
}

void emit_state(const PageDesk& desk, const Host& host) { desk->emit_state(host); }

// A refusal before anything changes: busy, or a game running.
Status refuse_if_busy(const Host& host) {
  bool busy = host.state->with([](LauncherState& s) { return s.busy || s.running; });
  if (busy) return refuse(LauncherErrorCode::Busy);
  return {};
}

// An exception that escaped a pool job becomes the crash error of the client check.
template <class F>
auto guarded_job(F job) {
  return [job = std::move(job)]() mutable -> decltype(job()) {
    try {
      return job();
    } catch (const std::exception& e) {
      return fail(client::inspection_crashed(&e));
    } catch (...) {
      return fail(client::inspection_crashed(nullptr));
    }
  };
}

Task<Status> verify_portable_client(const platform::App& app, const Host& host, PageDesk desk, std::string name) {
  if (name != "verify") co_return fail(std::string(kPortableClientNotUpdated));
  if (auto busy = refuse_if_busy(host); !busy) co_return busy;
  const std::string folder_text = host.state->with([](LauncherState& s) { return s.settings.gameFolder; });
  const std::filesystem::path folder(folder_text);
  if (auto valid = core::validate_user_folder(folder); !valid) co_return valid;
  auto manifest = core::safe_join(host.config_folder, host.config.installedManifest);
  if (!manifest) co_return fail(std::move(manifest).error());

  auto admitted = admit_client_operation(*host.services, *host.state, Operation::PortableVerify);
  if (!admitted) co_return fail(std::move(admitted).error());
  emit_state(desk, host);

  ProgressCallback progress = operation_progress(app, host, desk);
  CancellationToken token = admitted->token;
  auto job = guarded_job([folder, path = *manifest, key = host.release_key, executable = host.config.gameExecutable,
                          progress, token]() -> Status {
    auto verified = client::verify_installed_bundle(folder, path, key, release::kInstalledClientPurpose, executable,
                                                    std::nullopt, progress, token);
    if (!verified) return fail(std::move(verified).error());
    return {};
  });
  Status result = co_await run_blocking(std::move(job));

  OperationEnd end;
  end.outcome = result ? Outcome::Succeeded : Outcome::Failed;
  end_operation(*host.services, *host.state, Operation::PortableVerify, end);
  emit_state(desk, host);
  co_return result;
}

client::UpdateChannel update_channel(const ClientChannel& channel, const Host& host) {
  client::UpdateChannel update;
  update.http = channel.release.fetch;
  update.sources = channel.release.sources;
  update.rate = channel.speed_limit;
  update.parallel = channel.parallelism;
  update.launcher_folder = host.launcher_folder;
  return update;
}

// Writes the settings with the installation's folder and choices; on success they become the
// running settings. Held under the state lock, so no other change of the settings slips between.
Status record_installation(const Host& host, const std::filesystem::path& folder, bool auto_update) {
  return host.state->with([&](LauncherState& s) -> Status {
    core::Settings copy = s.settings;
    copy.gameFolder = folder.string();
    copy.autoUpdate = auto_update;
    copy.setupDismissed = true;
    TARNELL_TRY(write_settings(host, copy));
    s.settings = std::move(copy);
    return {};
  });
}

struct UpdatableRun {
  bool setup = false;
  bool verify = false;
  bool auto_update = false;
  bool shortcut = false;
  std::filesystem::path folder;
};

// The body: the release, the inspection, the update job when the plan needs one, and for an
// installation the settings. Its error is the operation's result.
Task<Status> updatable_body(const platform::App& app, const Host& host, const PageDesk& desk,
                            const ClientChannel& channel, const UpdatableRun& run, CancellationToken token) {
  if (!run.setup) {
    if (auto saved = save_settings(host); !saved) co_return saved;
  }
  ProgressCallback progress = operation_progress(app, host, desk);
  client::ReleaseLoadRequest request;
  request.client_folder = run.folder;
  request.channel = channel.release;
  request.launcher_folder = host.launcher_folder;
  // verify hashes every file; update looks at every file too but takes an unchanged one on the
  // index's word, so that it repairs whatever a verify would find.
  request.full_verification = run.verify;
  request.every_file = !run.verify;
  // An installed client may go on with an expired publication equal to the accepted one; a new
  // installation may not.
  request.mode = run.setup ? client::InspectionMode::writing : client::InspectionMode::writing_stale;
  request.progress = progress;
  request.language = channel.game_language;
  request.cancel = token;
  auto plan = co_await client::load_release_descriptions(std::move(request));
  if (!plan) co_return fail(std::move(plan).error());

  nlohmann::json pointer = release::write_pointer_json(plan->release.pointer);
  host.state->with([&](LauncherState& s) { s.release_pointer = std::move(pointer); });

  if (!plan->nothing_to_do()) {
    std::shared_ptr<SessionServices> runtime = host.services;
    client::CancelRequested cancel_requested = [runtime] { return runtime->cancel_or_pause.load(); };
    client::UpdateChannel update = update_channel(channel, host);
    Status updated = co_await client::run_client_update(std::move(*plan), progress, std::move(update), token,
                                                        std::move(cancel_requested));
    if (!updated) co_return updated;
  }
  if (run.setup && !token.is_cancelled()) co_return record_installation(host, run.folder, run.auto_update);
  co_return Status{};
}

Task<Status> run_updatable(const platform::App& app, const Host& host, PageDesk desk, std::string name,
                           nlohmann::json message) {
  auto channel = resolve_client_channel(host);
  if (!channel) co_return fail(std::move(channel).error());
  UpdatableRun run;
  run.setup = name == "setupInstall";
  run.verify = name == "verify";
  run.auto_update = true_member(message, "autoUpdate");
  run.shortcut = true_member(message, "shortcut");

  if (auto busy = refuse_if_busy(host); !busy) co_return busy;
  const std::string folder_text = run.setup ? text_member(message, "folder")
                                            : host.state->with([](LauncherState& s) { return s.settings.gameFolder; });
  if (folder_text.empty()) co_return fail(std::string(kChooseClientFolder));
  run.folder = std::filesystem::path(folder_text);
  if (auto checked = check_game_folder(host, run.folder); !checked) co_return checked;

  const Operation operation = run.setup ? Operation::SetupInstall : run.verify ? Operation::Verify : Operation::Update;
  auto admitted = admit_client_operation(*host.services, *host.state, operation);
  if (!admitted) co_return fail(std::move(admitted).error());
  CancellationToken token = admitted->token;
  emit_state(desk, host);

  Status result = co_await updatable_body(app, host, desk, *channel, run, token);

  SessionServices& runtime = *host.services;
  const bool cancelled = token.is_cancelled();
  const bool cancel_requested = runtime.cancel_or_pause.load();
  if (cancelled && cancel_requested) {
    // The update job discards for itself when it ran; this covers a cancel that came before it.
    if (auto discarded = client::discard_unfinished_client_update(run.folder, host.launcher_folder); !discarded)
      result = std::move(discarded);
  }
  // A paused installation records its folder, so the next start shows it paused and `update`
  // resumes the staged download there instead of leaving it behind unknown.
  bool record_failed = false;
  if (run.setup && cancelled && !cancel_requested) {
    if (auto recorded = record_installation(host, run.folder, run.auto_update); !recorded) {
      result = std::move(recorded);
      record_failed = true;
    }
  }

  OperationEnd end;
  end.outcome = record_failed ? Outcome::Failed
                : cancelled   ? Outcome::Cancelled
                : result      ? Outcome::Succeeded
                              : Outcome::Failed;
  end.verified_before = admitted->verified_before;
  const bool keeps_verified_before = run.setup && (!result || cancelled);
  if (!keeps_verified_before) {
    auto index = client::open_client_index(run.folder);
    if (index && index->version) {
      std::string version = *index->version;
      end.also = [version](LauncherState& s) { s.client_version = version; };
    }
  }
  const bool paused = end_operation(runtime, *host.state, operation, end);
  emit_state(desk, host);

  if (result && !cancelled && run.setup && run.shortcut) {
    std::filesystem::path program = current_process_inputs().program_path;
    if (program.empty()) co_return fail(std::string(kNoProgramFolder));
    // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
    auto job = guarded_job([program]() -> Status { return create_desktop_shortcut(program); });
    result = co_await run_blocking(std::move(job));
  }
  if (paused) co_return Status{};
  co_return result;
}

}  // namespace

bool portable_client(const Host& host) { return !host.config.installedManifest.empty(); }

Task<Status> run_client_operation(const platform::App& app, const Host& host, nlohmann::json message) {
  const std::string name = text_member(message, "command");
  PageDesk desk = page_outlet(app, host);
  if (portable_client(host)) co_return co_await verify_portable_client(app, host, std::move(desk), name);
  co_return co_await run_updatable(app, host, std::move(desk), name, std::move(message));
}

Task<Status> run_pause_or_cancel(const platform::App& app, const Host& host, PauseOrCancel request) {
  const PauseOrCancelEffect effect = request_pause_or_cancel(*host.services, *host.state, request);
  if (effect != PauseOrCancelEffect::DiscardReserved) co_return Status{};
  // A cancel with nothing running: the paused update's staged work is thrown away, with `busy`
  // held so that no operation starts on the folder meanwhile.
  PageDesk desk = page_outlet(app, host);
  const std::string folder = host.state->with([](LauncherState& s) { return s.settings.gameFolder; });
  Status result;
  if (folder.empty()) {
    result = fail(std::string(kChooseClientFolder));
  } else if (auto channel = resolve_client_channel(host); !channel) {
    result = fail(std::move(channel).error());
  } else {
    std::filesystem::path root(folder);
    std::filesystem::path launcher = host.launcher_folder;
    auto job =
        guarded_job([root, launcher]() -> Status { return client::discard_unfinished_client_update(root, launcher); });
    result = co_await run_blocking(std::move(job));
  }
  end_discard(*host.state, bool(result));
  if (result) emit_state(desk, host);
  co_return result;
}

}  // namespace tarnell::session
