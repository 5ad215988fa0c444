#pragma once
// The launcher's command line: the reader with its exact errors, the usage text, and opening an
// address in the desktop's browser.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/error.hpp"

namespace tarnell::context {
struct Host;
}

namespace tarnell::startup {

inline constexpr std::string_view kOptConfig = "--config";
inline constexpr std::string_view kOptGameDir = "--game-dir";
inline constexpr std::string_view kOptLanguage = "--language";
inline constexpr std::string_view kOptAccount = "--account";
inline constexpr std::string_view kOptSessionStdin = "--session-stdin";
inline constexpr std::string_view kOptExpectLaunchFiles = "--expect-launch-files";
inline constexpr std::string_view kOptWine = "--wine";
inline constexpr std::string_view kOptPrefix = "--prefix";

// What the reader made of the command line.
struct CommandLine {
  // None: the desktop application. Else "gui", "help", "doctor", "verify", "update", "play" or
  // "create-account".
  std::optional<std::string> command;
  // Option name to value; every name is one of the eight option names and occurs once.
  std::unordered_map<std::string, std::string> options;

  bool is(std::string_view name) const { return command && *command == name; }
  const std::string* option(std::string_view name) const {
    auto it = options.find(std::string(name));
    return it == options.end() ? nullptr : &it->second;
  }
};

// Reads the arguments after the program path. Errors carry the fixed texts of the reader.
Result<CommandLine> parse_command_line(std::span<const std::string> arguments);

// The `--expect-launch-files` value as a number (decimal digits, an optional leading "+", 1 to
// 4,294,967,295), none otherwise.
std::optional<std::uint32_t> parse_expected_launch_files(std::string_view value);

// The nine lines that `help` writes to standard output.
std::string_view usage_text();

// Option value checks of the option application, without touching the context.
Status check_language_option(std::string_view value);
Status check_account_option(std::string_view value);

// `--wine` names the Windows runtime program of the bundle: an absolute path without ".." or
// links inside the launcher's own folder. `--prefix` names the runtime's prefix folder: an
// absolute folder without ".." or links. Checked in that order; both are optional.
Status check_runtime_options(const CommandLine& command_line, const std::filesystem::path& launcher_folder);

// Applies the options of a command (gui included) to the loaded context, in the order
// --game-dir, --language, --account, then --wine and --prefix. Only the run's in-memory settings
// change; the settings file is never written here.
Status apply_command_line_options(context::Host& host, const CommandLine& command_line);

// Opens the address with the desktop's default handler (xdg-open, the address as its one
// argument; never a shell). Waits for the opener and returns its failure.
Status open_in_browser(std::string_view url);

}  // namespace tarnell::startup
