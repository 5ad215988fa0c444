#pragma once
// What the tray shows: the status line, the menu item texts and enabled states and the tooltip,
// worked out from the running state alone, in the interface language (Ukrainian, Russian,
// otherwise English). Pure functions: the desktop run applies the result to its menu and icon.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell::startup {

inline constexpr std::string_view kTrayTitle = "Tarnell: Launcher";
// The tooltip is cut to this many characters.
inline constexpr std::size_t kTrayTooltipMaxChars = 127;

// Menu item ids of the tray menu.
inline constexpr std::string_view kTrayItemShow = "show";
inline constexpr std::string_view kTrayItemQuit = "quit";
inline constexpr std::string_view kTrayItemStatus = "status";
inline constexpr std::string_view kTrayItemPlay = "play";
inline constexpr std::string_view kTrayItemDownload = "download";
inline constexpr std::string_view kTrayItemReset = "reset";

// One of three texts by interface language: "uk" Ukrainian, "ru" Russian, anything else English.
std::string tray_language(std::string_view language, std::string_view english, std::string_view ukrainian,
                          std::string_view russian);

// The balloon shown when the window hides to the tray.
std::string tray_balloon_text(std::string_view language);

// The part of a transfer's progress that the tray reads.
struct TrayProgress {
  std::string phase;  // "download", "apply", "copy", "resume", "prepare", ...
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool waiting_for_network = false;
};

// The running state as the tray needs it.
struct TrayInputs {
  std::string language;  // interface language of the settings
  bool running = false;
  bool busy = false;
  bool paused = false;
  bool verified = false;
  bool game_folder_empty = true;
  bool personal_routing = false;
  std::string selected_account;            // the `gameAccount` setting
  std::vector<std::string> game_accounts;  // the master account's game-account logins
  std::vector<std::string> running_games;  // keys of the running-games map (logins and others)
};

struct TrayView {
  std::string status;
  std::string show_text;
  std::string quit_text;
  std::string play_text;
  bool play_enabled = false;
  std::string download_text;
  bool download_enabled = false;
  std::string tooltip;  // title, line feed, status; at most kTrayTooltipMaxChars characters
};

// done * 100 / total rounded down, the product saturating instead of wrapping, at most 100;
// none when total is 0.
std::optional<std::uint64_t> tray_percent(std::uint64_t done, std::uint64_t total);

// The title, a line feed and the status, cut to its first kTrayTooltipMaxChars characters.
std::string tray_tooltip(std::string_view status);

TrayView compute_tray_view(const TrayInputs& inputs, const std::optional<TrayProgress>& progress);

}  // namespace tarnell::startup
