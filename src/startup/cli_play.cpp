// The game start of `play` and the game-account creation of `create-account`, both against the
// master-account site when the configuration routes through it.

#include "startup/cli_play.hpp"

#include <algorithm>
#include <utility>

#include "account/console_sign_in.hpp"
#include "account/game_start.hpp"
#include "account/launch_listener.hpp"
#include "account/launch_ticket.hpp"
#include "account/runtime_prefix.hpp"
#include "client/installed_bundle.hpp"
#include "client/launch_release.hpp"
#include "core/net.hpp"
#include "core/paths.hpp"
#include "platform/console.hpp"
#include "context/launcher_errors.hpp"
#include "startup/cli_console.hpp"
#include "startup/cli_output.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"

namespace tarnell::startup {

namespace {

// The master-account start: personal routing through a configured account site.
bool routes_through_master_account(const core::Config& config) {
  return config.personalRouting && !config.standalone && !config.accountUrl.empty();
}

// The Windows runtime of the start: --wine, else the configured one beside the launcher. None
// when neither names a runtime. A configured runtime bundle is checked whole first. The prefix is
// the one --prefix names, else the launcher's own, made on first need (the progress line of
// phase "runtime" says so).
Result<std::optional<account::WindowsRuntime>> game_runtime(const CliRun& run) {
  std::optional<account::WindowsRuntime> runtime;
  if (const std::string* wine = run.command_line->option(kOptWine)) {
    runtime.emplace().executable = *wine;
  } else if (!run.host->config.wineExecutable.empty()) {
    runtime.emplace().executable =
        TARNELL_TRY(core::safe_join(run.host->launcher_folder, run.host->config.wineExecutable));
  }
  if (!runtime) return runtime;
  if (!run.host->config.runtimeManifest.empty()) {
    auto manifest =
        TARNELL_TRY(client::verify_runtime_bundle(run.host->launcher_folder, run.host->config.runtimeManifest,
                                                  runtime->executable, run.host->release_key, run.token));
    runtime->builtin_modules = client::runtime_builtin_modules(manifest);
  }
  if (const std::string* prefix = run.command_line->option(kOptPrefix)) {
    runtime->prefix = *prefix;
    return runtime;
  }
  runtime->prefix = account::launcher_prefix_folder(run.host->data_folder);
  runtime->own_prefix = true;
  auto preparing = [] {
    client::TransferProgress record;
    record.phase = "runtime";
    print_progress_line(record);
  };
  TARNELL_TRY(account::prepare_launcher_prefix(*runtime, *runtime->prefix, preparing));
  return runtime;
}

// The game process command without its launch channel.
Result<account::GameCommand> game_command(const CliRun& run, const CheckedClient& client) {
  account::GameCommand command;
  command.program = client.executable;
  command.working_folder = client.executable.parent_path();
  command.environment.push_back({std::string(account::kIntegrityVariable), client.integrity_digest});
  if (client.languages) {
    const auto language = release::language_bit(*client.languages, core::effective_game_language(*run.settings));
    command.arguments =
        account::game_language_arguments(run.host->config.gameLanguageArguments, language.code, language.bit);
  }
  command.runtime = TARNELL_TRY(game_runtime(run));
  // The session read from standard input is a secret: the game could read it again there.
  command.empty_standard_input = run.command_line->option(kOptSessionStdin) != nullptr;
  return command;
}

// What the player is told, as the window tells it, when the site refused a launch ticket of
// the game: a refused session asks for a new sign-in, any other refusal says that the start
// was not confirmed. Nothing when every ticket asked for was handed over.
std::optional<std::string> launch_refusal_text(const account::LaunchListener& listener) {
  std::optional<std::string> failure = account::launch_failure_text(listener);
  if (failure && account::launch_session_refused(listener))
    return std::string(context::launcher_error_text(context::LauncherErrorCode::SessionExpired));
  return failure;
}

// Wipes a session or password when the step is done with it.
struct WipedText {
  std::string value;
  ~WipedText() { wipe_secret(value); }
};

}  // namespace

Task<Result<std::string>> sign_in_for_operation(const CliRun& run, const core::AccountApi& site) {
  account::ConsoleSignIn options;
  options.session_from_stdin = run.command_line->option(kOptSessionStdin) != nullptr;
  options.language = run.settings->language;
  options.read_console = [](std::string_view prompt) { return console_io(prompt); };
  options.open_browser = [](std::string_view url) { return open_in_browser(url); };
  options.write_output = [](std::string_view text) { platform::write_standard_output(text); };
  auto signed_in = co_await account::browser_sign_in_cli(options, site, run.token);
  if (!signed_in) co_return fail(std::move(signed_in).error());
  co_return std::exchange(signed_in->session, std::string());
}

Result<std::string> choose_game_account(const account::GameAccounts& listed, std::string_view requested) {
  std::string login;
  if (!requested.empty())
    login = requested;
  else if (listed.last_account)
    login = *listed.last_account;
  else if (listed.accounts.size() == 1)
    login = listed.accounts.front();
  if (login.empty() || std::ranges::find(listed.accounts, login) == listed.accounts.end())
    return fail(std::string(kNoUsableGameAccount));
  return login;
}

Task<Result<int>> play_checked_client(const CliRun& run, CheckedClient client, std::optional<std::string> session) {
  const core::Config& config = run.host->config;
  WipedText session_text{session ? std::exchange(*session, std::string()) : std::string()};
  std::optional<account::LaunchListener> listener;
  if (routes_through_master_account(config)) {
    auto site = core::make_account_api_client(config.accountUrl);
    if (!site) co_return fail(std::move(site).error());
    if (!session) {
      auto signed_in = co_await sign_in_for_operation(run, *site);
      if (!signed_in) co_return fail(std::move(signed_in).error());
      session_text.value = std::move(*signed_in);
    }
    auto listed =
        co_await account::fetch_game_accounts(*site, run.token, session_text.value, config.routingServer, std::nullopt);
    if (!listed) co_return fail(std::move(listed).error());
    auto login = choose_game_account(*listed, run.settings->gameAccount);
    if (!login) co_return fail(std::move(login).error());
    // The request takes a copy of the session of its own and wipes it.
    auto authorization = account::build_launch_request(config.accountUrl, session_text.value);
    if (!authorization) co_return fail(std::move(authorization).error());
    const std::uint16_t server = config.routingServer;
    auto opened = co_await account::start_launch_listener(std::move(*login), std::move(*authorization), server);
    if (!opened) co_return fail(std::move(opened).error());
    listener = std::move(*opened);
  }
  wipe_secret(session_text.value);

  auto command = game_command(run, client);
  if (!command) co_return fail(std::move(command).error());
  if (listener) account::set_launch_channel_env(*listener, *command);

  core::ClientLaunchServices services = client::client_launch_services();
  const std::string key = run.host->release_key;
  services.open_release = [key](std::string_view document, bool bundle) {
    return client::open_launch_release(document, bundle, key);
  };
  auto started = account::start_game_process(std::move(*command), client.loader_digest, client.game_folder,
                                             std::move(client.signed_document), client.bundle, services);
  Result<std::uint32_t> code = fail(std::string());
  // The held launch files and the update lock stay with `started` until the game has ended.
  if (started) code = co_await account::wait_game_exit(std::move(started->child), started->exit_status_file);
  // The listener is closed, and its task has ended, before the run's runtime may end.
  if (listener) {
    if (auto refusal = launch_refusal_text(*listener)) platform::write_standard_error(*refusal + "\n");
    account::LaunchListener ending = std::move(*listener);
    co_await account::await_launch_listener(std::move(ending));
  }
  if (!started) co_return fail(std::move(started).error());
  if (!code) co_return fail(std::move(code).error());
  // An exit status passes whole only up to 255 (a Windows crash status, 0xC0000005, would leave
  // as 5): a larger one fails the run with the text the game watcher reports, signed as Windows
  // statuses read.
  if (*code > 255)
    co_return fail(std::string(account::kGameExitedWithCode) + std::to_string(static_cast<std::int32_t>(*code)));
  co_return static_cast<int>(*code);
}

Task<Result<int>> create_account_operation(const CliRun& run) {
  const core::Config& config = run.host->config;
  bool allowed = config.personalRouting && !config.standalone && !config.accountUrl.empty();
  for (const auto& option : run.command_line->options)
    if (option.first != kOptConfig && option.first != kOptAccount && option.first != kOptSessionStdin) allowed = false;
  if (!allowed) co_return fail(std::string(kBadCreateAccountOptions));

  auto site = core::make_account_api_client(config.accountUrl);
  if (!site) co_return fail(std::move(site).error());
  auto signed_in = co_await sign_in_for_operation(run, *site);
  if (!signed_in) co_return fail(std::move(signed_in).error());
  WipedText session{std::move(*signed_in)};

  auto ask = [] { return read_game_password_pair(); };
  auto passwords = co_await run_blocking(ask);
  if (!passwords) co_return fail(std::move(passwords).error());
  // Wiped where they lie: a short text moved out would leave its bytes behind.
  ScopedWipe password{passwords->first};
  ScopedWipe repeated{passwords->second};

  const std::string operation = random_hex_token();
  auto created =
      co_await account::create_game_account(*site, run.token, session.value, config.routingServer,
                                            run.settings->gameAccount, password.secret, repeated.secret, operation);
  if (!created) co_return fail(std::move(created).error());
  write_record(nlohmann::json{{"created", true}, {"login", *created}});
  co_return 0;
}

}  // namespace tarnell::startup
