/*
 * Builds, recognises, stores and removes one desktop entry file in the user's configuration
 * folder. Writing runs a path through two layers, Exec quoting first and the string escapes of the
 * file second; recognition undoes them in the reverse order and compares the resulting argument
 * list with the expected program. The text functions touch no files, so a caller joins them to the
 * file functions by passing the text along. No state is kept between calls: each file operation
 * works out the folder from the environment again.
 */
#include "platform/autostart.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"
#include "support/ascii.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tarnell::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks around a line, a key and a value; behind them also the CR of a line that ends in CR LF.
std::string_view trim(std::string_view s) { return ascii_trim(s, " \t", " \t\r"); }

// Undoes the string escapes of a value. Escapes that the string level does not define (`\"`,
// `\$`, ...) are kept for the Exec level, which is how entries in the wild write them.
std::string unescape_entry_value(std::string_view value) {
  // Both spellings of an Exec escape come out alike: `\\$` in the file is reduced to `\$`, and a
  // bare `\$` stays `\$`. A lone backslash at the end of the value is kept, and parse_exec_value
  // then refuses it.
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += next;
    }
  }
  return out;
}

// The values are held as they stand in the file, string escapes included. An unset optional means
// the key did not occur, which differs from a key with an empty value.
struct EntryKeys {
  std::optional<std::string> exec, hidden, enabled;
  bool duplicate = false;
};

// The keys of the main group "[Desktop Entry]" that decide what the entry starts.
EntryKeys read_main_group(std::string_view text) {
  EntryKeys keys;
  bool in_main = false;
  std::size_t pos = 0;
  // With `<=`, text that ends in a line feed gives one last empty line, which is skipped. The loop
  // ends because `pos` moves past the line end every time, to size + 1 after the last line.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Any other group header closes the main group, so an Exec line under it is not mistaken for
    // the entry's own.
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value(trim(line.substr(eq + 1)));
    std::optional<std::string>* slot = key == "Exec"                        ? &keys.exec
                                       : key == "Hidden"                    ? &keys.hidden
                                       : key == "X-GNOME-Autostart-enabled" ? &keys.enabled
                                                                            : nullptr;
    if (slot == nullptr) continue;
    // The later value overwrites the earlier one, but the flag makes match_autostart_entry treat
    // the whole entry as foreign, so neither value decides anything.
    if (*slot) keys.duplicate = true;
    *slot = std::move(value);
  }
  return keys;
}

// The autostart folder itself may be a link (configuration folders kept elsewhere are common);
// it is followed, the entry inside it never is.
Result<FileHandle> open_entry_folder(const std::filesystem::path& folder) {
  // canonical() needs the folder to exist; when it is missing, its ENOENT goes to the caller, and
  // remove_autostart_entry relies on that to see that there is nothing to remove.
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return fail_os(ec.value());
  return open_path(resolved, OpenOptions::folder());
}

std::filesystem::path entry_path(const std::filesystem::path& folder) {
  return folder / std::string(kAutostartEntryName);
}

