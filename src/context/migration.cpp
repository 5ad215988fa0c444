/*
 * Carries an older launcher's settings, channel file and saved sign-ins into the data folder. The
 * import first reads and checks its sources into a queue in memory, then writes the queued files,
 * and writes the marker last, so a failure on the way leaves no marker and a later call tries
 * again. A file lock keeps two imports apart, with the marker checked both before and after it is
 * taken. The marker also records whether a sign-in was left behind, which the warning function
 * reads afterwards.
 */
#include "context/migration.hpp"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "account/account_store.hpp"
#include "core/net.hpp"
#include "core/folders.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"
#include "platform/protected_storage.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/secret.hpp"

namespace tarnell::context {
namespace {

namespace fs = std::filesystem;

// In bytes. This cap also applies to the protected session files and to the import marker, which
// is read by the same function as the old settings.
constexpr std::uint64_t kLegacyFileCap = 65'536;
constexpr std::uint64_t kModeFileCap = 32;
constexpr std::size_t kStringMemberCap = 4'096;

constexpr std::array<std::string_view, 5> kStringMembers = {"language", "gameFolder", "gameLanguage", "gameAccount",
                                                            "afterLaunch"};
constexpr std::array<std::string_view, 3> kBoolMembers = {"autoUpdate", "autoErrorReports", "setupDismissed"};
constexpr std::array<std::int64_t, 5> kSpeedLimits = {0, 5, 10, 20, 50};

// "Exists" throughout the import: the entry's metadata can be read.
bool entry_exists(const fs::path& path) {
  // The link itself is examined, not what it points to, so a dangling link in the data folder
  // counts as existing and its name is left alone.
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// A variable set to an empty string counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

// The older settings object cut down to the members this launcher takes over.
Result<nlohmann::json> convert_settings(const nlohmann::json& old, bool close_to_tray) {
  nlohmann::json out = nlohmann::json::object();
  for (auto name : kStringMembers) {
    auto it = old.find(name);
    if (it == old.end() || !it->is_string()) continue;
    // The size is in bytes, so Cyrillic text reaches the cap at about half as many characters. A
    // value that is too long fails the whole import, whereas a member of the wrong type is merely
    // left out.
    if (it->get_ref<const std::string&>().size() > kStringMemberCap)
      return fail("Слишком длинное значение прежних настроек");
    out[std::string(name)] = *it;
  }
  for (auto name : kBoolMembers) {
    auto it = old.find(name);
    if (it != old.end() && it->is_boolean()) out[std::string(name)] = *it;
  }
  if (auto it = old.find("speedLimit"); it != old.end() && it->is_number_integer()) {
    for (auto allowed : kSpeedLimits) {
      // The JSON library keeps a parsed 10 as unsigned and -5 as signed, so each is compared in
      // its own type. A value outside the list, such as 15, is dropped without an error.
      if ((it->is_number_unsigned() && it->get<std::uint64_t>() == static_cast<std::uint64_t>(allowed)) ||
          (!it->is_number_unsigned() && it->get<std::int64_t>() == allowed)) {
        out["speedLimit"] = allowed;
        break;
      }
    }
  }
  // Taken from the older window settings by the caller; a member of this name in the old settings
  // object is ignored.
  out["closeToTray"] = close_to_tray;
  return out;
}

struct QueuedFile {
  std::string name;
  std::string bytes;
};

}  // namespace

Status require_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Remembered before decoding so that the message names the first byte of the bad sequence:
    // "ab" followed by the byte FF reports index 2.
    const std::size_t start = pos;
    if (!next_code_point(text, pos)) return fail("invalid utf-8 sequence from index " + std::to_string(start));
  }
  return {};
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading white space.
  while (begin < end) {
    std::size_t pos = begin;
    auto cp = next_code_point(text, pos);
    if (!cp || !is_unicode_space(*cp)) break;
    begin = pos;
  }
  // Trailing white space: find the last non-space character.
  std::size_t last_end = begin;
  // `last_end` moves only past characters that are not white space, so inner spaces survive. For "
  // a b " begin is 1 and last_end stops at 4, giving "a b"; text of white space only gives an
  // empty string.
  for (std::size_t pos = begin; pos < end;) {
    auto cp = next_code_point(text, pos);
    if (!cp) {
      last_end = pos = pos + 1;
      continue;
    }
    if (!is_unicode_space(*cp)) last_end = pos;
  }
  return std::string(text.substr(begin, last_end - begin));
}

