/*
 * Loads, normalises and writes the launcher settings, and checks that a chosen game folder stays
 * apart from the launcher's data and from the other channel's client. Loading ends with
 * normalize_settings, so its callers get a known theme and a window size within limits. Saving
 * does not normalise again; it writes what the host holds at that moment.
 */
#include "core/model_settings.hpp"

#include <system_error>

#include "core/folders.hpp"
#include "core/paths.hpp"
#include "support/json_writer.hpp"

namespace tarnell::core {

namespace {

constexpr std::string_view kFoldersTogether = "Клиент и данные лаунчера должны находиться в отдельных папках";
constexpr std::string_view kChannelsTogether = "Для Live и PTS нужны отдельные папки клиента";
constexpr std::string_view kBadSettings = "Некорректные настройки лаунчера";

}  // namespace

Result<Settings> read_settings(std::string_view bytes) { return json::parse<Settings>(bytes); }

Settings default_settings() { return Settings{}; }

std::string normalize_theme(std::string_view theme) {
  if (theme == "light" || theme == "dark") return std::string(theme);
  return "auto";
}

void normalize_settings(Settings& s) {
  s.theme = normalize_theme(s.theme);
  // Too small a value goes to a roomier size, not to the limit: 1039 becomes 1240 while 1040
  // stays. Too large a value is cut to the limit, so 8000 becomes 7680.
  if (s.windowWidth < 1040) s.windowWidth = 1240;
  if (s.windowWidth > 7680) s.windowWidth = 7680;
  if (s.windowHeight < 680) s.windowHeight = 780;
  if (s.windowHeight > 4320) s.windowHeight = 4320;
}

// The result refers into `s` and lasts no longer than it does.
const std::string& effective_game_language(const Settings& s) {
  return s.gameLanguage == "auto" ? s.language : s.gameLanguage;
}

std::string format_settings(const Settings& s) { return json::to_indented_text(s); }

Status write_settings(const SettingsHost& host, const Settings& settings) {
  Settings copy = settings;
  const Config& config = host.config();
  // Only the copy loses the account, so the running settings keep it while the file does not. It
  // is written in demonstration or standalone mode, or when no account address is configured.
  if (!host.demo() && !config.standalone && !config.accountUrl.empty()) copy.gameAccount.clear();
  return write_file_atomically(host.data_folder(), host.settings_file(), format_settings(copy));
}

Status save_settings(const SettingsHost& host) {
  // The write happens inside the callback, while the host still holds its settings locked.
  return host.with_locked_settings([&](const Settings& settings) { return write_settings(host, settings); });
}

Status check_game_folder(const SettingsHost& host, const std::filesystem::path& folder) {
  TARNELL_TRY(validate_user_folder(folder));
  if (paths_overlap(folder, host.data_folder())) return fail(std::string(kFoldersTogether));
  std::string_view other_name = host.settings_file() == kTestSettingsFile ? kLiveSettingsFile : kTestSettingsFile;
  std::filesystem::path other_file = TARNELL_TRY(safe_join(host.data_folder(), other_name));
  // A demonstration run stops here and never reads the other channel's settings.
  if (host.demo()) return {};
  std::error_code ec;
  auto status = std::filesystem::symlink_status(other_file, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  std::string bytes = TARNELL_TRY(read_file_limited(other_file, kSettingsFileCap));
  // Once the other file is found, failing to read or parse it refuses the folder, since the other
  // client's place is then unknown.
  Settings other = TARNELL_TRY(read_settings(bytes));
  if (!other.gameFolder.empty() && paths_overlap(other.gameFolder, folder)) return fail(std::string(kChannelsTogether));
  return {};
}

Result<Settings> load_settings(const std::filesystem::path& data_folder, std::string_view settings_file) {
  const std::filesystem::path file = data_folder / settings_file;
  Settings settings;
  auto bytes = read_file_limited(file, kSettingsFileCap);
  if (!bytes) {
    // Only a missing file yields defaults; with defaults after any other read error, a later save
    // could replace settings that still exist.
    if (!bytes.error().is_not_found()) return fail(std::move(bytes).error());
  } else {
    auto parsed = read_settings(*bytes);
    if (!parsed) return fail(Error::wrap(std::string(kBadSettings), std::move(parsed).error()));
    settings = std::move(*parsed);
  }
  normalize_settings(settings);
  return settings;
}

}  // namespace tarnell::core
