#pragma once
// The player's settings of one client channel ("settings.json" for live, "settings.pts.json" for
// pts, in the data folder). Read once at start; afterwards the copy inside the running state is
// the only one in use, changed under the state mutex and written back with write_settings /
// save_settings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/model_config.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::core {

// Member order is the order of the file and of the array form.
struct Settings {
  std::string language = "uk";
  std::string theme = "auto";
  std::uint32_t windowWidth = 1240;
  std::uint32_t windowHeight = 780;
  bool windowMaximized = false;
  std::string gameFolder;
  std::string gameLanguage = "auto";
  std::string gameAccount;
  std::string afterLaunch = "minimize";
  bool autoUpdate = false;
  bool autoErrorReports = false;
  std::uint32_t speedLimit = 0;
  bool closeToTray = true;
  bool startWithWindows = false;
  bool setupDismissed = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kLiveSettingsFile = "settings.json";
inline constexpr std::string_view kTestSettingsFile = "settings.pts.json";
// Cap on a settings file of either channel.
inline constexpr std::uint64_t kSettingsFileCap = 65536;

// What the settings functions need of the launcher context; the launcher context implements it.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  virtual const std::filesystem::path& data_folder() const = 0;
  // "settings.json" or "settings.pts.json".
  virtual const std::string& settings_file() const = 0;
  virtual bool demo() const = 0;
  virtual const Config& config() const = 0;
  // Takes the state mutex, calls `use` with the running state's settings and releases the mutex
  // after `use` returned; returns what `use` returned.
  virtual Status with_locked_settings(const std::function<Status(const Settings&)>& use) const = 0;
};

// The bytes of a whole settings file: one object (or array in member order), unknown members
// skipped, duplicates refused, numbers unsigned 32-bit integers. Not normalised.
Result<Settings> read_settings(std::string_view bytes);
Settings default_settings();
// Theme through normalize_theme; a width below 1040 becomes 1240, above 7680 becomes 7680; a
// height below 680 becomes 780, above 4320 becomes 4320.
void normalize_settings(Settings& settings);
// "light" and "dark" stay (exact case), anything else is "auto".
std::string normalize_theme(std::string_view theme);
// gameLanguage, or language when gameLanguage is exactly "auto".
const std::string& effective_game_language(const Settings& settings);

// The file text: two-space indented object, members in record order, no line break at the end.
std::string format_settings(const Settings& settings);

// Writes `settings` to the host's settings file atomically. With a master account configured
// (standalone false, accountUrl set) and outside demonstration mode the game account is written
// empty. Takes no lock: for callers that already hold the state mutex.
Status write_settings(const SettingsHost& host, const Settings& settings);
// Writes the running state's settings with the state mutex held during the whole write.
Status save_settings(const SettingsHost& host);

// Checks a folder chosen as this channel's game folder: a valid user folder, apart from the data
// folder, and (outside demonstration mode) apart from the other channel's game folder.
Status check_game_folder(const SettingsHost& host, const std::filesystem::path& folder);

// The channel's settings at start: the defaults when the file does not exist, else the file
// (capped at kSettingsFileCap) read with read_settings; a file that does not read is "Некорректные
// настройки лаунчера" with the reader's error as cause. The result is normalised.
Result<Settings> load_settings(const std::filesystem::path& data_folder, std::string_view settings_file);

}  // namespace tarnell::core

template <>
struct tarnell::json::Record<tarnell::core::Settings> {
  using T = tarnell::core::Settings;
  static constexpr std::string_view name = "Preferences";
  static constexpr auto members = std::tuple{
      member("language", &T::language),
      member("theme", &T::theme),
      member("windowWidth", &T::windowWidth),
      member("windowHeight", &T::windowHeight),
      member("windowMaximized", &T::windowMaximized),
      member("gameFolder", &T::gameFolder),
      member("gameLanguage", &T::gameLanguage),
      member("gameAccount", &T::gameAccount),
      member("afterLaunch", &T::afterLaunch),
      member("autoUpdate", &T::autoUpdate),
      member("autoErrorReports", &T::autoErrorReports),
      member("speedLimit", &T::speedLimit),
      member("closeToTray", &T::closeToTray),
      member("startWithWindows", &T::startWithWindows),
      member("setupDismissed", &T::setupDismissed),
  };
};
