// Starting the game: request checks, launch guard, launch-file check, clean environment,
// process creation through the platform's spawner, and the exit wait.

#include "account/game_start.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "core/paths.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace tarnell::account {

namespace {

// Linux names are case-sensitive: a caller's "zep_stream_token" is another variable, so an
// inherited ZEP_STREAM_TOKEN beside it is still removed.
bool names_launch_variable(const GameCommand& command, std::string_view name) {
  return std::ranges::any_of(command.environment, [&](const EnvironmentChange& change) { return change.name == name; });
}

// True when `inner` lies strictly inside `outer`, compared component by component.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the folder
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

Status check_request(const std::filesystem::path& program, const std::filesystem::path& working,
                     const std::filesystem::path& client, std::string_view digest) {
  auto bad = [] { return fail(std::string(kBadLaunchRequest)); };
  if (!ascii_iequals(program.filename().native(), "l2.exe")) return bad();
  if (!program.has_parent_path() || program.parent_path() == program) return bad();
  if (program.parent_path() != working) return bad();
  if (!lies_inside(program, client)) return bad();
  if (!is_lower_hex(digest, 64)) return bad();
  return {};
}

}  // namespace

Result<std::filesystem::path> require_local_disk_path(const std::filesystem::path& path) {
  TARNELL_TRY(core::require_absolute_folder(path));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail_os(ec.value());
  // Linux has no drive letters: the stand-in for "a local drive" is a file system that is not a
  // network or user-space one.
  if (TARNELL_TRY(platform::on_network_file_system(absolute))) return fail(std::string(kNeedLocalDisk));
  return absolute;
}

std::optional<std::string> find_crash_context_env(const GameCommand& command) {
  for (const auto& change : command.environment)
    if (change.name == kCrashContextVariable && change.value && is_valid_utf8(*change.value)) return change.value;
  return std::nullopt;
}

void clear_launch_env(GameCommand& command) {
  std::vector<EnvironmentChange> removals;
  // The game's Windows runtime reads environment names without regard to case: an inherited
  // "zep_launch_token" would reach the game as its launch token. Every inherited spelling of a
  // launch or loader variable other than the exact one goes.
  for (const std::string& entry : platform::current_environment()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    auto other_spelling = [&](std::string_view known) { return known != name && ascii_iequals(known, name); };
    if (std::ranges::any_of(kLaunchVariables, other_spelling) || std::ranges::any_of(kLoaderVariables, other_spelling))
      removals.push_back({std::string(name), std::nullopt});
  }
  for (auto name : kLoaderVariables) removals.push_back({std::string(name), std::nullopt});
  if (command.runtime)
    for (auto name : kRuntimeLoaderVariables) removals.push_back({std::string(name), std::nullopt});
  for (auto name : kLaunchVariables)
    if (!names_launch_variable(command, name)) removals.push_back({std::string(name), std::nullopt});
  // Appended after the caller's own changes, so that they win over a value set there too.
  for (auto& removal : removals) command.environment.push_back(std::move(removal));
}

void set_launch_channel_env(const LaunchListener& listener, GameCommand& command) {
  std::erase_if(command.environment, [](const EnvironmentChange& change) {
    return change.name == kLaunchPortVariable || change.name == kLaunchTokenVariable;
  });
  command.environment.push_back({std::string(kLaunchPortVariable), std::to_string(listener.port)});
  command.environment.push_back({std::string(kLaunchTokenVariable), listener.token});
}

namespace {
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}
}  // namespace

std::vector<std::string> game_language_arguments(const std::vector<std::string>& templates, std::string_view code,
                                                 std::uint8_t number) {
  std::vector<std::string> arguments;
  arguments.reserve(templates.size());
  for (std::string argument : templates) {
    replace_every(argument, "{languageId}", std::to_string(number));
    replace_every(argument, "{language}", code);
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::vector<std::string> game_environment(const GameCommand& command) {
  auto environment = platform::current_environment();
  for (const auto& change : command.environment) {
    if (change.value)
      platform::set_environment_variable(environment, change.name, *change.value);
    else
      platform::remove_environment_variable(environment, change.name);
  }
  return environment;
}

Result<StartedGame> start_game_process(GameCommand command, std::string required_digest,
                                       std::filesystem::path client_folder, std::string signed_document, bool bundle,
                                       const core::ClientLaunchServices& services) {
  // A game started by root would run every module of the client folder with all rights.
  if (::geteuid() == 0) return fail(std::string(kElevatedLauncher));
  auto client = TARNELL_TRY(require_local_disk_path(client_folder));
  auto program = TARNELL_TRY(require_local_disk_path(command.program));
  if (!command.working_folder) return fail(std::string(kNoWorkingFolder));
  auto working = TARNELL_TRY(require_local_disk_path(*command.working_folder));
  TARNELL_TRY(check_request(program, working, client, required_digest));

  StartedGame started;
  started.launch_guard = TARNELL_TRY(services.take_guard(client));
  auto release = TARNELL_TRY(services.open_release(signed_document, bundle));
  started.held_files = TARNELL_TRY(verify_launch_files(client, program, required_digest, release));
  if (auto context = find_crash_context_env(command); context && services.make_crash_context)
    (void)services.make_crash_context(started.launch_guard, *context);  // a report folder is no reason to stop
  clear_launch_env(command);

  platform::ProcessRequest to_spawn;
  to_spawn.environment = game_environment(command);
  to_spawn.working_folder = working;
  if (command.empty_standard_input) to_spawn.stdin_mode = platform::StreamMode::null;
  if (command.runtime) {
    to_spawn.program = command.runtime->executable;
    to_spawn.arguments.push_back(program.native());
    TARNELL_TRY(apply_runtime_environment(to_spawn.environment, *command.runtime, {program, working}));
    TARNELL_TRY(check_prefix_server(*command.runtime));
    if (command.runtime->own_prefix && command.runtime->prefix) {
      auto status_file = TARNELL_TRY(new_exit_status_file(*command.runtime->prefix));
      platform::set_environment_variable(to_spawn.environment, kExitStatusVariable, status_file.windows_path);
      started.exit_status_file = std::move(status_file.path);
    }
  } else {
    to_spawn.program = program;
  }
  to_spawn.arguments.insert(to_spawn.arguments.end(), command.arguments.begin(), command.arguments.end());
  started.child = TARNELL_TRY(platform::spawn_process(to_spawn));
  // The files were held open since the check; one changed in between means the game may have
  // loaded something else.
  if (auto unchanged = started.held_files.recheck(); !unchanged) {
    (void)started.child.send_signal(SIGKILL);
    (void)started.child.wait();
    return fail(std::move(unchanged).error());
  }
  return started;
}

Task<Result<std::uint32_t>> wait_game_exit(platform::ChildProcess child,
                                           std::optional<std::filesystem::path> exit_status_file) {
  platform::ChildProcess owned = std::move(child);
  auto status = co_await run_blocking([&owned]() -> Result<platform::ExitStatus> {
    owned.stdin_pipe().close();
    return owned.wait();
  });
  if (!status) co_return fail(std::move(status).error());
  if (status->signal != 0) co_return static_cast<std::uint32_t>(128 + status->signal);
  const auto code = static_cast<std::uint32_t>(status->code & 0xFF);
  if (!exit_status_file) co_return code;
  co_return co_await run_blocking([&] { return whole_exit_status(*exit_status_file, code); });
}

}  // namespace tarnell::account
