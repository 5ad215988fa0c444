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
  return {};
}

// The picker's answer, handed from the main thread to the waiting task.
struct PickerAnswer {
  std::mutex mu;
  std::optional<std::filesystem::path> folder;
};

Task<Result<std::optional<std::filesystem::path>>> pick_folder(platform::App app, std::string title,
                                                               std::optional<std::filesystem::path> start) {
  auto window = main_window(app);
  if (!window) co_return std::unexpected(std::move(window).error());
  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<SignalChannel>(executor, 1);
  auto answer = std::make_shared<PickerAnswer>();
  Status shown = window->choose_folder(std::move(title), std::move(start),
                                       [signal, answer](std::optional<std::filesystem::path> folder) {
                                         {
                                           std::lock_guard lock(answer->mu);
                                           answer->folder = std::move(folder);
                                         }
                                         signal->try_send(asio::error_code{}, true);
                                       });
  if (!shown) co_return std::unexpected(std::move(shown).error());
  auto [ec, got] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)got;
  std::lock_guard lock(answer->mu);
  co_return answer->folder;
}

Status restart(const platform::App& app) {
  const auto& process = context::current_process_inputs();
  std::vector<std::string> arguments;
  if (process.arguments.size() > 1) arguments.assign(process.arguments.begin() + 1, process.arguments.end());
  TARNELL_TRY(start_restarted_launcher(process.program_path, arguments));
  // The new launcher waits for the lock: it is given up now, and the loop ends as the quit of a
  // window does (the window settings are saved on the way out).
  if (auto instance = app.state<InstanceRecord>()) instance->close();
  app.exit(0);
  return {};
}

}  // namespace

Status start_restarted_launcher(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  platform::ProcessRequest to_spawn;
  to_spawn.program = program;
  to_spawn.arguments = arguments;
  to_spawn.environment = platform::current_environment();
  platform::set_environment_variable(to_spawn.environment, kRestartHandoverVariable, "1");
  to_spawn.stdin_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(to_spawn);
  if (!child) return fail(Error::wrap(std::string(kRestartFailedText), std::move(child).error()));
  // The child is not waited for: it outlives this process, which ends next.
  return {};
}

context::PageDesk make_app_page_desk(const platform::App& app) {
  context::PageDesk desk;
  desk.send = [app](std::string_view type, nlohmann::json data) {
    core::emit_launcher_message(app, type, std::move(data));
  };
  desk.emit_state = [app](const context::Host& host) { session::emit_state_snapshot(host, app); };
  desk.emit_setup_info = [app](const context::Host& host, const std::optional<std::string>& folder) {
    session::emit_setup_info(app, host, folder);
  };
  desk.window = [app](context::WindowAction action) { return window_action(app, action); };
  desk.window_maximized = [app] {
    auto window = app.get_window(core::kMainWindowLabel);
    return window && window->is_maximized();
  };
  desk.save_window_settings = [app] { save_window_settings(app); };
  desk.reload_page = [app]() -> Status {
    auto window = TARNELL_TRY(main_window(app));
    return window.eval("location.reload()");
  };
  desk.pick_folder = [app](std::string title, std::optional<std::filesystem::path> start) {
    return pick_folder(app, std::move(title), std::move(start));
  };
  desk.open_link = [](std::string_view address) { return open_in_browser(address); };
  desk.open_folder = [](const std::filesystem::path& folder) { return open_in_browser(folder.string()); };
  desk.restart = [app] { return restart(app); };
  desk.refresh_content = [app](const context::Host& host) -> Task<Status> {
    co_return co_await session::refresh_page_content(app, context::clone_host(host));
  };
  return desk;
}

}  // namespace tarnell::startup
