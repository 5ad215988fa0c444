#pragma once
// A page desk that records what the page commands do (messages, snapshots, window operations,
// opened links and folders, restarts) and a launcher context in a temporary data folder.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/adjustable_hooks.hpp"
#include "session/context.hpp"
#include "support/async.hpp"

namespace tarnell::test {

struct RecordingDesk {
  std::mutex mu;
  // Every message in order; a snapshot is recorded as {"state", null}.
  std::vector<std::pair<std::string, nlohmann::json>> messages;
  std::vector<context::WindowAction> window_actions;
  std::vector<std::string> opened;
  int restarts = 0;
  int window_saves = 0;
  bool maximized = false;
  Status window_result;
  Status restart_result;
  std::optional<std::filesystem::path> picked;  // the picker's answer; none: cancelled
  std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> picker_calls;

  context::PageDesk desk();
  std::vector<std::string> types();
  std::optional<nlohmann::json> last(std::string_view type);
};

// A context over `data_folder` (created) with default settings and configuration, and the
// session hooks of test_session_hooks() installed.
context::Host desk_test_host(const std::filesystem::path& data_folder, bool demo = false);

// The session hooks of a run without a desktop: the plain page outlet, a page that is always
// served, no tray, no main window, a quit that ends the loop with 0, and launcher-update calls,
// the preview and the periodic task that do nothing.
std::shared_ptr<AdjustableHooks> test_session_hooks();

// The hooks installed in `host`'s runtime, whose operations a test changes before it runs a
// command.
AdjustableHooks& hooks_of(const context::Host& host);

// Switches the host's error reports on: recorded in its data folder, with a receiver on a closed
// loopback port, so that nothing is ever sent.
void record_reports(context::Host& host);

// One stored report of the host's channel: its stage, message, details and id.
struct StoredReport {
  std::string stage, message, details, id;
  bool operator==(const StoredReport&) const = default;
};
std::vector<StoredReport> stored_reports(const context::Host& host);

template <class T>
T run_task(Task<T> task) {
  Runtime runtime(2, 1);
  return runtime.block_on(std::move(task));
}

}  // namespace tarnell::test
