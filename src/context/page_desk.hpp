#pragma once
// What the page commands need of the desktop around the page: the page-message sender and the
// state snapshot, the main window's operations, the folder picker, the opener of links and
// folders, the restart on another channel and the preview content. The desktop run fills it in
// over the application shell; every member left empty (the plain outlet of a run without a
// window) answers that it is not available.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::context {

struct Host;

inline constexpr std::string_view kFeatureUnavailableText = "Эта функция пока недоступна";
inline constexpr std::string_view kFeatureUnavailableCode = "featureUnavailable";

// The answer of a command whose part of the desk this run has not got (no main window, no
// folder picker).
inline Error feature_unavailable_error() {
  return Error(std::string(kFeatureUnavailableText), std::string(kFeatureUnavailableCode));
}

enum class WindowAction { Drag, Close, Minimize, ToggleMaximize };

struct PageDesk {
  // Sends one page message ({type, data} through the one sender).
  std::function<void(std::string_view type, nlohmann::json data)> send;
  // Builds and sends the `state` snapshot.
  std::function<void(const Host&)> emit_state;
  // Sends `setupInfo` for the folder, or for the configured (else the default) folder.
  std::function<void(const Host&, const std::optional<std::string>& folder)> emit_setup_info;
  // One operation on the main window.
  std::function<Status(WindowAction)> window;
  // Whether the main window is maximized; false when it cannot tell.
  std::function<bool()> window_maximized;
  // Reads the main window's size and maximized state into the settings and saves them.
  std::function<void()> save_window_settings;
  // Reloads the page in the main window ("location.reload()").
  std::function<Status()> reload_page;
  // The system folder picker with a title, starting in `start` when given; none when the user
  // cancelled. Waits without blocking the runtime.
  std::function<Task<Result<std::optional<std::filesystem::path>>>(std::string title,
                                                                   std::optional<std::filesystem::path> start)>
      pick_folder;
  // Opens an address or a folder with the desktop's default handler.
  std::function<Status(std::string_view address)> open_link;
  std::function<Status(const std::filesystem::path& folder)> open_folder;
  // Starts the launcher again on the channel written to "mode.txt" and ends this process once
  // the new one can take the single-instance lock. An error means nothing restarted and this
  // launcher keeps running with its lock.
  std::function<Status()> restart;
  // The content refresh of the `refresh` command: the built-in preview in demonstration mode,
  // the site content otherwise.
  std::function<Task<Status>(const Host&)> refresh_content;
};

}  // namespace tarnell::context
