/*
 * Supplies the test doubles behind page commands and reads back what they did.
 * RecordingDesk::desk() hands out parts that write into the desk's own lists under its mutex, and
 * types() and last() read them under the same mutex. desk_test_host builds a context with the
 * hooks of test_session_hooks installed, and hooks_of reaches those hooks so that a test can swap
 * single operations. The page desk made by these hooks sends real snapshots, while the recording
 * one just notes that a snapshot was asked for. stored_reports turns report files on disk into
 * comparable values.
 */
#include "session/page_desk_helpers.hpp"

#include <fstream>
#include <iterator>

#include "core/messages.hpp"
#include "core/model_settings.hpp"
#include "diagnostics/diagnostics_records.hpp"
#include "session/model_snapshot.hpp"
#include "session/context.hpp"

namespace tarnell::test {

namespace {

// The desk's operations recorded in the RecordingDesk that made it.
class RecordingParts final : public context::DeskParts {
 public:
  // Keeps a reference to the desk, so the RecordingDesk must outlive every PageDesk made from it.
  explicit RecordingParts(RecordingDesk& r) : r_(r) {}
  void send(std::string_view type, nlohmann::json data) const override {
    std::lock_guard lock(r_.mu);
    r_.messages.emplace_back(std::string(type), std::move(data));
  }
  // No snapshot is gathered here; the null data distinguishes this request from a "state" message
  // passed to send with real content.
  void emit_state(const context::Host&) const override {
    std::lock_guard lock(r_.mu);
    r_.messages.emplace_back("state", nullptr);
  }
  void emit_setup_info(const context::Host&, const std::optional<std::string>& folder) const override {
    std::lock_guard lock(r_.mu);
    r_.messages.emplace_back("setupInfo", folder ? nlohmann::json(*folder) : nlohmann::json(nullptr));
  }
  // A failing window_result is returned before anything is recorded, so window_actions lists
  // successful operations alone. A toggle also flips maximized, which keeps window_maximized
  // consistent with the actions so far.
  Status window(context::WindowAction action) const override {
    std::lock_guard lock(r_.mu);
    if (!r_.window_result) return r_.window_result;
    r_.window_actions.push_back(action);
    if (action == context::WindowAction::ToggleMaximize) r_.maximized = !r_.maximized;
    return {};
  }
  bool window_maximized() const override {
    std::lock_guard lock(r_.mu);
    return r_.maximized;
  }
  void save_window_settings() const override {
    std::lock_guard lock(r_.mu);
    ++r_.window_saves;
  }
  // Succeeds without leaving a trace, so a test cannot see a reload through this desk.
  Status reload_page() const override { return {}; }
  Task<Result<std::optional<std::filesystem::path>>> pick_folder(
      std::string title, std::optional<std::filesystem::path> start) const override {
    // The answer is copied out while the lock is held, and the inner block releases the lock
    // before the coroutine finishes. An empty answer is returned as a success, since cancelling
    // the picker is not an error.
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(r_.mu);
      r_.picker_calls.emplace_back(std::move(title), std::move(start));
      answer = r_.picked;
    }
    co_return answer;
  }
  // Links and folders go into the same list, so their relative order can be checked.
  Status open_link(std::string_view address) const override {
    std::lock_guard lock(r_.mu);
    r_.opened.emplace_back(address);
    return {};
  }
  Status open_folder(const std::filesystem::path& folder) const override {
    std::lock_guard lock(r_.mu);
    r_.opened.push_back(folder.string());
    return {};
  }
  Status restart() const override {
    std::lock_guard lock(r_.mu);
    // A refused restart is reported to the caller and not counted.
    if (!r_.restart_result) return r_.restart_result;
    ++r_.restarts;
    return {};
  }
  Task<Status> refresh_content(const context::Host&) const override {
    {
      std::lock_guard lock(r_.mu);
      r_.messages.emplace_back("content", nullptr);
    }
    co_return Status{};
  }

 private:
  RecordingDesk& r_;
};

// The page messages through the app's own event sink and the state snapshot; nothing else.
class AppMessageParts final : public context::DeskParts {
 public:
  explicit AppMessageParts(platform::App app) : app_(std::move(app)) {}
  void send(std::string_view type, nlohmann::json data) const override {
    core::emit_launcher_message(app_, type, std::move(data));
  }
  // Passes itself as the desk, so the finished snapshot comes back through send above and leaves
  // as an ordinary launcher message. Window questions asked on the way get the answer of the
  // DeskParts base, as this class does not override them.
  void emit_state(const context::Host& host) const override { session::emit_state_snapshot(host, app_, *this); }

