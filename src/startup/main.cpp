#include "startup/main.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/installed_bundle.hpp"
#include "core/net.hpp"
#include "core/folders.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "release/launcher_start_check.hpp"
#include "release/seal_entry.hpp"
#include "context/launcher_context.hpp"
#include "startup/cli.hpp"
#include "startup/cli_operations.hpp"
#include "startup/cli_run.hpp"
#include "startup/main_desktop.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace tarnell::startup {
namespace {
// launcher-profile.json: only `dataDirectory` is read; other members are ignored.
struct LauncherProfile {
  json::Value data_directory;
};
}  // namespace
}  // namespace tarnell::startup

template <>
struct tarnell::json::Record<tarnell::startup::LauncherProfile> {
  static constexpr std::string_view name = "LauncherProfile";
  static constexpr bool strict = false;
  static constexpr auto members =
      std::tuple{json::member("dataDirectory", &tarnell::startup::LauncherProfile::data_directory)};
};

namespace tarnell::startup {

namespace {

void print_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::write_standard_error(line);
}

// A start that ends before the window opens: its error on standard error, and, for a player who
// started the launcher from the desktop's menu (which shows no standard error), in a small window
// too. A menu of the desktop's own toolkit (GLib's launcher) gives the process it started its own
// process id in GIO_LAUNCHED_DESKTOP_FILE_PID.
int end_start(std::string_view text) {
  print_error_line(text);
  const char* launched = std::getenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
  if (launched != nullptr && std::string_view(launched) == std::to_string(::getpid()))
    (void)platform::show_message_window(std::string(kStartFailureTitle),
                                        std::string(kStartFailureText) + "\n\n" + std::string(text));
  return kExitStartupError;
}

bool has_argument(std::span<const std::string> arguments, std::string_view value) {
  for (const auto& a : arguments)
    if (a == value) return true;
  return false;
}

// A command-line operation on a multi-threaded runtime of its own.
int run_command_line(const CommandLine& command_line, const context::Host& host) {
  Result<int> result = fail("");
  {
    Runtime runtime;
    result = runtime.block_on(run_cli(command_line, context::clone_host(host)));
  }
  if (result) return process_exit_code(*result);
  print_error_line(printable_error_text(Error(operation_error_text(result.error())), kCliErrorCap));
  return kExitOperationFailed;
}

// Ends a command-line run once its runtime is down: every task and blocking job has ended, what
// they wrote went out through the system (durable where they flushed it) and the output lines
// were written unbuffered, so the process leaves without the destructors of the context, the
// libraries' exit handlers and the join of the shared executor's threads (3 ms or so of a run).
// The sanitizer build returns normally, so that its leak check runs at the exit.
int leave_after_command_line(int code) {
#if defined(__SANITIZE_ADDRESS__)
  return code;
#else
  std::fflush(nullptr);
  std::_Exit(code);
#endif
}

// Replaces this process with the launcher that a recovery has put back in `folder`, with the same
// arguments; it waits for the instance lock of a launcher that may still be ending.
int run_restored_launcher(const std::filesystem::path& folder, std::span<const std::string> arguments) {
  platform::ProcessRequest request;
  request.program = folder / release::kLauncherProgramName;
  request.arguments.assign(arguments.begin(), arguments.end());
  request.environment = platform::current_environment();
  platform::set_environment_variable(request.environment, platform::kRestartHandoverVariable, "1");
  Status failed = platform::exec_process(request);
  return end_start(failed ? std::string("Не удалось запустить восстановленный лаунчер") : failed.error().message);
}

}  // namespace

std::string installation_info_line() {
  nlohmann::ordered_json info;
  info["linuxPackage"] = "tarnell-launcher";
  info["linuxRoot"] = "/opt/tarnell/launcher";
  info["macApp"] = "Tarnell.app";
  info["macBundleId"] = "net.tarnell.launcher";
  info["production"] = true;
  info["version"] = core::kLauncherVersion;
  return info.dump() + "\n";
}

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::filesystem::path> default_data_folder(bool demo, const EnvironmentLookup& environment) {
  std::filesystem::path base;
  // The desktop's data folder is not one the player chooses: reached through links (a home on
  // another disk, a linked ~/.local), it is taken by its real path, and the folder checks apply
  // from there down.
  auto xdg = environment("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    auto home = environment("HOME");
    if (!home || home->empty()) return fail("Нет папки профиля пользователя");
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  base = TARNELL_TRY(core::resolve_existing_prefix(base));
  return base / "Tarnell" / (demo ? "LauncherNativeDemo" : "LauncherNative");
}

Result<std::string> read_profile_data_directory(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek() != json::Token::object) {
    // Text that is no JSON at all gets the reader's error; any other document lacks the member.
    TARNELL_TRY(reader.skip_value());
    TARNELL_TRY(reader.finish());
    return fail("Нет папки профиля");
  }
  LauncherProfile profile;
  TARNELL_TRY(json::read(reader, profile));
  TARNELL_TRY(reader.finish());
  if (!profile.data_directory.is_string()) return fail("Нет папки профиля");
  return profile.data_directory.get<std::string>();
}

