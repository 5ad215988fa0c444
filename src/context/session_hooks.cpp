#include "context/session_hooks.hpp"

#include <cstdio>
#include <exception>

#include "context/launcher_context.hpp"

namespace tarnell::context {

Status check_session_hooks(const SessionHooks& hooks) {
  const std::pair<std::string_view, bool> members[] = {
      {"page_desk", bool(hooks.page_desk)},
      {"check_page_ready", bool(hooks.check_page_ready)},
      {"run_launcher_update_step", bool(hooks.run_launcher_update_step)},
      {"run_launcher_update_command", bool(hooks.run_launcher_update_command)},
      {"start_background_task", bool(hooks.start_background_task)},
      {"game_window", bool(hooks.game_window)},
      {"begin_quit", bool(hooks.begin_quit)},
      {"refresh_tray", bool(hooks.refresh_tray)},
      {"refresh_tray_progress", bool(hooks.refresh_tray_progress)},
  };
  for (const auto& [name, set] : members)
    if (!set) return fail("Сессия запущена без обработчика «" + std::string(name) + "»");
  return {};
}

Status install_session_hooks(SessionServices& runtime, SessionHooks hooks) {
  TARNELL_TRY(check_session_hooks(hooks));
  runtime.hooks = std::make_shared<SessionHooks>(std::move(hooks));
  return {};
}

const SessionHooks& session_hooks(const Host& host) {
  if (!host.services->hooks) {
    std::fputs("Сессия запущена без обработчиков\n", stderr);
    std::terminate();
  }
  return *host.services->hooks;
}

PageDesk page_outlet(const platform::App& app, const Host& host) { return session_hooks(host).page_desk(app); }

}  // namespace tarnell::context