 private:
  platform::App app_;
};

}  // namespace

// Each call makes new parts over the same record, so several desks from one RecordingDesk add to
// the same lists.
context::PageDesk RecordingDesk::desk() { return context::PageDesk(std::make_shared<RecordingParts>(*this)); }

std::vector<std::string> RecordingDesk::types() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [type, data] : messages) out.push_back(type);
  return out;
}

// Searches from the newest message backwards. No value means that the type was not recorded, while
// a contained null means it was recorded without data, as emit_state does.
std::optional<nlohmann::json> RecordingDesk::last(std::string_view type) {
  std::lock_guard lock(mu);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->first == type) return it->second;
  return std::nullopt;
}

// The data, launcher and configuration folders are one and the same here, so a test finds
// everything the context writes in a single place. An existing folder is accepted.
context::Host desk_test_host(const std::filesystem::path& data_folder, bool demo) {
  std::filesystem::create_directories(data_folder);
  context::Host host;
  host.data_folder = data_folder;
  host.launcher_folder = data_folder;
  host.config_folder = data_folder;
  host.config.gameExecutable = "system/l2.exe";
  host.settings_file = "settings.json";
  host.demo = demo;
  context::LauncherState state;
  state.settings = core::default_settings();
  host.state = std::make_shared<context::StateLock>(std::move(state));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  (void)context::install_session_hooks(*host.services, test_session_hooks());
  return host;
}

// Returns a new object on each call, so changing the operations of one host leaves other hosts as
// they were.
std::shared_ptr<AdjustableHooks> test_session_hooks() {
  AdjustableHooks::Operations on;
  on.page_desk = [](const platform::App& app) { return context::PageDesk(std::make_shared<AppMessageParts>(app)); };
  // The coroutine lambdas here capture nothing. Captures would live in the lambda object and not
  // in the coroutine frame, and could be gone by the time the task runs.
  on.check_page_ready = [](const platform::App&, const context::Host&, nlohmann::json) -> Task<Result<bool>> {
    co_return true;
  };
  on.run_launcher_update_command = [](const platform::App&, const context::Host&, nlohmann::json) -> Task<Status> {
    co_return Status{};
  };
  on.start_background_task = [](const platform::App&, const context::Host&) {};
  on.game_window = [](const platform::App&, context::GameWindowStep, std::string_view) { return false; };
  on.begin_quit = [](const platform::App& app) { app.exit(0); };
  on.refresh_tray = [](const platform::App&, const context::Host&) {};
  on.refresh_tray_progress = [](const platform::App&, const context::Host&, const client::TransferProgress&) {};
  return std::make_shared<AdjustableHooks>(std::move(on));
}

// Casting to a reference throws std::bad_cast if hooks of another type are installed, so a wrong
// setup stops the test here. Some hooks must be installed already, because the pointer is
// dereferenced.
AdjustableHooks& hooks_of(const context::Host& host) { return dynamic_cast<AdjustableHooks&>(*host.services->hooks); }

// The configuration is a value inside the Host while the state is shared by pointer, so a Host
// copied before this call keeps its old settings.
void record_reports(context::Host& host) {
  host.config.testDiagnostics = true;
  host.config.diagnosticsUrl = "https://127.0.0.1:9/ingest";
}

std::vector<StoredReport> stored_reports(const context::Host& host) {
  // Copies the channel out under the state lock and releases it before the disk is read. The
  // channel selects the folder, so reports stored under another channel are not returned.
  const std::string channel = host.state->with([](context::LauncherState& s) { return s.channel; });
  const auto folder = diagnostics::report_folder_path(host.data_folder, channel);
  std::vector<StoredReport> reports;
  // A missing folder means that nothing was reported and gives an empty list, unlike a folder that
  // exists but cannot be listed.
  if (!std::filesystem::exists(folder)) return reports;
  // A folder or file that cannot be read shows as a report of its own, so the test's comparison
  // names it.
  auto files = diagnostics::list_pending_reports(folder);
  if (!files) return {{"<unlisted>", files.error().message, folder.string(), ""}};
  for (const auto& file : *files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto pending = diagnostics::parse_pending_report(bytes);
    if (!pending) {
      // The four fields are reused for the failure: a marker as stage, the parser's message, the
      // file's path as details and no id. The loop then goes on, so one bad file does not hide the
      // rest.
      reports.push_back({"<unreadable>", pending.error().message, file.string(), ""});
      continue;
    }
    reports.push_back({pending->event.stage, pending->event.message, pending->event.details, pending->event.id});
  }
  return reports;
}

}  // namespace tarnell::test
