/*
 * Keeps one shared hooks record in the session services and looks it up for the session commands,
 * so the install has to come before the first lookup.
 */
#include "context/session_hooks.hpp"

#include <cstdio>
#include <exception>

#include "context/launcher_context.hpp"

namespace tarnell::context {

namespace {
constexpr std::string_view kNoSessionHooksText = "Сессия запущена без обработчиков";
}  // namespace

Status install_session_hooks(SessionServices& runtime, std::shared_ptr<SessionHooks> hooks) {
  // Refused before the assignment, so a null argument leaves a record installed earlier in place.
  if (!hooks) return fail(std::string(kNoSessionHooksText));
  runtime.hooks = std::move(hooks);
  return {};
}

const SessionHooks& session_hooks(const Host& host) {
  if (!host.services->hooks) {
    std::fprintf(stderr, "%s\n", std::string(kNoSessionHooksText).c_str());
    std::terminate();
  }
  return *host.services->hooks;
}

PageDesk page_outlet(const platform::App& app, const Host& host) { return session_hooks(host).page_desk(app); }

}  // namespace tarnell::context
