/*
 * Checks how operations are admitted one at a time and how the state's flags are settled when one
 * ends. `admit_locked` decides on a bare `LauncherState`, `admit` does so through a `StateLock`
 * that threads can share, and `admit_play` first waits for the operation gate of the
 * `SessionServices`. An admission that sets `busy` keeps later ones out until
 * `end_operation_locked` clears it and settles `paused` and `verified` by operation and outcome.
 * Refusals are recognised by the code in the error, not by its text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "support/async.hpp"

#include "session/context.hpp"
#include "session/live_gate.hpp"

namespace tarnell::session {
namespace {

// An error with another code, or with none, gives false. In the concurrent tests such an error is
// counted neither as admitted nor as refused, so the expected sums fall short and the test fails.
bool is_busy(const Status& s) { return !s && launcher_error_code(s.error()) == LauncherErrorCode::Busy; }

TEST(LauncherErrors, CarryTextPageKeyAndAreKnownByCodeNotText) {
  const Error busy = launcher_error(LauncherErrorCode::Busy);
  EXPECT_EQ(busy.message, "Дождитесь завершения операции");
  EXPECT_EQ(launcher_error_page_key(LauncherErrorCode::Busy), "error.busy");
  EXPECT_EQ(launcher_error_page_key(LauncherErrorCode::LoginRequired), "error.launchLoginRequired");
  EXPECT_EQ(launcher_error_page_key(LauncherErrorCode::SessionExpired), "notice.sessionExpired");
  EXPECT_EQ(launcher_error_code(busy), LauncherErrorCode::Busy);
  // The same text without the code is not recognised, so the wording can change without affecting
  // the callers that test for a refusal.
  EXPECT_EQ(launcher_error_code(Error("Дождитесь завершения операции")), std::nullopt);
  EXPECT_EQ(launcher_error_code(Error("x", "Busy")), std::nullopt) << "a service code is no refusal";
  // Wrapping loses the code: a refusal has to be passed on unwrapped for a caller to recognise it.
  EXPECT_EQ(launcher_error_code(Error::wrap("outer", busy)), std::nullopt);
}

TEST(Admission, FollowsTheTable) {
  struct Case {
    const char* name;
    Operation operation;
    bool busy, running, routing;
    std::string selected;
    std::vector<std::string> playing;
    bool admitted;
  };
  // `busy` refuses whatever is asked. A running game refuses too, except for a play with routing,
  // where only the chosen account counts: "b" is admitted while "a" runs, "a" is refused, and an
  // empty choice matches no running login and is admitted.
  const std::vector<Case> cases = {
      {"update when idle", Operation::Update, false, false, false, "", {}, true},
      {"update while busy", Operation::Update, true, false, false, "", {}, false},
      {"verify while a game runs", Operation::Verify, false, true, false, "", {"a"}, false},
      {"setup install while a game runs", Operation::SetupInstall, false, true, false, "", {"a"}, false},
      {"portable verify while busy", Operation::PortableVerify, true, false, false, "", {}, false},
      {"mode while running", Operation::StateCommand, false, true, false, "", {"a"}, false},
      {"language while busy", Operation::LanguageChange, true, false, false, "", {}, false},
      {"play without routing, any game runs", Operation::Play, false, true, false, "b", {"a"}, false},
      {"play with routing, other account runs", Operation::Play, false, true, true, "b", {"a"}, true},
      {"play with routing, same account runs", Operation::Play, false, true, true, "a", {"a"}, false},
      {"play with routing, no account chosen", Operation::Play, false, true, true, "", {"a"}, true},
      {"play while busy", Operation::Play, true, false, true, "b", {}, false},
  };
  for (const auto& c : cases) {
    LauncherState s;
    s.busy = c.busy;
    s.running = c.running;
    // Both flags start as true so that a refusal that wrongly cleared one of them would show in
    // the comparison with `before`.
    s.paused = true;
    s.verified = true;
    s.settings.gameAccount = c.selected;
    // The login is what the admission compares; 42 is just a process id to fill the entry.
    for (const auto& login : c.playing) s.running_games[login] = 42;
    const LauncherState before = s;
    Status r = admit_locked(s, c.operation, c.routing);
    EXPECT_EQ(r.has_value(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_TRUE(is_busy(r)) << c.name;
      EXPECT_EQ(s.busy, before.busy) << c.name;
      EXPECT_EQ(s.paused, before.paused) << c.name;
      EXPECT_EQ(s.verified, before.verified) << c.name;
      EXPECT_EQ(s.settings.setupDismissed, before.settings.setupDismissed) << c.name;
    }
  }
}

TEST(Admission, SetsTheOperationsFlags) {
  LauncherState s;
  s.paused = true;
  s.verified = true;
  ASSERT_TRUE(admit_locked(s, Operation::Update));
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.verified);
  EXPECT_TRUE(s.settings.setupDismissed);

  // A fresh state for each operation: the admission above left `busy` set on `s`, which would
  // refuse the next one.
  LauncherState install;
  install.paused = true;
  ASSERT_TRUE(admit_locked(install, Operation::SetupInstall));
  EXPECT_FALSE(install.settings.setupDismissed) << "only update and verify dismiss the setup";
  EXPECT_FALSE(install.paused);

  LauncherState portable;
  portable.paused = true;
  portable.verified = true;
  ASSERT_TRUE(admit_locked(portable, Operation::PortableVerify));
  EXPECT_TRUE(portable.busy);
  EXPECT_TRUE(portable.paused) << "portable verify leaves paused alone";
  EXPECT_FALSE(portable.verified);

  // A language change drops `verified` but does not hold `busy`, so no end step is needed to free
  // the launcher again.
  LauncherState lang;
  lang.verified = true;
  ASSERT_TRUE(admit_locked(lang, Operation::LanguageChange));
  EXPECT_FALSE(lang.busy);
  EXPECT_FALSE(lang.verified);

  // A state command is only checked for admission and changes neither flag.
  LauncherState mode;
  mode.verified = true;
  ASSERT_TRUE(admit_locked(mode, Operation::StateCommand));
  EXPECT_FALSE(mode.busy);
  EXPECT_TRUE(mode.verified);
}

TEST(Admission, ExactlyOneOfManyConcurrentUpdatesIsAdmitted) {
  for (int round = 0; round < 50; ++round) {
    // A new state each round, since nothing ends the admitted operation and its `busy` would
    // refuse the whole next round.
    StateLock state{LauncherState{}};
    constexpr int kTasks = 16;
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    // Holds the 16 threads until the last has arrived, so that their admissions really compete.
    std::barrier start(kTasks);
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // `i` is captured by value because the loop changes it while the threads already run.
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        // Half ask for an update and half for a verify: one `busy` flag shuts out both kinds.
        Status r = admit(state, i % 2 == 0 ? Operation::Update : Operation::Verify);
        if (r)
          ++admitted;
        else if (is_busy(r))
          ++refused;
      });
    }
    // Destroying a `jthread` joins it, so both counters are final when they are read below.
    tasks.clear();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(refused.load(), kTasks - 1);
    EXPECT_TRUE(state.with([](LauncherState& s) { return s.busy; }));
  }
}

// Coroutines take their inputs as parameters: a lambda's captures would not outlive its call.
Task<void> try_play(SessionServices& session, StateLock& state, bool routing, std::atomic<int>& admitted,
                    std::atomic<int>& refused, std::atomic<int>& ended) {
  auto admitted_play = co_await admit_play(session, state, routing);
  // Reduces the result to a plain `Status`, so that `is_busy` can judge it as in the thread test.
  Status r = admitted_play ? Status{} : fail(admitted_play.error());
  if (r)
    ++admitted;
  else if (is_busy(r))
    ++refused;
  // Counted last: once `ended` reaches the number of tasks, the other two counters are complete.
  ++ended;
}

TEST(PlayAdmission, ConcurrentTasksUnderTheGateAdmitExactlyOne) {
  Runtime runtime(4);
  for (int round = 0; round < 20; ++round) {
    SessionServices session;
    LauncherState initial;
    // A game of "alpha" runs while "beta" is chosen, and the tasks play with routing. The running
    // game therefore refuses none of them, and the 31 refusals can only come from the `busy` set
    // by the one admitted.
    initial.running = true;
    initial.running_games["alpha"] = 7;
    initial.settings.gameAccount = "beta";
    StateLock state{std::move(initial)};
    constexpr int kTasks = 32;
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < kTasks; ++i) runtime.spawn(try_play(session, state, true, admitted, refused, ended));
    while (ended.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(refused.load(), kTasks - 1);
    // The gate is free again once the admissions are done.
    auto gate = session.operation_gate.try_lock();
    EXPECT_TRUE(gate);
  }
}

TEST(PlayAdmission, WaitsWhileTheGateIsHeldForAnAccountChange) {
  Runtime runtime(2);
  SessionServices session;
  StateLock state{LauncherState{}};
  auto held = session.operation_gate.try_lock();  // a sign-in replacing the session
  ASSERT_TRUE(held);
  std::atomic<int> admitted{0}, refused{0}, ended{0};
  runtime.spawn(try_play(session, state, false, admitted, refused, ended));
  // Gives the task time to reach the gate. A task that is slow to start also passes the two checks
  // below, so the pause cannot make the test fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.load(), 0);
  // The gate comes before the state: a waiting play has not claimed `busy` yet.
  EXPECT_FALSE(state.with([](LauncherState& s) { return s.busy; }));
  held.unlock();
  while (ended.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_TRUE(state.with([](LauncherState& s) { return s.busy; }));
}

TEST(OperationEnd, SetsPausedAndVerifiedByTheOperation) {
  struct Case {
    const char* name;
    Operation operation;
    Outcome outcome;
    bool cancel_flag;       // the last request was a cancel
    bool verified_at_end;   // the stored flag when the end step runs
    bool verified_before;   // setup install: the flag before the admission
    // Null when the operation has no error to hand over. The errors pointed to are declared before
    // the table and outlive it.
    const Error* error;     // play: the error it ended with
    bool paused, verified;  // expected
  };
  const Error login = launcher_error(LauncherErrorCode::LoginRequired);
  const Error busy = launcher_error(LauncherErrorCode::Busy);
  const Error other("Нет загрузчика");
  // Cancelled without the cancel flag is a pause and keeps `paused`; with the flag it clears it.
  // An installation that did not succeed goes back to `verified_before`, so true returns even
  // though the stored flag is false. A play refused for login or as busy leaves `verified` alone,
  // while another error clears it.
  const std::vector<Case> cases = {
      {"paused update", Operation::Update, Outcome::Cancelled, false, false, false, nullptr, true, false},
      {"cancelled update", Operation::Update, Outcome::Cancelled, true, false, false, nullptr, false, false},
      {"failed verify", Operation::Verify, Outcome::Failed, false, false, false, nullptr, false, false},
      {"good verify", Operation::Verify, Outcome::Succeeded, false, false, false, nullptr, false, true},
      {"failed install keeps verified", Operation::SetupInstall, Outcome::Failed, false, false, true, nullptr, false,
       true},
      // A paused installation stays resumable; a cancelled one does not.
      {"paused install", Operation::SetupInstall, Outcome::Cancelled, false, false, false, nullptr, true, false},
      {"cancelled install", Operation::SetupInstall, Outcome::Cancelled, true, false, true, nullptr, false, true},
      {"good install", Operation::SetupInstall, Outcome::Succeeded, false, false, false, nullptr, false, true},
      {"portable verify keeps paused", Operation::PortableVerify, Outcome::Failed, false, true, false, nullptr, true,
       false},
      {"play started", Operation::Play, Outcome::Succeeded, false, false, false, nullptr, true, true},
      {"play refused for login", Operation::Play, Outcome::Failed, false, true, false, &login, true, true},
      {"play refused busy", Operation::Play, Outcome::Failed, false, true, false, &busy, true, true},
      {"play failed", Operation::Play, Outcome::Failed, false, true, false, &other, true, false},
      {"installer", Operation::LauncherUpdateInstall, Outcome::Failed, false, true, false, nullptr, true, true},
  };
  for (const auto& c : cases) {
    LauncherState s;
    s.busy = true;
    // Starts as true, so an expected true means that the end step kept it and a false that it
    // cleared it.
    s.paused = true;
    s.verified = c.verified_at_end;
    OperationEnd end;
    end.outcome = c.outcome;
    end.verified_before = c.verified_before;
    end.error = c.error;
    end_operation_locked(s, c.operation, end, c.cancel_flag);
    EXPECT_FALSE(s.busy) << c.name;
    EXPECT_EQ(s.paused, c.paused) << c.name;
    EXPECT_EQ(s.verified, c.verified) << c.name;
  }
}

TEST(CurrentSession, NeedsASignedInSession) {
  SessionServices runtime;
  auto none = current_session(runtime);
  ASSERT_FALSE(none);
  // An empty slot is reported as a required login, a code that the page has a text key for, not as
  // an expired session.
  EXPECT_EQ(launcher_error_code(none.error()), LauncherErrorCode::LoginRequired);
  EXPECT_EQ(launcher_error_page_key(*launcher_error_code(none.error())), "error.launchLoginRequired");
  runtime.session_slot.set(std::string(64, 'a'));
  auto some = current_session(runtime);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, std::string(64, 'a'));
}

}  // namespace
}  // namespace tarnell::session
