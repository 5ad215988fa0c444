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
#include "session/client_channel.hpp"
#include "startup/cli_console.hpp"
#include "startup/cli_output.hpp"
#include "support/ascii.hpp"
#include "support/secret.hpp"

namespace tarnell::startup {

namespace {

// An operation whose services this build does not have yet refuses plainly, never pretending
// success.
Task<Result<int>> unavailable(const std::string& command) {
  co_return fail("Операция " + command + " в этой сборке лаунчера недоступна");
}

// What every operation works from once its start has passed.
struct Operation {
  const CommandLine* command_line = nullptr;
  const session::Host* host = nullptr;
  CancellationToken token;
  core::Settings settings;            // the run's settings, copied once
  std::filesystem::path game_folder;  // checked
  std::filesystem::path executable;   // the game executable beneath it

  const core::Config& config() const { return host->config; }
  bool is(std::string_view command) const { return command_line->is(command); }
  bool session_from_stdin() const { return command_line->option(kOptSessionStdin) != nullptr; }
};

// The master-account session of the closed channel for this operation.
Task<Result<std::string>> sign_in(const Operation& op) {
  auto site = core::make_account_api_client(op.config().accountUrl);
  if (!site) co_return fail(std::move(site).error());
  account::ConsoleSignIn options;
  options.session_from_stdin = op.session_from_stdin();
  options.language = op.settings.language;
  options.read_console = [](std::string_view prompt) { return console_io(prompt); };
  options.open_browser = [](std::string_view url) { return open_in_browser(url); };
  options.write_output = [](std::string_view text) { platform::write_standard_output(text); };
  auto signed_in = co_await account::browser_sign_in_cli(options, *site, op.token);
  if (!signed_in) co_return fail(std::move(signed_in).error());
  co_return std::exchange(signed_in->session, std::string());
}

// Wipes the session text when the operation is done with it.
struct SessionText {
  std::optional<std::string> value;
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

Task<Status> bundle_check(const Operation& op, const std::optional<core::LaunchVerification>& verification,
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
    checked = co_await bundle_check(op, verification, receiver);
  } else {
    checked = co_await release_launch_check(op, receiver);
  }
  if (!checked) co_return fail(std::move(checked).error());
  auto last = slot->take();
  if (!last) co_return fail(std::string(kEmptyLaunchCheck));
  report["launchCheck"] = nlohmann::json{{"bytes", last->done}, {"expectedFiles", expected}, {"files", last->filesDone}};
  write_record(report);
  co_return last->filesDone == expected ? 0 : kExitFilesDiffer;
}

// The installed bundle's signed manifest beside the configuration, checked against the folder:
// with launch checks the limited check before a start, without them the whole bundle. The
// checked entries must hold the game executable.
Task<Status> bundle_check(const Operation& op, const std::optional<core::LaunchVerification>& verification,
                          client::ProgressSink progress) {
  auto manifest_path = core::safe_join(op.host->config_folder, op.config().installedManifest);
  if (!manifest_path) co_return fail(std::move(manifest_path).error());
  const std::string& executable = op.config().gameExecutable;
  auto check = [&]() {
    return client::verify_installed_bundle(op.game_folder, *manifest_path, op.host->release_key, kInstalledClientPurpose,
                                           executable, verification, progress, op.token);
  };
  auto manifest = co_await run_blocking(check);
  if (!manifest) co_return fail(std::move(manifest).error());
  bool loader = false;
  for (const auto& file : manifest->files)
    if (file.path == executable && client::is_checked_bundle_file(verification, executable, manifest->protectedPackets, file))
      loader = true;
  if (!loader) co_return fail(std::string(kNoLoader));
  co_return Status{};
}

// `verify` of an installed bundle: the whole bundle against its signed manifest.
Task<Result<int>> bundle_client(const Operation& op) {
  if (op.is("update")) co_return fail(std::string(kBundleIsNotUpdated));
  auto checked = co_await bundle_check(op, std::nullopt, {});
  if (!checked) co_return fail(std::move(checked).error());
  write_record(success_record());
  co_return 0;
}

// `verify` and `update` of a client installed and updated from signed releases.
Task<Result<int>> release_client(const Operation& op, std::optional<std::string_view> session) {
  auto channel = session::resolve_client_channel(*op.host, session);
  if (!channel) co_return fail(std::move(channel).error());
  const bool verify = op.is("verify");
  client::ReleaseLoadRequest request = load_request(op, *channel);
  // verify hashes the whole client; update looks at every file too, but takes an unchanged one
  // on the index's word, so that it repairs whatever verify finds.
  request.full_verification = verify;
  request.every_file = !verify;
  request.mode = verify ? client::InspectionMode::read_only : client::InspectionMode::writing;
  request.progress = print_progress_line;
  auto plan = co_await client::load_release_descriptions(std::move(request));
  if (!plan) co_return fail(std::move(plan).error());
  // The release's signed loader is its game executable.
  if (!ascii_iequals(plan->release.manifest.gameExecutable, op.config().gameExecutable))
    co_return fail(std::string(kNoSignedLoader));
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
    auto updated = co_await client::run_client_update(std::move(*plan), print_progress_line, std::move(update), op.token);
    if (!updated) co_return fail(std::move(updated).error());
  }
  write_record(success_record());
  co_return 0;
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

Task<Result<int>> cli_main(const CommandLine& command_line, session::Host host, CancellationToken token) {
  if (command_line.is("help")) {
    platform::write_standard_output(usage_text());
    co_return 0;
  }
  const std::string command = command_line.command.value_or("");
  if (command != "doctor" && command != "verify" && command != "update") co_return co_await unavailable(command);

  Operation op;
  op.command_line = &command_line;
  op.host = &host;
  op.token = token;
  op.settings = host.state->with([](const session::LauncherState& state) { return state.settings; });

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
  } else if (op.session_from_stdin()) {
    co_return fail(std::string(kNoSessionOnOpenChannel));
  }

  if (!host.config.installedManifest.empty()) co_return co_await bundle_client(op);
  co_return co_await release_client(op, session.view());
}

}  // namespace tarnell::startup