std::optional<fs::path> legacy_data_folder() {
  // Checked first, so an explicit older folder wins even when TARNELL_NATIVE_DATA is set too.
  if (auto legacy = env("TARNELL_LEGACY_DATA")) return fs::path(*legacy);
  if (env("TARNELL_NATIVE_DATA")) return std::nullopt;
  // The desktop's data folder is taken by its real path, as the launcher takes its own data folder
  // there: a linked ~/.local or home is not the player's choice.
  std::optional<fs::path> base;
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead; a relative HOME gives no folder
  // at all.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && (*xdg)[0] == '/')
    base = fs::path(*xdg);
  else if (auto home = env("HOME"); home && (*home)[0] == '/')
    base = fs::path(*home) / ".local" / "share";
  if (!base) return std::nullopt;
  if (auto resolved = core::resolve_existing_prefix(*base)) base = *resolved;
  return *base / "Tarnell" / "Launcher";
}

Result<nlohmann::json> read_legacy_settings(const fs::path& path) {
  std::string text = TARNELL_TRY(core::read_file_limited(path, kLegacyFileCap));
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto value = json::parse<json::Value>(body);
  if (!value) return fail(Error::wrap("Не удалось прочитать прежние настройки", std::move(value).error()));
  if (!value->is_object()) return fail("Неверный формат прежних настроек");
  return std::move(*value);
}

Status write_legacy_import_state(const fs::path& data_folder, const nlohmann::json& state) {
  return core::write_file_atomically(data_folder, kLegacyImportMarker, state.dump());
}

