/*
 * Gives the page commands a desk that acts through the application shell. AppDeskParts keeps a
 * copy of the app handle and forwards its calls to the shell, the session functions or the helpers
 * above it. The main window is looked up again for each operation, so a missing window shows up as
 * an error or as false. Picking a folder is a coroutine that waits for a callback, and a restart
 * starts the new process before this one gives anything up.
 */
#include "startup/page_desk_app.hpp"

#include <memory>
#include <mutex>

#include "core/messages.hpp"
#include "platform/process.hpp"
#include "session/model_snapshot.hpp"
#include "session/settings_command.hpp"
#include "session/live_account.hpp"
#include "startup/cli.hpp"
#include "startup/desktop_run.hpp"
#include "startup/main_instance.hpp"
#include "startup/page_commands.hpp"
#include "support/async.hpp"

namespace tarnell::startup {
namespace {

Result<platform::Window> main_window(const platform::App& app) {
  auto window = app.get_window(core::kMainWindowLabel);
  if (!window) return fail(std::string(kNoMainWindowText));
  return *window;
}

Status window_action(const platform::App& app, context::WindowAction action) {
  auto window = TARNELL_TRY(main_window(app));
  switch (action) {
    case context::WindowAction::Drag: return window.begin_move_drag();
    case context::WindowAction::Close: return window.close();
    case context::WindowAction::Minimize: return window.minimize();
    case context::WindowAction::ToggleMaximize: return window.is_maximized() ? window.unmaximize() : window.maximize();
  }
  // A value outside the four cases does nothing and counts as success.
  return {};
}

// The picker's answer, handed from the main thread to the waiting task.
struct PickerAnswer {
  std::mutex mu;
  // Empty until the callback runs, and also when the callback delivers no folder; the signal, not
  // this field, tells that the answer is in.
  std::optional<std::filesystem::path> folder;
};

// The parameters are taken by value so that the coroutine's frame owns them across the wait. A
// missing window or a picker that cannot be shown is an error; an empty optional is a successful
// answer without a folder.
Task<Result<std::optional<std::filesystem::path>>> pick_folder(platform::App app, std::string title,
                                                               std::optional<std::filesystem::path> start) {
  auto window = main_window(app);
  if (!window) co_return std::unexpected(std::move(window).error());
  auto executor = co_await asio::this_coro::executor;
  // Room for one signal lets the callback answer before this task has begun to wait; the signal
  // then stays in the channel until it is received.
  auto signal = std::make_shared<SignalChannel>(executor, 1);
  // Shared by the callback and this task, so the answer lives as long as either still needs it.
  auto answer = std::make_shared<PickerAnswer>();
  Status shown = window->choose_folder(std::move(title), std::move(start),
                                       [signal, answer](std::optional<std::filesystem::path> folder) {
                                         {
                                           // The inner scope releases the mutex before the signal
                                           // is sent, so the woken task does not run into a lock
                                           // still held here.
                                           std::lock_guard lock(answer->mu);
                                           answer->folder = std::move(folder);
                                         }
                                         signal->try_send(asio::error_code{}, true);
                                       });
  if (!shown) co_return std::unexpected(std::move(shown).error());
  // as_tuple hands a channel error back as a value instead of throwing. Both values are ignored
  // because the result is read from the answer, which is empty if nothing was stored.
  auto [ec, got] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)got;
  std::lock_guard lock(answer->mu);
  co_return answer->folder;
}

Status restart(const platform::App& app) {
  const auto& process = context::current_process_inputs();
  std::vector<std::string> arguments;
  // The first argument is dropped because the program path is passed separately: three entries
  // leave the last two. The size check also keeps begin() + 1 valid for an empty list.
  if (process.arguments.size() > 1) arguments.assign(process.arguments.begin() + 1, process.arguments.end());
  // Comes before the instance record is closed: if the start fails, the function returns here with
  // the record untouched and this launcher goes on running.
  TARNELL_TRY(start_restarted_launcher(process.program_path, arguments));
  // The new launcher waits for the lock: it is given up now, and the loop ends as the quit of a
  // window does (the window settings are saved on the way out).
  if (auto instance = app.state<InstanceRecord>()) instance->close();
  app.exit(0);
  return {};
}

// The desk of a window run over the application shell.
class AppDeskParts final : public context::DeskParts {
 public:
  explicit AppDeskParts(platform::App app) : app_(std::move(app)) {}
  void send(std::string_view type, nlohmann::json data) const override {
    core::emit_launcher_message(app_, type, std::move(data));
  }
  void emit_state(const context::Host& host) const override { session::emit_state_snapshot(host, app_, *this); }
  void emit_setup_info(const context::Host& host, const std::optional<std::string>& folder) const override {
    session::emit_setup_info(app_, host, folder);
  }
  Status window(context::WindowAction action) const override { return window_action(app_, action); }
  bool window_maximized() const override {
    auto window = app_.get_window(core::kMainWindowLabel);
    // A missing window reads as not maximized.
    return window && window->is_maximized();
  }
  // The namespace is spelled out because the member of the same name hides the free function;
  // pick_folder and restart below need it too.
  void save_window_settings() const override { startup::save_window_settings(app_); }
  Status reload_page() const override {
    auto window = TARNELL_TRY(main_window(app_));
    return window.eval("location.reload()");
  }
  Task<Result<std::optional<std::filesystem::path>>> pick_folder(
      std::string title, std::optional<std::filesystem::path> start) const override {
    return startup::pick_folder(app_, std::move(title), std::move(start));
  }
  Status open_link(std::string_view address) const override { return open_in_browser(address); }
  Status open_folder(const std::filesystem::path& folder) const override { return open_in_browser(folder.string()); }
  Status restart() const override { return startup::restart(app_); }
  Task<Status> refresh_content(const context::Host& host) const override {
    return session::refresh_page_content(app_, context::clone_host(host));
  }

 private:
  platform::App app_;
};

}  // namespace

Status start_restarted_launcher(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  platform::ProcessRequest to_spawn;
  to_spawn.program = program;
  to_spawn.arguments = arguments;
  to_spawn.environment = platform::current_environment();
  // Set after the current environment is copied in, and only in the child's request, which is how
  // the child can tell a restart from an ordinary start.
  platform::set_environment_variable(to_spawn.environment, kRestartHandoverVariable, "1");
  to_spawn.stdin_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(to_spawn);
  if (!child) return fail(Error::wrap(std::string(kRestartFailedText), std::move(child).error()));
  // The child is not waited for: it outlives this process, which ends next.
  return {};
}

context::PageDesk make_app_page_desk(const platform::App& app) {
  return context::PageDesk(std::make_shared<AppDeskParts>(app));
}

}  // namespace tarnell::startup
