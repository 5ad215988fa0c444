/*
 * Answers the session commands from fixed data by changing the shared launcher state under its
 * lock and sending the page messages and a fresh state snapshot through the outlets. The snapshot
 * follows once the lock is released. The play and simulate commands are coroutines that wait
 * between their state changes, so `running` and `busy` in the shared state are what other commands
 * see of them meanwhile. A simulation also polls the shared stop flag, which the reset raises. The
 * progress of the stream view is kept apart from the launcher state, in the host's services.
 */
#include "session/demo_mode.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/folders.hpp"
#include "core/messages.hpp"
#include "core/model_settings.hpp"
#include "session/context.hpp"
#include "session/model_snapshot.hpp"

namespace tarnell::session {
namespace {

bool stop_requested(const Host& host) { return host.demo_stop->load(); }

}  // namespace

Task<Status> demo_play(const Host& host, const DemoOutlets& out) {
  send_demo_notice(out, host);
  {
    // The inner block drops the lock before the snapshot and the wait; holding it across
    // `co_await` would block every other user of the state for the whole simulated game.
    auto state = host.state->lock();
    if (state->busy) co_return fail(std::string(demo::kBusyText));
    state->running = true;
  }
  out.desk->emit_state(host);
  co_await sleep_for(out.play_time);
  host.state->with([](LauncherState& s) { s.running = false; });
  out.desk->emit_state(host);
  co_return Status{};
}

Status demo_login(const Host& host, const DemoOutlets& out) {
  send_demo_notice(out, host);
  {
    auto state = host.state->lock();
    state->account_profile = demo::profile();
    state->game_accounts = demo::game_accounts();
    state->delegated_accounts = demo::delegated_accounts();
    state->settings.gameAccount = std::string(demo::kPlayer);
    // Sent under the lock, so that no later change of the profile can overtake it.
    out.desk->send("account", state->account_profile);
  }
  out.desk->emit_state(host);
  out.desk->send("loginFinished", nlohmann::json::object());
  return {};
}

Status demo_logout(const Host& host, const DemoOutlets& out) {
  host.state->with([](LauncherState& s) {
    s.account_profile = nlohmann::json::object();
    s.game_accounts.clear();
    s.delegated_accounts = nlohmann::json::object();
    s.settings.gameAccount.clear();
  });
  out.desk->send("account", nlohmann::json::object());
  out.desk->emit_state(host);
  return {};
}

Status demo_create_game_account(const Host& host, const DemoOutlets& out, const nlohmann::json& command) {
  send_demo_notice(out, host);
  const std::string login = core::text_member(command, "login");
  // A bad login is reported to the page as its own message and the command still succeeds, with
  // the state untouched.
  if (!demo::valid_login(login)) {
    out.desk->send("gameAccountCreateError", {{"key", "error.invalidGameAccount"}});
    return {};
  }
  host.state->with([&login](LauncherState& s) {
    // A login already in the list is not added twice, but it is still selected and reported as
    // created.
    if (std::find(s.game_accounts.begin(), s.game_accounts.end(), login) == s.game_accounts.end())
      s.game_accounts.push_back(login);
    s.settings.gameAccount = login;
  });
  out.desk->emit_state(host);
  out.desk->send("gameAccountCreated", {{"login", login}});
  return {};
}

Task<Status> demo_simulate(const Host& host, const DemoOutlets& out, std::string_view phase) {
  {
    auto state = host.state->lock();
    // The check and the setting of `busy` share one lock, so two simulations started together
    // cannot both pass.
    if (state->busy || state->running) co_return fail(std::string(demo::kBusyText));
    state->paused = false;
    state->verified = false;
    state->busy = true;
    state->settings.setupDismissed = true;
    if (state->settings.gameFolder.empty()) state->settings.gameFolder = core::default_game_folder().string();
  }
  // Lowered only after this run has claimed `busy`. A flag left raised by an earlier reset would
  // otherwise pause the run before its first progress message.
  host.demo_stop->store(false);
  send_demo_notice(out, host);
  // This early return must give `busy` back, or later simulations would be refused.
  if (Status saved = save_settings(host); !saved) {
    host.state->with([](LauncherState& s) { s.busy = false; });
    co_return saved;
  }
  out.desk->emit_state(host);
  for (int step = 0; step <= demo::kLastStep; ++step) {
    // The flag is read before each message: a stop raised during the wait after step 40 ends the
    // run without sending step 41. A stopped run counts as success and leaves `paused` set.
    if (stop_requested(host)) {
      host.state->with([](LauncherState& s) {
        s.busy = false;
        s.paused = true;
      });
      out.desk->emit_state(host);
      co_return Status{};
    }
    out.desk->send("progress", demo::progress_step(phase, step));
    co_await sleep_for(out.step_wait);
  }
  // Reached only after step 100; both phases end the same way, with the client verified and its
  // version known.
  host.state->with([](LauncherState& s) {
    s.verified = true;
    s.busy = false;
    s.client_version = std::string(demo::kClientVersion);
  });
  out.desk->emit_state(host);
  send_demo_notice(out, host);
  co_return Status{};
}

Status demo_reset(const Host& host, const DemoOutlets& out) {
  host.demo_stop->store(true);
  host.state->with([](LauncherState& s) {
    s.settings = core::default_settings();
    s.account_profile = nlohmann::json::object();
    s.game_accounts.clear();
    s.delegated_accounts = nlohmann::json::object();
    s.client_version.reset();
    s.verified = false;
    s.running = false;
    s.running_games.clear();
    // `busy` belongs to a running simulation, which clears it at its next step.
  });
  host.services->demo_stream.set(demo::StreamSteps{});
  TARNELL_TRY(save_settings(host));
  out.desk->emit_state(host);
  out.desk->send("account", nlohmann::json::object());
  out.desk->send("streamState", demo_stream_view(host));
  return {};
}

nlohmann::json demo_stream_view(const Host& host) { return demo::stream_state(host.services->demo_stream.get()); }

nlohmann::json demo_stream_command(const Host& host, std::string_view command) {
  // The walk is advanced and copied in one call, so the answer describes the step this command
  // made even if another command follows at once.
  demo::StreamSteps steps = host.services->demo_stream.with([&](demo::StreamSteps& walk) {
    walk = demo::stream_step(walk, command);
    return walk;
  });
  return demo::stream_state(steps);
}

DemoOutlets demo_outlets(const platform::App& app, const Host& host) {
  const PageDesk desk = page_outlet(app, host);
  DemoOutlets out;
  out.desk = desk;
  out.step_wait = host.services->demo_step_wait;
  out.play_time = host.services->demo_play_time;
  return out;
}

void send_demo_notice(const DemoOutlets& out, const Host& host) {
  std::string language = host.state->with([](LauncherState& s) { return s.settings.language; });
  out.desk->send("notice", demo::notice(language));
}

}  // namespace tarnell::session
