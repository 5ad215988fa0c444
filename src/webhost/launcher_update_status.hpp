#pragma once
// What the page learns about the launcher's own update: the `launcherUpdate` message built from
// the stored launcher-update channel, the pending update and the running download; the download's
// progress sink, which sends that message at a bounded rate; and whether this copy is installed
// or portable.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/event_sink.hpp"
#include "platform/shell.hpp"
#include "context/launcher_channel_open.hpp"
#include "context/launcher_context.hpp"
#include "context/page_desk.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::webhost {

inline constexpr std::string_view kLauncherUpdateMessage = "launcherUpdate";
using context::has_uninstaller;
using context::kUninstallerFile;
// While a launcher package downloads, its status reaches the page at most this often (plus at
// the start and at the end).
inline constexpr std::chrono::milliseconds kLauncherProgressInterval{80};

using context::LauncherDownloadProgress;

// A copy of the runtime's record (an empty record when there is none).
LauncherDownloadProgress read_launcher_download_progress(const context::Host& host);
void store_launcher_download_progress(const context::Host& host, LauncherDownloadProgress progress);

// Sends the full `launcherUpdate` status; `force_blocking` makes it blocking and failed (a
// launcher check refused the game start with no update on offer). Nothing is sent when no
// channel is configured; the only error is the channel's own.
Status emit_launcher_update_status(const platform::EventSink& page, const context::Host& host, bool force_blocking);
Status emit_launcher_update_status(const context::DeskParts& desk, const context::Host& host, bool force_blocking);
// The status object as emit_launcher_update_status builds it (taking the state lock).
Result<std::optional<nlohmann::json>> launcher_update_status(const context::Host& host, bool force_blocking);

// The short forms of the same message.
nlohmann::json launcher_update_checking_status();  // {"checking": true}
nlohmann::json launcher_update_applying_status(std::string_view version);

// The progress sink that the update step gives to the launcher package download.
struct LauncherProgressSink {
  std::optional<std::string> version;  // none: nothing is recorded or sent
  context::Host host;
  std::shared_ptr<const platform::EventSink> page;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> last_sent;
};
void report_launcher_download_progress(LauncherProgressSink& sink, std::uint64_t done, std::uint64_t total);

}  // namespace tarnell::webhost
