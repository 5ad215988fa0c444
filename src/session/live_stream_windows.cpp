// The search for streamable game windows over the desktop's top-level windows and /proc.

#include "session/live_stream_windows.hpp"

#include <algorithm>
#include <system_error>

namespace tarnell::session {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_game_class(std::string_view name) {
  return name.size() >= kGameWindowClassSuffix.size() && name.ends_with(kGameWindowClassSuffix);
}

std::string target_text(const std::filesystem::path& program) {
  if (program.empty()) return {};
  std::error_code ec;
  auto absolute = std::filesystem::absolute(program, ec);
  return (ec ? program : absolute).lexically_normal().string();
}

}  // namespace

std::filesystem::path resolve_game_binary_path(const std::filesystem::path& path) {
  if (!equal_ascii_case(path.filename().string(), "l2.exe") || !path.has_parent_path()) return path;
  const auto upper = path.parent_path() / "L2.bin";
  std::error_code ec;
  if (std::filesystem::exists(upper, ec)) return upper;
  const auto lower = path.parent_path() / "l2.bin";
  if (std::filesystem::exists(lower, ec)) return lower;
  return upper;
}

std::vector<GameWindow> match_game_windows(const std::vector<platform::DesktopWindow>& desktop,
                                           const std::filesystem::path& game_program,
                                           const std::map<std::string, std::uint32_t>& running_games,
                                           const std::map<std::uint32_t, std::string>& stream_tokens) {
  const std::string target = target_text(game_program);
  std::vector<GameWindow> found;
  for (const auto& window : desktop) {
    if (window.owned || window.pid == 0) continue;
    if (!is_game_class(window.class_name) && !is_game_class(window.instance_name)) continue;
    if (std::any_of(found.begin(), found.end(), [&](const GameWindow& w) { return w.pid == window.pid; })) continue;
    const auto image = platform::process_image_path(window.pid);
    if (!image || target.empty() || !equal_ascii_case(image->string(), target)) continue;
    GameWindow entry;
    entry.pid = window.pid;
    entry.title = window.title.empty() ? std::string(kDefaultGameWindowTitle) : window.title;
    entry.parent_pid = platform::parent_process_id(window.pid);
    for (const auto& [label, pid] : running_games) {
      if (pid == 0 || (pid != entry.parent_pid && pid != entry.pid)) continue;
      if (!label.starts_with('#')) entry.account = label;
      break;
    }
    if (!stream_tokens.empty()) {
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

std::vector<GameWindow> find_game_processes(const std::filesystem::path& game_program,
                                            const std::map<std::string, std::uint32_t>& running_games,
                                            const std::map<std::uint32_t, std::string>& stream_tokens) {
  return match_game_windows(platform::list_desktop_windows(), game_program, running_games, stream_tokens);
}

}  // namespace tarnell::session
