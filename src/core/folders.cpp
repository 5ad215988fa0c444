#include "core/folders.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/paths_walk.hpp"
#include "platform/files.hpp"
#include "support/unicode.hpp"

namespace tarnell::core {
namespace {

// The kernel's own trees: device nodes, processes and kernel objects are no place for a game.
bool names_system_tree(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    return part == "dev" || part == "proc" || part == "sys";
  }
  return false;
}

}  // namespace

std::filesystem::path default_game_folder() {
  const char* home = std::getenv("HOME");
  std::filesystem::path folder = home != nullptr ? home : "";
  if (folder.empty()) return std::filesystem::path(std::string(kDefaultGameFolderRelative));
  // operator/ puts no second separator after a home folder that already ends in one.
  return folder / std::string(kDefaultGameFolderRelative);
}

Status validate_user_folder(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (!text.starts_with('/')) return fail("Требуется абсолютный путь");

  // Two leading separators (in either direction) name a network share on other systems and are
  // kept out here too.
  std::string slashed = to_valid_utf8(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.starts_with("//") || names_system_tree(text)) return fail("Выберите папку на локальном диске");

  for (const auto& part : folder)
    if (part == "..") return fail("Недопустимый путь");

  // From the folder itself up to the root; absent or unreadable entries are passed over.
  for (const auto& entry : path_and_ancestors(folder)) {
    auto info = platform::stat_entry(entry);
    if (info && *info && (*info)->type == platform::FileType::symlink) return fail("Папка не должна содержать ссылки");
  }

  // A share mounted from the network is not a local disk either. A folder whose file system
  // cannot be asked (nothing of the path exists, or no access) is left to the callers.
  auto remote = platform::on_network_file_system(folder);
  if (remote && *remote) return fail("Выберите папку на локальном диске");
  return {};
}

Result<std::filesystem::path> resolve_existing_prefix(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> rest;
  fs::path current = folder;
  while (true) {
    std::error_code ec;
    if (fs::is_directory(current, ec)) break;
    if (!current.has_relative_path()) return fail("Нет доступного диска для профиля лаунчера");
    rest.push_back(current.filename());
    current = current.parent_path();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(current, ec);
  if (ec) return fail_os(ec.value());
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved /= *it;
  return resolved;
}

}  // namespace tarnell::core