// Creates `folder` and what is missing above it (0700: a configuration folder is private).
Status make_folders(const std::filesystem::path& folder) {
  // Walks from the root down: for /home/u/.config/autostart it tries "/", "/home", "/home/u" and
  // so on. EEXIST is the normal answer for the levels already there.
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) < 0 && errno != EEXIST) return fail_os(errno);
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value counts as unset and falls through to HOME.
  if (config != nullptr && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return fail_os(ENOENT);
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // For example, /opt/a$b 5% becomes "/opt/a\$b 5%%", and escape_entry_value then doubles the
    // backslash for the file.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_entry_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::vector<std::string>> parse_exec_value(std::string_view file_value) {
  std::string value = unescape_entry_value(file_value);
  std::vector<std::string> args;
  std::size_t i = 0;
  auto bad = [] { return fail_os(EINVAL); };
  while (i < value.size()) {
    if (is_blank(value[i])) {
      ++i;
      continue;
    }
    std::string arg;
    // The quotes themselves are dropped, so `""` gives one empty argument, whereas blanks alone
    // give none.
    if (value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == value.size()) return bad();
          char e = value[i++];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return bad();
          arg += e;
          continue;
        }
        if (c == '%') {
          if (i == value.size() || value[i] != '%') return bad();
          ++i;
        }
        arg += c;
      }
      if (!closed) return bad();
      // A quoted argument ends at its closing quote.
      if (i < value.size() && !is_blank(value[i])) return bad();
    } else {
      while (i < value.size() && !is_blank(value[i])) {
        char c = value[i++];
        if (c == '"' || c == '\\') return bad();
        if (c == '%') {
          if (i == value.size() || value[i] != '%') return bad();
          ++i;
        }
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  const std::string& path = program.native();
  if (!is_valid_utf8(path)) return fail_os(EILSEQ);
  // The byte must be unsigned: as a signed char, the bytes of non-ASCII UTF-8 characters would be
  // negative and fail the `< 0x20` test. Line feed, tab and carriage return pass because
  // escape_entry_value can write them.
  for (unsigned char c : path)
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) return fail_os(EILSEQ);
  std::string exec = quote_exec_argument(path);
  exec += ' ';
  exec += kAutostartArgument;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarnell Launcher\n"
      "Exec=";
  // Escaping comes after quoting and covers the whole value, so a line feed in the path is written
  // as `\n` and cannot end the Exec line and begin another key.
  text += escape_entry_value(exec);
  text +=
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

AutostartMatch match_autostart_entry(std::string_view text, const std::filesystem::path& program) {
  EntryKeys keys = read_main_group(text);
  if (keys.duplicate || !keys.exec) return AutostartMatch::foreign;
  auto args = parse_exec_value(*keys.exec);
  if (!args || args->empty() || args->front() != program.native()) return AutostartMatch::foreign;
  // One argument is the bare program; with two, the second must be exactly kAutostartArgument.
  if (args->size() > 2 || (args->size() == 2 && (*args)[1] != kAutostartArgument)) return AutostartMatch::foreign;
  bool off = (keys.hidden && *keys.hidden == "true") || (keys.enabled && *keys.enabled == "false");
  return off ? AutostartMatch::ours_disabled : AutostartMatch::ours;
}

Result<std::optional<std::string>> read_autostart_entry() {
  auto folder = TARNELL_TRY(autostart_folder());
  auto opened = open_path(entry_path(folder), OpenOptions::reading());
  if (!opened) {
    if (opened.error().os_error == ENOENT) return std::optional<std::string>{};
    return fail(std::move(opened).error());
  }
  auto info = TARNELL_TRY(stat_handle(*opened));
  if (info.type != FileType::regular) return fail_os(EINVAL);
  // The one byte beyond the cap tells a full entry from an oversized one: a file of 16384 bytes
  // reaches its end and is accepted, while a longer one fills all 16385 bytes and gives EFBIG.
  std::string text(kAutostartEntryCap + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    std::size_t got = TARNELL_TRY(read_some(*opened, std::span<char>(text.data() + have, text.size() - have)));
    if (got == 0) break;
    have += got;
  }
  if (have > kAutostartEntryCap) return fail_os(EFBIG);
  text.resize(have);
  return std::optional<std::string>(std::move(text));
}

Status write_autostart_entry(std::string_view text) {
  // An entry that read_autostart_entry would refuse is never written: it could be neither read
  // back nor recognised as ours and removed.
  if (text.size() > kAutostartEntryCap) return fail_os(EFBIG);
  auto folder = TARNELL_TRY(autostart_folder());
  // Must come before open_entry_folder, which can resolve only a folder that exists.
  TARNELL_TRY(make_folders(folder));
  auto dir = TARNELL_TRY(open_entry_folder(folder));
  // The temporary file is in the entry's own folder, so the rename stays within one folder and
  // replaces the entry in a single step.
  std::string temp = "." + std::string(kAutostartEntryName) + "." + random_hex_token() + ".tmp";
  OpenOptions create = OpenOptions::new_file();
  create.mode = 0644;
  auto file = TARNELL_TRY(open_at(dir, temp, create));
  // Inside the lambda, TARNELL_TRY leaves only the lambda, so a failed write, flush or rename
  // still reaches the removal of the temporary file below.
  auto written = [&]() -> Status {
    TARNELL_TRY(write_all(file, text));
    // The data is flushed before the rename, so that a crash does not leave the entry's name on a
    // file whose content never reached the disk.
    TARNELL_TRY(sync(file));
    return rename_at(dir, temp, dir, kAutostartEntryName, RenameMode::replace);
  }();
  if (!written) {
    (void)remove_at(dir, temp);
    return written;
  }
  // Flushes the rename itself. If this fails, an error is returned although the new entry is
  // already in place.
  return sync(dir);
}

Status remove_autostart_entry() {
  auto folder = TARNELL_TRY(autostart_folder());
  // Not wrapped in TARNELL_TRY, because a missing folder means the entry is gone too and counts as
  // success.
  auto dir = open_entry_folder(folder);
  if (!dir) {
    if (dir.error().os_error == ENOENT) return {};
    return fail(std::move(dir).error());
  }
  auto removed = remove_at(*dir, kAutostartEntryName);
  if (!removed) {
    if (removed.error().os_error == ENOENT) return {};
    return removed;
  }
  return sync(*dir);
}

}  // namespace tarnell::platform
