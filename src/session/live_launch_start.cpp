// The last stage of a game start from the page: the command and its launch variables, the crash
// watch of the start, the language arguments, the launch listener and the process itself.

#include <string>
#include <utility>

#include "account/launch_ticket.hpp"
#include "account/runtime_prefix.hpp"
#include "client/installed_bundle.hpp"
#include "client/launch_release.hpp"
#include "core/paths.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "session/client_channel.hpp"
#include "session/context.hpp"
#include "session/live_launch.hpp"
#include "session/live_reports.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

// A fresh run correlation for this start's reports, when reports are on at all.
Task<void> renew_report_correlation(const Host& host) {
  auto held = co_await host.services->report_client_lock.lock();
  auto target = error_report_target(host);
  if (target && *target != nullptr) host.services->run_correlation.set(random_hex_token());
}

// The crash-context folder of this start, or none: no report sender, or a failed registration.
Task<std::optional<std::string>> register_crash_watch(const Host& host, const std::filesystem::path& executable) {
  auto held = co_await host.services->report_client_lock.lock();
  auto target = error_report_target(host);
  if (!target || *target == nullptr) co_return std::nullopt;
  auto registered = diagnostics::register_game_launch((*target)->crash_watch, executable, build_report_context(host));
  if (!registered) co_return std::nullopt;
  co_return std::move(*registered);
}

// The Windows runtime configured beside the launcher, if any.
Result<std::optional<account::WindowsRuntime>> configured_runtime(const Host& host) {
  if (host.config.wineExecutable.empty()) return std::optional<account::WindowsRuntime>();
  account::WindowsRuntime runtime;
  runtime.executable = TARNELL_TRY(core::safe_join(host.launcher_folder, host.config.wineExecutable));
  return std::optional<account::WindowsRuntime>(std::move(runtime));
}

// The runtime made ready for a start: a configured bundle checked whole (its refusal is the
// launcher's own damage, which reinstalling repairs), its modules' load order, and the
// launcher's own prefix, made on first need while the page shows that the runtime is prepared.
Task<Status> ready_runtime(const Host& host, account::WindowsRuntime& runtime, const ProgressCallback& progress) {
  if (!host.config.runtimeManifest.empty()) {
    auto job = [folder = host.launcher_folder, manifest = host.config.runtimeManifest, program = runtime.executable,
                key = host.release_key]() {
      return client::verify_runtime_bundle(folder, manifest, program, key, CancellationToken());
    };
    auto checked = co_await run_blocking(std::move(job));
    if (!checked) {
      Error damaged = launcher_error(LauncherErrorCode::RuntimeDamaged);
      damaged.cause = std::make_shared<const Error>(std::move(checked).error());
      co_return fail(std::move(damaged));
    }
    runtime.builtin_modules = client::runtime_builtin_modules(*checked);
  }
  runtime.prefix = account::launcher_prefix_folder(host.data_folder);
  runtime.own_prefix = true;
  auto preparing = [progress] {
    client::TransferProgress record;
    record.phase = std::string(kRuntimePhase);
    if (progress) progress(record);
  };
  auto job = [runtime, preparing]() { return account::prepare_launcher_prefix(runtime, *runtime.prefix, preparing); };
  co_return co_await run_blocking(std::move(job));
}

// Wipes the session copy when the start is done with it.
struct WipedSession {
  std::string value;
  ~WipedSession() { wipe_secret(value); }
};

}  // namespace

std::vector<account::EnvironmentChange> launch_environment(const std::optional<std::string>& integrity_digest,
                                                           const std::string& stream_token,
                                                           const std::optional<std::string>& crash_context) {
  std::vector<account::EnvironmentChange> out;
  for (std::string_view name :
       {account::kLaunchPortVariable, account::kLaunchTokenVariable, account::kStreamTokenVariable,
        account::kIntegrityVariable, account::kCrashContextVariable})
    out.push_back({std::string(name), std::nullopt});
  out.push_back({std::string(account::kLauncherGuiVariable), std::string("1")});
  if (integrity_digest) out.push_back({std::string(account::kIntegrityVariable), *integrity_digest});
  out.push_back({std::string(account::kStreamTokenVariable), stream_token});
  if (crash_context) out.push_back({std::string(account::kCrashContextVariable), *crash_context});
  return out;
}

Task<Result<LaunchedGame>> start_launch_process(const platform::App& app, const Host& host, StartInputs inputs) {
  (void)app;
  WipedSession session{inputs.session ? std::exchange(*inputs.session, std::string()) : std::string()};
  auto executable = core::safe_join(inputs.game_folder, host.config.gameExecutable);
  if (!executable) co_return fail(std::move(executable).error());
  co_await renew_report_correlation(host);

  account::GameCommand command;
  command.program = *executable;
  std::string stream_token = random_hex_secret();
  if (!executable->has_parent_path() || executable->parent_path() == *executable)
    co_return fail(std::string(kNoLoaderFolder));
  command.working_folder = executable->parent_path();
  std::optional<std::string> crash_context = co_await register_crash_watch(host, *executable);
  command.environment = launch_environment(inputs.integrity_digest, stream_token, crash_context);
  if (inputs.languages) {
    const auto language = release::language_bit(*inputs.languages, core::effective_game_language(inputs.settings));
    command.arguments =
        account::game_language_arguments(host.config.gameLanguageArguments, language.code, language.bit);
  }
  auto runtime = configured_runtime(host);
  if (!runtime) co_return fail(std::move(runtime).error());
  command.runtime = std::move(*runtime);
  if (command.runtime) {
    Status ready = co_await ready_runtime(host, *command.runtime, inputs.progress);
    if (!ready) co_return fail(std::move(ready).error());
  }

  std::optional<account::LaunchListener> listener;
  WipedSession watched;
  if (inputs.session) {
    // The request takes one session copy and wipes it; the game's watcher keeps the other.
    watched.value = session.value;
    auto request = account::build_launch_request(host.config.accountUrl, std::exchange(session.value, std::string()),
                                                 host.services->run_correlation.get());
    if (!request) co_return fail(std::move(request).error());
    const std::uint16_t server = host.config.routingServer;
    auto opened = co_await account::start_launch_listener(inputs.game_account, std::move(*request), server);
    if (!opened) co_return fail(std::move(opened).error());
    listener = std::move(*opened);
    account::set_launch_channel_env(*listener, command);
  }

  core::ClientLaunchServices services = client::client_launch_services();
  const std::string key = host.release_key;
  services.open_release = [key](std::string_view document, bool bundle) {
    return client::open_launch_release(document, bundle, key);
  };
  auto started = account::start_game_process(std::move(command), inputs.executable_digest, inputs.game_folder,
                                             std::move(inputs.signed_bytes), inputs.bundle, services);
  if (!started) {
    // The listener's accept loop ends before the error goes back.
    if (listener) {
      account::LaunchListener ending = std::move(*listener);
      co_await account::await_launch_listener(std::move(ending));
    }
    co_return fail(std::move(started).error());
  }
  LaunchedGame game{std::move(*started), std::move(listener), std::move(stream_token),
                    std::exchange(watched.value, std::string())};
  co_return game;
}

}  // namespace tarnell::session