Status import_legacy_profile(const fs::path& data_folder, const fs::path& legacy_folder,
                             const std::vector<std::string>& site_addresses) {
  TARNELL_TRY(core::require_absolute_folder(data_folder));
  TARNELL_TRY(core::require_absolute_folder(legacy_folder));
  if (core::paths_overlap(data_folder, legacy_folder))
    return fail("Профили старого и нового лаунчера должны быть раздельными");

  std::error_code ec;
  // No marker is written here, so an older profile that appears later can still be imported.
  if (!fs::is_directory(legacy_folder, ec)) return {};  // nothing to carry over
  const fs::path marker = TARNELL_TRY(core::safe_join(data_folder, kLegacyImportMarker));
  if (entry_exists(marker)) return {};

  // The lock file lies inside this folder, so the folder must exist before the lock can be opened.
  fs::create_directories(data_folder, ec);
  if (ec) return fail_os(ec.value());

  const fs::path lock_path = TARNELL_TRY(core::safe_join(data_folder, kLegacyImportLock));
  // Held until the import returns; closing the file ends the lock.
  platform::FileHandle lock = TARNELL_TRY(platform::open_path(lock_path, platform::OpenOptions::writing()));
  // Does not wait: a second import running at the same time gets an error at once.
  if (auto locked = platform::lock_file(lock, platform::LockKind::exclusive, /*wait=*/false); !locked)
    return fail(Error::wrap("Перенос профиля уже выполняется", std::move(locked).error()));
  if (entry_exists(marker)) return {};  // another launcher finished meanwhile

  auto older = [&](std::string_view name) { return core::safe_join(legacy_folder, name); };
  auto in_data = [&](std::string_view name) { return core::safe_join(data_folder, name); };

  // Stays true when the window settings are absent or hold no boolean for it.
  bool close_to_tray = true;
  const fs::path window_settings = TARNELL_TRY(older("window-settings.json"));
  if (entry_exists(window_settings)) {
    auto object = TARNELL_TRY(read_legacy_settings(window_settings));
    if (auto it = object.find("closeToTray"); it != object.end() && it->is_boolean()) close_to_tray = it->get<bool>();
  }

  // Nothing is written to the targets until every source has been read, so an unreadable older
  // file fails the import before any profile file is carried over.
  std::vector<QueuedFile> queue;
  for (std::string_view name : {std::string_view("settings.json"), std::string_view("settings.pts.json")}) {
    const fs::path source = TARNELL_TRY(older(name));
    const fs::path target = TARNELL_TRY(in_data(name));
    if (!entry_exists(source) || entry_exists(target)) continue;
    auto object = TARNELL_TRY(read_legacy_settings(source));
    auto converted = TARNELL_TRY(convert_settings(object, close_to_tray));
    queue.push_back({std::string(name), converted.dump()});
  }

  {
    const fs::path source = TARNELL_TRY(older("mode.txt"));
    const fs::path target = TARNELL_TRY(in_data("mode.txt"));
    if (entry_exists(source) && !entry_exists(target)) {
      std::string text = TARNELL_TRY(core::read_file_limited(source, kModeFileCap));
      TARNELL_TRY(require_utf8(text));
      // A file holding "pts" and a line break is queued as plain "pts"; any other word is left out
      // without an error.
      std::string mode = trim_white_space(text);
      if (mode == "pts" || mode == "live") queue.push_back({"mode.txt", mode});
    }
  }

  bool session_skipped = false;
  for (const auto& address : site_addresses) {
    TARNELL_TRY(core::require_account_site_url(address));
    // The digest of the address both names the session file and is needed to open it, which ties a
    // saved sign-in to its site.
    const Sha256Digest digest = account::sha256_bytes(address);
    const std::string name = account::master_session_file_name(digest);
    const fs::path source = TARNELL_TRY(older(name));
    const fs::path target = TARNELL_TRY(in_data(name));
    if (!entry_exists(source) || entry_exists(target)) continue;
    std::string protected_bytes = TARNELL_TRY(core::read_file_limited(source, kLegacyFileCap));
    auto plain = account::crypt_protected_data(protected_bytes, digest, account::ProtectMode::Unprotect);
    if (!plain) {
      // Sealed for another user or another key: the player signs in again.
      session_skipped = true;
      continue;
    }
    const bool token = is_lower_hex(*plain, 64);
    // Wiped before the check's result is acted on, so the opened token is cleared on both paths.
    wipe_secret(*plain);
    if (!token) {
      session_skipped = true;
      continue;
    }
    // The bytes are queued still protected, exactly as read; the opened text served only for the
    // check.
    queue.push_back({name, std::move(protected_bytes)});
  }

  for (const auto& file : queue) {
    const fs::path target = TARNELL_TRY(in_data(file.name));
    // Checked again because the target may have appeared since it was queued. After a failure
    // halfway, the next import also passes over the files already written and carries on with the
    // rest.
    if (entry_exists(target)) continue;
    TARNELL_TRY(core::write_file_atomically(data_folder, file.name, file.bytes));
  }

  nlohmann::json state = {{"completed", true}, {"format", 1}};
  if (session_skipped) state["sessionImportFailed"] = true;
  // Must stay the last write: once the marker exists, later imports return at once.
  TARNELL_TRY(write_legacy_import_state(data_folder, state));
  return {};
}

// An unreadable or malformed marker gives no warning instead of an error.
std::optional<std::string> take_legacy_import_warning(const fs::path& data_folder) {
  auto marker = core::safe_join(data_folder, kLegacyImportMarker);
  if (!marker) return std::nullopt;
  auto state = read_legacy_settings(*marker);
  if (!state) return std::nullopt;
  auto failed = state->find("sessionImportFailed");
  auto shown = state->find("warningShown");
  if (failed == state->end() || !failed->is_boolean() || !failed->get<bool>()) return std::nullopt;
  if (shown != state->end() && shown->is_boolean() && shown->get<bool>()) return std::nullopt;
  (*state)["warningShown"] = true;
  // The shown flag is saved before the text is returned. If saving fails, no warning is given now
  // and a later call can still give it, so it does not repeat at every start.
  if (!write_legacy_import_state(data_folder, *state)) return std::nullopt;
  return std::string(kLegacyImportWarning);
}

}  // namespace tarnell::context