Result<std::filesystem::path> choose_data_folder(std::span<const std::string> arguments,
                                                 const std::filesystem::path& launcher_folder,
                                                 const EnvironmentLookup& environment) {
  if (auto data = environment("TARNELL_NATIVE_DATA")) return std::filesystem::path(*data);
  bool demo = has_argument(arguments, "--demo");
  if (launcher_folder.empty()) return fail("Нет папки лаунчера");
  if (!demo) {
    auto profile = TARNELL_TRY(core::safe_join(launcher_folder, "launcher-profile.json"));
    std::error_code ec;
    if (std::filesystem::is_regular_file(profile, ec)) {
      std::string text = TARNELL_TRY(core::read_file_limited(profile, kProfileFileCap));
      std::string folder = TARNELL_TRY(read_profile_data_directory(text));
      return core::require_absolute_folder(folder);
    }
  }
  return default_data_folder(demo, environment);
}

std::string operation_error_text(const Error& error) {
  std::string text = error.message;
  // The deepest error that carries the system's code is the system's own sentence; a wrapping
  // sentence passes the code up without the words.
  const Error* reason = nullptr;
  for (const Error* e = &error; e != nullptr; e = e->cause.get())
    if (e->os_error != 0 && !e->has_code(kFilePathCode)) reason = e;
  if (reason != nullptr && reason != &error && !text.ends_with(reason->message)) text += ": " + reason->message;
  auto path = error.file_path();
  if (path && !text.ends_with(*path)) text += ": " + *path;
  return text;
}

std::string printable_error_text(const Error& error, std::size_t cap) {
  return diagnostics::sanitize_report_text(error.message, cap);
}

int launcher_main(int argc, char** argv) {
  platform::prepare_standard_streams();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  if (arguments.empty()) arguments.emplace_back();
  std::span<const std::string> rest = std::span<const std::string>(arguments).subspan(1);

  // Hidden tool modes end the process before anything else is looked at.
  if (rest.size() == 1 && rest[0] == "installation-info") {
    platform::write_standard_output(installation_info_line());
    return kExitSuccess;
  }
  if (!rest.empty() && rest[0] == "seal-runtime") {
    // The folder is checked as the launcher checks a runtime bundle before it starts one.
    const release::SealedBundleCheck check = [](const std::filesystem::path& bundle, std::string_view key,
                                                std::string_view purpose, std::string_view executable) {
      return client::verify_sealed_bundle(bundle, key, purpose, executable, CancellationToken());
    };
    auto sealed = release::run_seal_runtime(rest.subspan(1), check);
    if (sealed) return kExitSuccess;
    // The tool's user needs to know which file of the bundle an error is about.
    print_error_line(printable_error_text(Error(sealed.error().message_with_file()), kSealErrorCap));
    return kExitOperationFailed;
  }
  if (!rest.empty() && rest[0] == "check-installed-launcher")
    return release::run_installed_launcher_check(rest.subspan(1)) ? kExitSuccess : kExitOperationFailed;

  context::ProcessInputs process{arguments, context::current_process_inputs().program_path};
  std::filesystem::path launcher_folder = process.program_path.parent_path();
  // An exchange of launcher folders that no start check confirmed (the check was killed) is
  // undone before anything else, and the restored launcher runs in this one's place.
  if (!std::getenv(std::string(platform::kUpdateTokenVariable).c_str()) && !launcher_folder.empty()) {
    if (auto restored = release::recover_unconfirmed_update(launcher_folder, core::kLauncherVersion);
        restored && *restored)
      return run_restored_launcher(launcher_folder, rest);
  }
  auto data_folder = choose_data_folder(arguments, launcher_folder, process_environment());
  if (!data_folder) {
    // A start-up error is shown as its own sentence, without its chain of causes, followed by the
    // path of the file it concerns when a file operation failed ("Файл слишком большой: /home/...").
    return end_start(data_folder.error().message_with_file());
  }

  auto command_line = parse_command_line(rest);
  if (!command_line) return end_start(command_line.error().message_with_file());

  auto host = context::load_host(*data_folder, process);
  if (!host) return end_start(host.error().message_with_file());
  if (command_line->command && !command_line->options.empty()) {
    auto applied = apply_command_line_options(*host, *command_line);
    if (!applied) return end_start(applied.error().message_with_file());
  }

  if (!command_line->command || command_line->is("gui")) {
    return run_desktop(arguments, make_desktop_host(std::move(*host)));
  }
  return leave_after_command_line(run_command_line(*command_line, *host));
}

}  // namespace tarnell::startup
