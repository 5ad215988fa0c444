/*
 * Builds a desktop entry for a program and places it in the user's desktop folder. The folder
 * comes from the environment and the user-dirs file, the text from the program path, and both meet
 * in the write step, which checks names and text before it touches the disk. Failures travel up as
 * a Status or Result, and nothing is kept between calls.
 */
#include "session/live_client_shortcut.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/paths.hpp"
#include "platform/autostart.hpp"

namespace tarnell::session {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool has_control_character(std::string_view text) {
  // The bytes are read as unsigned: as signed values, the bytes of non-ASCII UTF-8 letters would
  // be negative, fall below 0x20 and count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A value of user-dirs.dirs: "$HOME/Name" or "/abs/path" between double quotes, where a backslash
// escapes the next character.
std::optional<std::string> user_dir_value(std::string_view line, std::string_view key, const std::string& home) {
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  // Requiring the equals sign and quote right after the key keeps a longer key with the same
  // beginning from matching.
  if (!line.starts_with("=\"")) return std::nullopt;
  line.remove_prefix(2);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash at the very end of the line has nothing to escape and is kept as a character;
    // the value is then unclosed and gives none.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  // "$HOME" is 5 characters long, so with home "/home/u" the value "$HOME/Desk" becomes "/home/u"
  // + "/Desk". "$HOMEX/Desk" matches neither test and is dropped below as not absolute.
  if (value == "$HOME" || value.starts_with("$HOME/")) return home + value.substr(5);
  if (!value.starts_with('/')) return std::nullopt;
  return value;
}

}  // namespace

Result<std::filesystem::path> desktop_folder(std::optional<std::string> home, std::optional<std::string> config_home) {
  if (!home || !home->starts_with('/')) return fail("Не найдена домашняя папка пользователя");
  std::filesystem::path config = config_home && config_home->starts_with('/')
                                     ? std::filesystem::path(*config_home)
                                     : std::filesystem::path(*home) / ".config";
  std::ifstream file(config / "user-dirs.dirs");
  std::optional<std::string> found;
  std::string line;
  // A file that cannot be opened skips the loop and leads to the default folder. Among several
  // usable lines the last one wins; an unusable line does not erase an earlier find.
  while (file && std::getline(file, line)) {
    if (auto value = user_dir_value(line, "XDG_DESKTOP_DIR", *home)) found = std::move(value);
  }
  if (found) return std::filesystem::path(*found);
  return std::filesystem::path(*home) / "Desktop";
}

Result<std::filesystem::path> desktop_folder() {
  return desktop_folder(environment("HOME"), environment("XDG_CONFIG_HOME"));
}

Result<std::string> desktop_entry_text(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (has_control_character(text)) return fail(std::string(kUnusableShortcutPath));
  // The root "/" is its own parent and is refused, as is a path ending in a slash, which has no
  // file name.
  if (!program.is_absolute() || !program.has_parent_path() || program.parent_path() == program ||
      !program.has_filename())
    return fail(std::string(kNoProgramFolder));
  std::ostringstream out;
  // Exec is quoted as an argument first and escaped as an entry value second, because a reader
  // undoes the two layers in the opposite order. Path is no command line and gets only the value
  // escaping.
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.0\n"
      << "Name=Tarnell\n"
      << "Exec=" << platform::escape_entry_value(platform::quote_exec_argument(text)) << "\n"
      << "Path=" << platform::escape_entry_value(program.parent_path().string()) << "\n"
      << "Terminal=false\n";
  return out.str();
}

Status write_desktop_shortcut(const std::filesystem::path& shortcut, const std::filesystem::path& program) {
  if (has_control_character(shortcut.string())) return fail(std::string(kUnusableShortcutPath));
  // A file named just ".desktop" has an empty extension and is refused, as is a bare "x.desktop"
  // without a folder.
  if (shortcut.extension() != ".desktop" || !shortcut.has_parent_path()) return fail(std::string(kBadShortcutName));
  // Built before any folder is created, so an unusable program path leaves the disk unchanged.
  std::string text = TARNELL_TRY(desktop_entry_text(program));
  // The desktop folder may itself be a link the user made; the write refuses links on its way,
  // so it goes to the folder the link names.
  std::error_code ec;
  // The weak form also accepts a folder that does not exist yet, which the next step creates.
  std::filesystem::path folder = std::filesystem::weakly_canonical(shortcut.parent_path(), ec);
  if (ec) return fail(core::with_file_path(Error::from_os(ec.value()), shortcut.parent_path()));
  TARNELL_TRY(core::create_folders(folder));
  const std::string name = shortcut.filename().string();
  TARNELL_TRY(core::write_file_atomically(folder, name, text));
  // The bits add up to 0755 and replace whatever mode the write gave the file. If this fails, the
  // entry is already in place although the call reports an error.
  std::filesystem::permissions(folder / name,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(core::with_file_path(Error::from_os(ec.value()), folder / name));
  return {};
}

Status create_desktop_shortcut(const std::filesystem::path& program) {
  std::filesystem::path folder = TARNELL_TRY(desktop_folder());
  return write_desktop_shortcut(folder / std::string(kShortcutFileName), program);
}

}  // namespace tarnell::session
