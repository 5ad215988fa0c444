#pragma once
// Session hooks whose every operation is a function that a test may put in its place: each one
// starts as another record's own (the desktop run's, or the test defaults), so a test sees or
// changes one operation on its way and the rest runs as it would.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "client/transfer_progress.hpp"
#include "context/launcher_context.hpp"
#include "context/session_hooks.hpp"

namespace tarnell::test {

class AdjustableHooks final : public context::SessionHooks {
 public:
  using Command = std::function<Task<Status>(const platform::App&, const context::Host&, nlohmann::json)>;
  using Check = std::function<Task<Result<bool>>(const platform::App&, const context::Host&, nlohmann::json)>;

  struct Operations {
    std::function<context::PageDesk(const platform::App&)> page_desk;
    Check check_page_ready;
    Command run_launcher_update_command;
    std::function<void(const platform::App&, const context::Host&)> start_background_task;
    std::function<bool(const platform::App&, context::GameWindowStep, std::string_view)> game_window;
    std::function<void(const platform::App&)> begin_quit;
    std::function<void(const platform::App&, const context::Host&)> refresh_tray;
    std::function<void(const platform::App&, const context::Host&, const client::TransferProgress&)>
        refresh_tray_progress;
  };

  explicit AdjustableHooks(Operations operations) : on(std::move(operations)) {}

  // Every operation that of `inner`.
  static Operations of(std::shared_ptr<const context::SessionHooks> inner) {
    Operations o;
    o.page_desk = [inner](const platform::App& app) { return inner->page_desk(app); };
    o.check_page_ready = [inner](const platform::App& app, const context::Host& host, nlohmann::json command) {
      return inner->check_page_ready(app, host, std::move(command));
    };
    o.run_launcher_update_command = [inner](const platform::App& app, const context::Host& host,
                                            nlohmann::json command) {
      return inner->run_launcher_update_command(app, host, std::move(command));
    };
    o.start_background_task = [inner](const platform::App& app, const context::Host& host) {
      inner->start_background_task(app, host);
    };
    o.game_window = [inner](const platform::App& app, context::GameWindowStep step, std::string_view language) {
      return inner->game_window(app, step, language);
    };
    o.begin_quit = [inner](const platform::App& app) { inner->begin_quit(app); };
    o.refresh_tray = [inner](const platform::App& app, const context::Host& host) { inner->refresh_tray(app, host); };
    o.refresh_tray_progress = [inner](const platform::App& app, const context::Host& host,
                                      const client::TransferProgress& progress) {
      inner->refresh_tray_progress(app, host, progress);
    };
    return o;
  }

  // The operations; a test replaces any of them before the run uses it.
  Operations on;

  context::PageDesk page_desk(const platform::App& app) const override { return on.page_desk(app); }
  // The awaited operations run on copies of the function and its arguments, so that a test may
  // put another one in place while one runs.
  Task<Result<bool>> check_page_ready(const platform::App& app, const context::Host& host,
                                      nlohmann::json command) const override {
    return check(on.check_page_ready, app, host, std::move(command));
  }
  Task<Status> run_launcher_update_command(const platform::App& app, const context::Host& host,
                                           nlohmann::json command) const override {
    return run(on.run_launcher_update_command, app, host, std::move(command));
  }
  void start_background_task(const platform::App& app, const context::Host& host) const override {
    on.start_background_task(app, host);
  }
  bool game_window(const platform::App& app, context::GameWindowStep step, std::string_view language) const override {
    return on.game_window(app, step, language);
  }
  void begin_quit(const platform::App& app) const override { on.begin_quit(app); }
  void refresh_tray(const platform::App& app, const context::Host& host) const override { on.refresh_tray(app, host); }
  void refresh_tray_progress(const platform::App& app, const context::Host& host,
                             const client::TransferProgress& progress) const override {
    on.refresh_tray_progress(app, host, progress);
  }

 private:
  static Task<Result<bool>> check(Check f, platform::App app, context::Host host, nlohmann::json command) {
    co_return co_await f(app, host, std::move(command));
  }
  static Task<Status> run(Command f, platform::App app, context::Host host, nlohmann::json command) {
    co_return co_await f(app, host, std::move(command));
  }
};

}  // namespace tarnell::test
