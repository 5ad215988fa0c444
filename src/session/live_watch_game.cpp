// The watcher of one started game: the after-launch action once the start has settled, the
// game's exit and what it tells, the launch listener's problems, and the undoing of the
// recording of the start (running games, stream token, window).

#include <chrono>
#include <memory>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/messages.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_launch.hpp"
#include "session/live_reports.hpp"
#include "session/context.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettleWithoutListener = 3s;
constexpr auto kSettleWithListener = 90s;
constexpr auto kCloseGrace = 15s;
constexpr std::uint32_t kWindowLimitFirst = 200;
constexpr std::uint32_t kWindowLimitLast = 235;

// The game's exit, waited for on its own so that the watcher can race it against the timers.
struct ExitSlot {
  platform::ChildProcess child;
  std::optional<std::filesystem::path> exit_status_file;
  std::optional<Result<std::uint32_t>> result;
  CancellationToken ended;  // cancelled once `result` is set
};

Task<void> wait_exit(std::shared_ptr<ExitSlot> slot) {
  platform::ChildProcess child = std::move(slot->child);
  Result<std::uint32_t> code = co_await account::wait_game_exit(std::move(child), std::move(slot->exit_status_file));
  slot->result = std::move(code);
  slot->ended.cancel();
}

// Completes when the start has settled: the game confirmed its launch, the listener's channel
// closed, or the waiting time passed.
Task<void> settle(const std::optional<account::LaunchListener>& listener) {
  using namespace asio::experimental::awaitable_operators;
  if (!listener) {
    co_await sleep_for(kSettleWithoutListener);
    co_return;
  }
  // A closed channel ("Канал запуска закрыт") counts as settled; its error is dropped.
  (void)co_await (account::await_launch_confirmation(*listener) || sleep_for(kSettleWithListener));
}

bool window_step(const Host& host, const platform::App& app, GameWindowStep step, std::string_view language) {
  return session_hooks(host).game_window(app, step, language);
}

void send_notice(const PageDesk& desk, nlohmann::json data) { desk->send("notice", std::move(data)); }

Task<void> watch_game(platform::App app, Host host, WatchedGame game) {
  ScopedWipe wipe_session{game.session};
  const PageDesk desk = page_outlet(app, host);
  auto exit = std::make_shared<ExitSlot>();
  exit->child = std::move(game.process.child);
  exit->exit_status_file = game.process.exit_status_file;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, wait_exit(exit), asio::detached);

  bool hidden = false;
  // Settling: the game's end first skips the after-launch action.
  Task<void> settling = settle(game.listener);
  Status settled = co_await race(exit->ended, std::move(settling));
  if (settled) {
    if (game.after_launch == "close") {
      Task<void> grace = sleep_for(kCloseGrace);
      Status waited = co_await race(exit->ended, std::move(grace));
      if (waited) {
        // The game runs on; the launcher ends through its quit sequence.
        session_hooks(host).begin_quit(app);
        co_return;
      }
    } else if (game.after_launch == "tray") {
      hidden = window_step(host, app, GameWindowStep::HideToTray, game.language);
    } else if (game.after_launch == "minimize") {
      hidden = window_step(host, app, GameWindowStep::Minimize, game.language);
    }
    co_await exit->ended.wait();
  }

  bool window_limit = false;
  const Result<std::uint32_t>& code = *exit->result;
  if (!code) {
    co_await report_operation_failure(host, "game", code.error().full_text(), "");
  } else if (*code >= kWindowLimitFirst && *code <= kWindowLimitLast) {
    window_limit = true;
    const std::uint32_t n = *code - kWindowLimitFirst;
    send_notice(desk,
                nlohmann::json{
                    {"key", "notice.windowLimit"}, {"params", {{"active", n / 6}, {"max", n % 6}}}, {"level", "info"}});
  } else if (*code != 0) {
    const std::string message =
        std::string(account::kGameExitedWithCode) + std::to_string(static_cast<std::int32_t>(*code));
    co_await report_operation_failure(host, "game", message, "");
  }

  if (game.listener) {
    if (!window_limit) {
      if (std::optional<std::string> failure = account::launch_failure_text(*game.listener)) {
        // A refused session ends only while it is still the current one, and only then is the
        // player told: they may have signed in again since the game asked for its ticket.
        const bool session_ended =
            account::launch_session_refused(*game.listener) || *failure == "HTTP 401" || *failure == "sessionExpired";
        if (session_ended) {
          if (end_master_session_if_current(host, desk, game.session))
            send_notice(desk, core::notice_from_error("sessionExpired"));
        } else {
          co_await report_operation_failure(host, "authorization", *failure, "");
          send_notice(desk, core::notice_from_error(*failure));
        }
      }
    }
    account::LaunchListener ending = std::move(*game.listener);
    co_await account::await_launch_listener(std::move(ending));
  }
  // The launch files and the update lock are let go with the game.
  game.process = account::StartedGame{};

  const auto [empty, selected] = host.state->with([&](LauncherState& s) {
    auto it = s.running_games.find(game.label);
    if (it != s.running_games.end() && it->second == game.pid) s.running_games.erase(it);
    host.services->last_game_process_id.store(s.running_games.empty() ? 0 : s.running_games.begin()->second);
    s.running = !s.running_games.empty();
    return std::pair{s.running_games.empty(), s.settings.gameAccount == game.label};
  });
  drop_stream_token(host, game.pid, game.stream_token);
  desk->emit_state(host);

  if (window_limit) {
    window_step(host, app, GameWindowStep::Restore, game.language);
    co_return;
  }
  if (selected) spawn_character_refresh(executor, app, host);
  if (empty && hidden && (game.after_launch == "minimize" || game.after_launch == "tray"))
    window_step(host, app, GameWindowStep::Restore, game.language);
}

}  // namespace

void spawn_game_watcher(const asio::any_io_executor& executor, const platform::App& app, const Host& host,
                        WatchedGame game) {
  asio::co_spawn(executor, watch_game(app, clone_host(host), std::move(game)), asio::detached);
}

}  // namespace tarnell::session
