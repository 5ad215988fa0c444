// The search for streamable game windows over the desktop's top-level windows and /proc.

#include "session/live_stream_windows.hpp"

#include <algorithm>
#include <system_error>

#include "support/ascii.hpp"

namespace tarnell::session {
namespace {

// Picks the desktop windows whose process runs the game and joins each with its account and stream
// token by process id. The program path is normalised once per search, and each window's process
// is compared with that text. A window may belong to the started process or to a child of it, so
// both ids are tried against the maps. The program is taken as given: resolve_game_binary_path is
// not called here.
bool is_game_class(std::string_view name) {
  return name.size() >= kGameWindowClassSuffix.size() && name.ends_with(kGameWindowClassSuffix);
}

// Works on the text alone and follows no symbolic links: "/games/./l2/../L2.bin" becomes
// "/games/L2.bin". An empty path stays empty, which runs_game treats as matching nothing.
std::string target_text(const std::filesystem::path& program) {
  if (program.empty()) return {};
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  return (ec ? program : absolute).lexically_normal().string();
}

// Whether the window's process is the game: the native program itself, or the runtime's loader
// running the Windows program.
bool runs_game(const platform::DesktopWindow& window, const GameProgram& game, const std::string& target) {
  if (target.empty()) return false;
  const auto image = platform::process_image_path(window.pid);
  if (!image) return false;
  if (game.wine_loader.empty())
    return (is_game_class(window.class_name) || is_game_class(window.instance_name)) &&
           ascii_iequals(image->string(), target);
  // Wine makes hidden windows of the program's class as well (its input-method window first).
  if (!window.viewable) return false;
  const std::string name = std::filesystem::path(target).filename().string();
  if (!ascii_iequals(window.class_name, name) && !ascii_iequals(window.instance_name, name)) return false;
  if (image->lexically_normal() != target_text(game.wine_loader)) return false;
  // The image is the same loader for every Windows program, so only the command line tells which
  // program runs.
  const auto first = platform::process_first_argument(window.pid);
  if (!first) return false;
  const std::filesystem::path given(*first);
  // A relative first argument does not match as a Unix path, as it depends on the other process's
  // working directory.
  return (given.is_absolute() && ascii_iequals(given.lexically_normal().string(), target)) ||
         ascii_iequals(*first, drive_z_text(target));
}

}  // namespace

std::string drive_z_text(const std::string& unix_path) {
  std::string text = "Z:" + unix_path;
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// A bare "l2.exe" without a directory comes back unchanged. When neither sibling exists the
// "L2.bin" path is still returned, so the result need not exist.
std::filesystem::path resolve_game_binary_path(const std::filesystem::path& path) {
  if (!ascii_iequals(path.filename().string(), "l2.exe") || !path.has_parent_path()) return path;
  const auto upper = path.parent_path() / "L2.bin";
  std::error_code ec;
  if (std::filesystem::exists(upper, ec)) return upper;
  const auto lower = path.parent_path() / "l2.bin";
  if (std::filesystem::exists(lower, ec)) return lower;
  return upper;
}

std::vector<GameWindow> match_game_windows(const std::vector<platform::DesktopWindow>& desktop, const GameProgram& game,
                                           const std::map<std::string, std::uint32_t>& running_games,
                                           const std::map<std::uint32_t, std::string>& stream_tokens) {
  const std::string target = target_text(game.program);
  std::vector<GameWindow> found;
  for (const auto& window : desktop) {
    if (window.owned || window.pid == 0) continue;
    // The first matching window of a process gives the title; checking here also spares further
    // process reads for its other windows.
    if (std::any_of(found.begin(), found.end(), [&](const GameWindow& w) { return w.pid == window.pid; })) continue;
    if (!runs_game(window, game, target)) continue;
    GameWindow entry;
    entry.pid = window.pid;
    entry.title = window.title.empty() ? std::string(kDefaultGameWindowTitle) : window.title;
    entry.parent_pid = platform::parent_process_id(window.pid);
    // With label "login1" at 4100, a window of process 4120 whose parent is 4100 gets account
    // "login1". Zero ids are skipped because an unreadable parent is 0 too and would match. A
    // label starting with '#' ends the search but leaves the account empty.
    for (const auto& [label, pid] : running_games) {
      if (pid == 0 || (pid != entry.parent_pid && pid != entry.pid)) continue;
      if (!label.starts_with('#')) entry.account = label;
      break;
    }
    if (!stream_tokens.empty()) {
      // The parent's token wins over the process's own.
      for (std::uint32_t candidate : {entry.parent_pid, entry.pid}) {
        if (candidate == 0) continue;
        if (auto it = stream_tokens.find(candidate); it != stream_tokens.end()) {
          entry.stream_token = it->second;
          break;
        }
      }
    }
    found.push_back(std::move(entry));
  }
  // One window without a token and one token of an unknown process: they belong together.
  if (found.size() == 1 && !found[0].stream_token && stream_tokens.size() == 1)
    found[0].stream_token = stream_tokens.begin()->second;
  return found;
}

std::vector<GameWindow> find_game_processes(const GameProgram& game,
                                            const std::map<std::string, std::uint32_t>& running_games,
                                            const std::map<std::uint32_t, std::string>& stream_tokens) {
  return match_game_windows(platform::list_desktop_windows(), game, running_games, stream_tokens);
}

}  // namespace tarnell::session
