#pragma once
// What the page commands need of the desktop around the page: the page-message sender and the
// state snapshot, the main window's operations, the folder picker, the opener of links and
// folders, the restart on another channel and the content refresh. The desktop run gives its
// parts over the application shell; a desk without them (a run without a window) drops its
// messages and answers every operation that it is not available.

#include <filesystem>
#include <memory>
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

// The desk's operations. Each one a run leaves alone keeps its default: a message or a snapshot
// is dropped, the window is not maximized, and an operation answers feature_unavailable_error().
class DeskParts {
 public:
  virtual ~DeskParts() = default;
  // Sends one page message ({type, data} through the one sender).
  virtual void send(std::string_view type, nlohmann::json data) const;
  // Builds and sends the `state` snapshot.
  virtual void emit_state(const Host& host) const;
  // Sends `setupInfo` for the folder, or for the configured (else the default) folder.
  virtual void emit_setup_info(const Host& host, const std::optional<std::string>& folder) const;
  // One operation on the main window.
  virtual Status window(WindowAction action) const;
  // Whether the main window is maximized; false when it cannot tell.
  virtual bool window_maximized() const;
  // Reads the main window's size and maximized state into the settings and saves them.
  virtual void save_window_settings() const;
  // Reloads the page in the main window ("location.reload()").
  virtual Status reload_page() const;
  // The system folder picker with a title, starting in `start` when given; none when the user
  // cancelled. Waits without blocking the runtime.
  virtual Task<Result<std::optional<std::filesystem::path>>> pick_folder(
      std::string title, std::optional<std::filesystem::path> start) const;
  // Opens an address or a folder with the desktop's default handler.
  virtual Status open_link(std::string_view address) const;
  virtual Status open_folder(const std::filesystem::path& folder) const;
  // Starts the launcher again on the channel written to "mode.txt" and ends this process once
  // the new one can take the single-instance lock. An error means nothing restarted and this
  // launcher keeps running with its lock.
  virtual Status restart() const;
  // The content refresh of the `refresh` command: the built-in preview in demonstration mode,
  // the site content otherwise.
  virtual Task<Status> refresh_content(const Host& host) const;
};

// A desk as the commands hold it: cheap to copy, its parts shared. `desk->send(...)` reaches the
// run's parts, or the defaults when it has none.
class PageDesk {
 public:
  PageDesk() = default;
  explicit PageDesk(std::shared_ptr<const DeskParts> parts) : parts_(std::move(parts)) {}

  const DeskParts* operator->() const { return &parts(); }
  const DeskParts& parts() const;
  // Whether the run gave parts of its own (a restart is only tried then).
  bool has_parts() const { return parts_ != nullptr; }

 private:
  std::shared_ptr<const DeskParts> parts_;
};

}  // namespace tarnell::context
