#include "startup/cli_operations.hpp"

#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "account/console_sign_in.hpp"
#include "client/installed_bundle.hpp"
#include "client/release_descriptions.hpp"
#include "client/updater_job.hpp"
#include "client/updater_launch.hpp"
#include "core/net.hpp"
#include "core/paths.hpp"
#include "platform/console.hpp"
#include "platform/system_info.hpp"
#include "release/launcher_update_channel.hpp"
#include "session/client_channel.hpp"
#include "context/launcher_channel_open.hpp"
#include "startup/cli_console.hpp"
#include "startup/cli_output.hpp"
#include "startup/cli_play.hpp"
#include "support/ascii.hpp"
#include "support/secret.hpp"

namespace tarnell::startup {

namespace {

constexpr std::uint64_t kBundleManifestCap = 67'108'864;  // 64 MiB: the installed bundle's manifest

// What every operation works from once its start has passed.
struct Operation {
  const CommandLine* command_line = nullptr;
  const context::Host* host = nullptr;
  CancellationToken token;
  core::Settings settings;                         // the run's settings, copied once
  std::filesystem::path game_folder;               // checked
  std::filesystem::path executable;                // the game executable beneath it
  std::optional<release::Localization> languages;  // the running state's game-language data

  const core::Config& config() const { return host->config; }
  bool is(std::string_view command) const { return command_line->is(command); }
  bool session_from_stdin() const { return command_line->option(kOptSessionStdin) != nullptr; }
  CliRun run() const { return CliRun{command_line, host, &settings, token}; }
};

// The master-account session of the closed channel for this operation.
Task<Result<std::string>> sign_in(const Operation& op) {
  auto site = core::make_account_api_client(op.config().accountUrl);
  if (!site) co_return fail(std::move(site).error());
  const CliRun run = op.run();
  co_return co_await sign_in_for_operation(run, *site);
}

// Wipes the session text when the operation is done with it.
struct SessionText {
  std::optional<std::string> value;
  SessionText() = default;
  SessionText(SessionText&&) = default;
  SessionText& operator=(SessionText&&) = default;
  ~SessionText() {
    if (value) wipe_secret(*value);
  }
  std::optional<std::string_view> view() const {
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }
};

client::ReleaseLoadRequest load_request(const Operation& op, const session::ClientChannel& channel) {
  client::ReleaseLoadRequest request;
  request.client_folder = op.game_folder;
  request.channel = channel.release;
  request.launcher_folder = op.host->launcher_folder;
  request.language = channel.game_language;
  request.cancel = op.token;
  return request;
}

// The installation report of `doctor`, without its launch check.
nlohmann::json installation_report(const Operation& op) {
  const core::Config& config = op.config();
  return nlohmann::json{
      {"architecture", platform::machine_architecture()},
      {"executable", op.executable.string()},
      {"game", op.settings.gameFolder},
      {"installedClient", !config.installedManifest.empty()},
      {"launched", false},
      {"platform", platform::platform_name()},
      {"runtimeConfigured", !config.runtimeManifest.empty()},
      {"updateConfigured", !config.releaseUrl.empty()},
  };
}

// The launch check of `doctor` on a release-based client: the plan must need nothing.
Task<Status> release_launch_check(const Operation& op, client::ProgressSink progress) {
  SessionText session;
  if (op.config().authenticatedDownloads) {
    if (!op.session_from_stdin()) co_return fail(std::string(kClosedChannelNeedsStdin));
    auto signed_in = co_await sign_in(op);
    if (!signed_in) co_return fail(std::move(signed_in).error());
    session.value = std::move(*signed_in);
  }
  auto channel = session::resolve_client_channel(*op.host, session.view());
  if (!channel) co_return fail(std::move(channel).error());
  client::ReleaseLoadRequest request = load_request(op, *channel);
  request.mode = client::InspectionMode::read_only;
  request.progress = std::move(progress);
  client::LaunchCheck launch{op.config().gameExecutable, op.config().launchVerification};
  auto plan = co_await client::load_client_release_for_launch(std::move(launch), std::move(request));
  if (!plan) co_return fail(std::move(plan).error());
  if (!plan->nothing_to_do()) co_return fail(std::string(kLaunchCheckFoundChanges));
  co_return Status{};
}

Task<Result<release::BundleFile>> bundle_check(const Operation& op,
                                               const std::optional<core::LaunchVerification>& verification,
                                               client::ProgressSink progress);

Task<Result<int>> doctor(const Operation& op) {
  nlohmann::json report = installation_report(op);
  const std::string* expected_text = op.command_line->option(kOptExpectLaunchFiles);
  if (expected_text == nullptr) {
    write_record(report);
    co_return 0;
  }
  // The reader has accepted the value already.
  const std::uint32_t expected = parse_expected_launch_files(*expected_text).value_or(0);
  auto slot = std::make_shared<LastProgressSlot>();
  client::ProgressSink receiver = store_last_progress(slot);
  Status checked;
  if (!op.config().installedManifest.empty()) {
    const std::optional<core::LaunchVerification> verification = op.config().launchVerification;
    auto loader = co_await bundle_check(op, verification, receiver);
    if (!loader) checked = fail(std::move(loader).error());
  } else {
    checked = co_await release_launch_check(op, receiver);
  }
  if (!checked) co_return fail(std::move(checked).error());
  auto last = slot->take();
  if (!last) co_return fail(std::string(kEmptyLaunchCheck));
  report["launchCheck"] =
      nlohmann::json{{"bytes", last->done}, {"expectedFiles", expected}, {"files", last->filesDone}};
  write_record(report);
  co_return last->filesDone == expected ? 0 : kExitFilesDiffer;
}

// The installed bundle's signed manifest beside the configuration, checked against the folder:
// with launch checks the limited check before a start, without them the whole bundle. The
// checked entries must hold the game executable, whose entry is the result.
Task<Result<release::BundleFile>> bundle_check(const Operation& op,
                                               const std::optional<core::LaunchVerification>& verification,
                                               client::ProgressSink progress) {
  auto manifest_path = core::safe_join(op.host->config_folder, op.config().installedManifest);
  if (!manifest_path) co_return fail(std::move(manifest_path).error());
  const std::string& executable = op.config().gameExecutable;
  auto check = [&]() {
    return client::verify_installed_bundle(op.game_folder, *manifest_path, op.host->release_key,
                                           kInstalledClientPurpose, executable, verification, progress, op.token);
  };
  auto manifest = co_await run_blocking(check);
  if (!manifest) co_return fail(std::move(manifest).error());
  for (const auto& file : manifest->files)
    if (file.path == executable &&
        client::is_checked_bundle_file(verification, executable, manifest->protectedPackets, file))
      co_return file;
  co_return fail(std::string(kNoLoader));
}

// What the game start of `play` takes from the check besides the client's own record.
CheckedClient checked_client(const Operation& op) {
  CheckedClient client;
  client.game_folder = op.game_folder;
  client.executable = op.executable;
  client.languages = op.languages;
  return client;
}

// `verify` of an installed bundle: the whole bundle against its signed manifest; `play`: the
// limited launch check, then the start with the manifest file as read before the check.
Task<Result<int>> bundle_client(const Operation& op, SessionText session) {
  if (op.is("update")) co_return fail(std::string(kBundleIsNotUpdated));
  const bool play = op.is("play");
  std::string manifest_text;
  if (play) {
    auto manifest_path = core::safe_join(op.host->config_folder, op.config().installedManifest);
    if (!manifest_path) co_return fail(std::move(manifest_path).error());
    auto read = core::read_file_limited(*manifest_path, kBundleManifestCap);
    if (!read) co_return fail(std::move(read).error());
    manifest_text = std::move(*read);
  }
  std::optional<core::LaunchVerification> verification;
  if (play) verification = op.config().launchVerification;
  auto loader = co_await bundle_check(op, verification, {});
  if (!loader) co_return fail(std::move(loader).error());
  if (!play) {
    write_record(success_record());
    co_return 0;
  }
  CheckedClient client = checked_client(op);
  client.loader_digest = loader->sha256;
  client.signed_document = std::move(manifest_text);
  client.bundle = true;
  const CliRun run = op.run();
  co_return co_await play_checked_client(run, std::move(client), std::move(session.value));
}

// The release's entry of the game executable (ASCII case aside), if it lists one.
const release::File* release_loader(const release::Manifest& manifest, std::string_view executable) {
  for (const auto& file : manifest.files)
    if (ascii_iequals(file.path, executable)) return &file;
  return nullptr;
}

// The start of a release-based client: the release's manifest text, its loader's digest, its
// game-language data (in place of the running state's) and the digest of the game's own check.
CheckedClient release_start(const Operation& op, const client::UpdatePlan& plan) {
  CheckedClient start = checked_client(op);
  const release::Manifest& manifest = plan.release.manifest;
  start.signed_document = plan.release.manifest_text;
  start.integrity_digest = plan.required_integrity_digest;
  if (manifest.localization) start.languages = manifest.localization;
  if (const release::File* loader = release_loader(manifest, op.config().gameExecutable))
    start.loader_digest = loader->sha256;
  return start;
}

// `verify`, `update` and `play` of a client installed and updated from signed releases.
Task<Result<int>> release_client(const Operation& op, SessionText session) {
  auto channel = session::resolve_client_channel(*op.host, session.view());
  if (!channel) co_return fail(std::move(channel).error());
  const bool verify = op.is("verify");
  const bool play = op.is("play");
  client::ReleaseLoadRequest request = load_request(op, *channel);
  request.progress = print_progress_line;
  Result<client::UpdatePlan> plan = fail(std::string());
  if (play) {
    // The launch check before a start: what it finds to change is updated first.
    request.offline_start_allowed = op.config().offlineLaunchEnabled;
    client::LaunchCheck launch{op.config().gameExecutable, op.config().launchVerification};
    plan = co_await client::load_client_release_for_launch(std::move(launch), std::move(request));
  } else {
    // verify hashes the whole client; update looks at every file too, but takes an unchanged
    // one on the index's word, so that it repairs whatever verify finds.
    request.full_verification = verify;
    request.every_file = !verify;
    request.mode = verify ? client::InspectionMode::read_only : client::InspectionMode::writing;
    plan = co_await client::load_release_descriptions(std::move(request));
  }
  if (!plan) co_return fail(std::move(plan).error());
  // The release's signed loader is its game executable.
  if (!ascii_iequals(plan->release.manifest.gameExecutable, op.config().gameExecutable))
    co_return fail(std::string(kNoSignedLoader));
  // The update consumes the plan; the start takes what it needs of it first.
  CheckedClient start;
  if (play) start = release_start(op, *plan);
  if (!plan->nothing_to_do()) {
    if (verify) {
      write_record(check_result_record(plan->files_to_fetch.size(), plan->removals.size(), plan->download_bytes));
      co_return kExitFilesDiffer;
    }
    client::UpdateChannel update;
    update.http = channel->release.fetch;
    update.sources = channel->release.sources;
    update.rate = channel->speed_limit;
    update.parallel = channel->parallelism;
    update.launcher_folder = op.host->launcher_folder;
    auto updated =
        co_await client::run_client_update(std::move(*plan), print_progress_line, std::move(update), op.token);
    if (!updated) co_return fail(std::move(updated).error());
  }
  if (!play) {
    write_record(success_record());
    co_return 0;
  }
  const CliRun run = op.run();
  co_return co_await play_checked_client(run, std::move(start), std::move(session.value));
}

// A launcher that its channel requires to be updated first starts no game. The handle is taken
// out of the shared slot again: the run's runtime ends before the context, and nothing that
// works on the runtime may outlive it.
Task<Status> require_current_launcher_for_play(const context::Host& host, CancellationToken token) {
  auto channel = context::open_launcher_update_channel(host);
  host.services->launcher_update_channel_slot.with(
      [](std::shared_ptr<release::LauncherUpdateChannel>& slot) { slot.reset(); });
  if (!channel) co_return fail(std::move(channel).error());
  if (!*channel) co_return Status{};
  co_return co_await release::require_current_launcher(**channel, token, host.config.offlineLaunchEnabled);
}

}  // namespace

Result<std::filesystem::path> operation_game_folder(const std::string& folder_text, bool update) {
  auto folder = TARNELL_TRY(core::require_absolute_folder(folder_text));
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  const bool absent = status.type() == std::filesystem::file_type::not_found;
  if (ec && !absent) return fail(core::with_file_path(Error::from_os(ec.value()), folder));
  if (status.type() == std::filesystem::file_type::directory || (absent && update)) return folder;
  return fail(std::string(kGiveGameDir));
}

Task<Result<int>> cli_main(const CommandLine& command_line, context::Host host, CancellationToken token) {
  if (command_line.is("help")) {
    platform::write_standard_output(usage_text());
    co_return 0;
  }
  Operation op;
  op.command_line = &command_line;
  op.host = &host;
  op.token = token;
  op.settings = host.state->with([](const context::LauncherState& state) { return state.settings; });

  if (op.is("play")) {
    auto gate = co_await require_current_launcher_for_play(host, token);
    if (!gate) co_return fail(std::move(gate).error());
  }
  if (op.is("create-account")) {
    const CliRun run = op.run();
    co_return co_await create_account_operation(run);
  }

  auto folder = operation_game_folder(op.settings.gameFolder, op.is("update"));
  if (!folder) co_return fail(std::move(folder).error());
  op.game_folder = std::move(*folder);
  auto executable = core::safe_join(op.game_folder, host.config.gameExecutable);
  if (!executable) co_return fail(std::move(executable).error());
  op.executable = std::move(*executable);

  if (op.is("doctor")) co_return co_await doctor(op);

  SessionText session;
  if (host.config.authenticatedDownloads) {
    auto signed_in = co_await sign_in(op);
    if (!signed_in) co_return fail(std::move(signed_in).error());
    session.value = std::move(*signed_in);
  } else if (op.session_from_stdin() && !op.is("play")) {
    // `play` reads the session for the master account's start instead.
    co_return fail(std::string(kNoSessionOnOpenChannel));
  }

  op.languages = host.state->with([](const context::LauncherState& state) { return state.game_language_table; });
  if (!host.config.installedManifest.empty()) co_return co_await bundle_client(op, std::move(session));
  co_return co_await release_client(op, std::move(session));
}

}  // namespace tarnell::startup
