// The router's demonstration table: every page command that the demonstration answers, by name,
// with its simulated body. A name outside it only shows the demonstration notice.

#include <map>

#include "session/context.hpp"
#include "session/live_stream_commands.hpp"
#include "session/router.hpp"
#include "session/router_demo.hpp"

namespace tarnell::session {
namespace {

// A command body with copies of the context and the outlets of its own.
using DemoCommand = Task<Status> (*)(Host, DemoOutlets, nlohmann::json);

Task<Status> play(Host host, DemoOutlets out, nlohmann::json) { co_return co_await demo_play(host, out); }
Task<Status> login(Host host, DemoOutlets out, nlohmann::json) { co_return demo_login(host, out); }
Task<Status> logout(Host host, DemoOutlets out, nlohmann::json) { co_return demo_logout(host, out); }
Task<Status> cancel_login(Host, DemoOutlets out, nlohmann::json) {
  out.send("loginFinished", nlohmann::json::object());
  co_return Status{};
}
Task<Status> refresh_game_accounts(Host, DemoOutlets out, nlohmann::json) {
  out.snapshot();
  out.send("gameAccountsRefreshFinished", nlohmann::json::object());
  co_return Status{};
}
Task<Status> create_game_account(Host host, DemoOutlets out, nlohmann::json command) {
  co_return demo_create_game_account(host, out, command);
}
Task<Status> download(Host host, DemoOutlets out, nlohmann::json) {
  co_return co_await demo_simulate(host, out, "download");
}
Task<Status> check(Host host, DemoOutlets out, nlohmann::json) { co_return co_await demo_simulate(host, out, "check"); }
Task<Status> stop(Host host, DemoOutlets, nlohmann::json) {
  host.demo_stop->store(true);
  co_return Status{};
}
Task<Status> stream_refresh(Host host, DemoOutlets out, nlohmann::json) {
  out.send("streamState", demo_stream_view(host));
  co_return Status{};
}
// The other stream commands walk the stream view one step on: the notice, then the view.
Task<Status> stream_command(Host host, DemoOutlets out, nlohmann::json command) {
  send_demo_notice(out, host);
  out.send("streamState", demo_stream_command(host, page_command_name(command)));
  co_return Status{};
}
Task<Status> reset(Host host, DemoOutlets out, nlohmann::json) { co_return demo_reset(host, out); }

const std::map<std::string_view, DemoCommand>& demo_commands() {
  static const std::map<std::string_view, DemoCommand> table = [] {
    std::map<std::string_view, DemoCommand> commands = {
        {"play", play},
        {"login", login},
        {"logout", logout},
        {"cancelLogin", cancel_login},
        {"refreshGameAccounts", refresh_game_accounts},
        {"createGameAccount", create_game_account},
        {"update", download},
        {"setupInstall", download},
        {"verify", check},
        {"pause", stop},
        {"cancel", stop},
        {"previewReset", reset},
    };
    for (std::string_view name : kStreamCommands) commands.emplace(name, stream_command);
    commands.insert_or_assign("streamRefresh", stream_refresh);
    return commands;
  }();
  return table;
}

}  // namespace

Task<Status> run_demo_command(Host host, DemoOutlets out, nlohmann::json command) {
  auto found = demo_commands().find(page_command_name(command));
  if (found == demo_commands().end()) {
    send_demo_notice(out, host);
    co_return Status{};
  }
  co_return co_await found->second(std::move(host), std::move(out), std::move(command));
}

Task<Status> run_demo_page_command(const platform::App& app, const Host& host, nlohmann::json command) {
  // Not a coroutine itself: the task owns copies of everything it needs.
  return run_demo_command(clone_host(host), demo_outlets(app, host), std::move(command));
}

}  // namespace tarnell::session
