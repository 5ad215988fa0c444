/*
 * Checks how a launcher state and an optional progress report become the tray's texts and enabled
 * flags. Most checks start from a ready client, change a few fields and pass the result through
 * compute_tray_view, comparing only the view fields the test is about. The percent, tooltip and
 * balloon helpers are also called directly, where a boundary is easier to reach that way. No test
 * needs a tray, a window or a running launcher, and the cases share no state, so their order does
 * not matter.
 */
#include "startup/tray_status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tarnell::startup {
namespace {

// The baseline has a game folder and a verified client and sets no other flag, so it yields
// "Client is ready" with play enabled. Cases state only their difference from it; changing this
// baseline shifts the meaning of every table below.
TrayInputs ready_state(std::string language = "en") {
  TrayInputs s;
  s.language = std::move(language);
  s.game_folder_empty = false;
  s.verified = true;
  return s;
}

// With the default total of 0 no percent is appended, so a case that gives only a phase can expect
// the bare status text.
TrayProgress progress(std::string phase, std::uint64_t done = 0, std::uint64_t total = 0, bool waiting = false) {
  return TrayProgress{std::move(phase), done, total, waiting};
}

// Several cases set more than one condition on purpose, to pin which rule comes first: running
// beats busy, busy beats paused, paused beats an empty folder, and an empty folder beats an
// unverified client. The count in brackets appears from two logins on and skips the empty name and
// "#1", so the four entries there give "(2)", while the single "a" gives no number.
TEST(TrayStatus, FirstRuleThatHoldsWins) {
  struct Case {
    const char* name;
    TrayInputs state;
    // An empty optional means no progress report exists, which while busy reads as "Checking
    // client", the same text as for a phase without its own wording.
    std::optional<TrayProgress> progress;
    std::string status;
  };
  // Each call builds a fresh baseline and returns it by value, so a change made for one row cannot
  // leak into another.
  auto with = [](auto change) {
    TrayInputs s = ready_state();
    change(s);
    return s;
  };
  // clang-format off
  const Case cases[] = {
      {"running beats busy", with([](TrayInputs& s) { s.running = s.busy = s.paused = true; s.running_games = {"a"}; }),
       std::nullopt, "Game is running"},
      {"two running logins are counted",
       with([](TrayInputs& s) { s.running = true; s.running_games = {"", "#1", "alice", "bob"}; }), std::nullopt,
       "Game is running (2)"},
      {"busy without progress", with([](TrayInputs& s) { s.busy = s.paused = true; }), std::nullopt,
       "Checking client"},
      {"download", with([](TrayInputs& s) { s.busy = true; }), progress("download"), "Downloading client"},
      {"download waiting", with([](TrayInputs& s) { s.busy = true; }), progress("download", 0, 0, true),
       "Waiting for update server"},
      {"apply", with([](TrayInputs& s) { s.busy = true; }), progress("apply"), "Installing update"},
      {"copy", with([](TrayInputs& s) { s.busy = true; }), progress("copy"), "Preparing client"},
      {"resume", with([](TrayInputs& s) { s.busy = true; }), progress("resume"), "Preparing client"},
      {"prepare", with([](TrayInputs& s) { s.busy = true; }), progress("prepare"), "Preparing client"},
      {"other phase", with([](TrayInputs& s) { s.busy = true; }), progress("verify"), "Checking client"},
      {"apply waiting is still apply", with([](TrayInputs& s) { s.busy = true; }), progress("apply", 0, 0, true),
       "Installing update"},
      {"paused", with([](TrayInputs& s) { s.paused = true; s.game_folder_empty = true; }), std::nullopt,
       "Download paused"},
      {"no folder", with([](TrayInputs& s) { s.game_folder_empty = true; s.verified = false; }), std::nullopt,
       "Client is not installed"},
      {"not verified", with([](TrayInputs& s) { s.verified = false; }), std::nullopt,
       "Client verification required"},
      {"ready without routing", ready_state(), std::nullopt, "Client is ready"},
      {"routing, account listed",
       with([](TrayInputs& s) { s.personal_routing = true; s.selected_account = "bob"; s.game_accounts = {"alice", "bob"}; }),
       std::nullopt, "Client is ready"},
      {"routing, no account", with([](TrayInputs& s) { s.personal_routing = true; s.game_accounts = {"alice"}; }),
       std::nullopt, "Sign in and select a game account"},
      {"progress ignored when not busy", ready_state(), progress("download", 1, 2), "Client is ready"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectation's line is the same for the whole
    // table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_tray_view(c.state, c.progress).status, c.status);
  }
}

// The percent is done * 100 / total, rounded down and capped at 100: 199 of 200 gives 99, and 300
// of 200 gives 100. When the product saturates, the result drops far below the real share: kMax /
// 2 of kMax / 2 + 1 becomes kMax divided by 2^63, which is 1. These rows fix that behaviour, so
// widening the arithmetic would fail them.
TEST(TrayStatus, PercentIsAppendedWhileBusyAndSaturates) {
  TrayInputs busy = ready_state();
  busy.busy = true;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    TrayProgress progress;
    std::string status;
  };
  const Case cases[] = {
      {progress("download", 50, 200), "Downloading client · 25%"},
      {progress("download", 50, 0), "Downloading client"},
      {progress("download", 300, 200), "Downloading client · 100%"},
      {progress("apply", 1, 3), "Installing update · 33%"},
      {progress("verify", 199, 200), "Checking client · 99%"},
      // done * 100 would wrap; the product saturates at the largest value instead.
      {progress("download", kMax / 2, kMax / 2 + 1), "Downloading client · 1%"},
      {progress("download", kMax, kMax / 50), "Downloading client · 50%"},
      {progress("download", kMax, kMax), "Downloading client · 1%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(compute_tray_view(busy, c.progress).status, c.status);
  }
  // A zero total yields no percent rather than 0, which also keeps the division from being reached
  // with a zero divisor.
  EXPECT_EQ(tray_percent(0, 0), std::nullopt);
  // The saturated product divided by 1 is still huge, so here the cap decides the result.
  EXPECT_EQ(tray_percent(kMax, 1), 100u);
}

// Play needs a verified client that is neither busy nor paused. The download item is enabled when
// paused, or when busy in a phase that can be paused here (download, copy, resume) but not in
// apply; a progress report without the busy flag does not enable it.
TEST(TrayStatus, MenuItemsFollowTheState) {
  struct Case {
    const char* name;
    TrayInputs state;
    std::optional<TrayProgress> progress;
    bool play, download;
    // Compared even when the item is disabled: the text turns to "Resume download" in the paused
    // row and stays "Pause download" in the others.
    const char* download_text;
  };
  auto with = [](auto change) {
    TrayInputs s = ready_state();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"ready", ready_state(), std::nullopt, true, false, "Pause download"},
      {"not verified", with([](TrayInputs& s) { s.verified = false; }), std::nullopt, false, false, "Pause download"},
      {"paused", with([](TrayInputs& s) { s.paused = true; }), std::nullopt, false, true, "Resume download"},
      {"busy without progress", with([](TrayInputs& s) { s.busy = true; }), std::nullopt, false, false,
       "Pause download"},
      {"busy downloading", with([](TrayInputs& s) { s.busy = true; }), progress("download"), false, true,
       "Pause download"},
      {"busy copying", with([](TrayInputs& s) { s.busy = true; }), progress("copy"), false, true, "Pause download"},
      {"busy resuming", with([](TrayInputs& s) { s.busy = true; }), progress("resume"), false, true, "Pause download"},
      {"busy applying", with([](TrayInputs& s) { s.busy = true; }), progress("apply"), false, false, "Pause download"},
      {"download progress when idle", ready_state(), progress("download"), true, false, "Pause download"},
      {"running without routing", with([](TrayInputs& s) { s.running = true; }), std::nullopt, false, false,
       "Pause download"},
      {"routing: another account runs", with([](TrayInputs& s) {
         // With routing on, a running game blocks play only for its own login, so bob can start
         // while alice plays.
         s.personal_routing = s.running = true;
         s.selected_account = "bob";
         s.game_accounts = {"alice", "bob"};
         s.running_games = {"alice"};
       }),
       std::nullopt, true, false, "Pause download"},
      {"routing: the selected account runs", with([](TrayInputs& s) {
         s.personal_routing = s.running = true;
         s.selected_account = "bob";
         s.game_accounts = {"bob"};
         s.running_games = {"bob"};
       }),
       std::nullopt, false, false, "Pause download"},
      {"routing: account not listed", with([](TrayInputs& s) {
         // Nothing runs here; play is off solely because the selected login is missing from the
         // account list.
         s.personal_routing = true;
         s.selected_account = "carol";
         s.game_accounts = {"bob"};
       }),
       std::nullopt, false, false, "Pause download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = compute_tray_view(c.state, c.progress);
    EXPECT_EQ(view.play_enabled, c.play);
    EXPECT_EQ(view.download_enabled, c.download);
    EXPECT_EQ(view.download_text, c.download_text);
  }
}

// Language codes match exactly, so "RU" in capitals, an empty string and codes without a
// translation all fall back to English.
TEST(TrayStatus, TextsInThreeLanguages) {
  struct Case {
    const char* language;
    const char* show;
    const char* quit;
    const char* play;
    const char* status;
  };
  const Case cases[] = {
      {"uk", "Відкрити лаунчер", "Вийти", "Запустити гру", "Клієнт готовий"},
      {"ru", "Открыть лаунчер", "Выход", "Запуск игры", "Клиент готов"},
      {"en", "Open launcher", "Exit", "Launch game", "Client is ready"},
      {"es", "Open launcher", "Exit", "Launch game", "Client is ready"},
      {"pt", "Open launcher", "Exit", "Launch game", "Client is ready"},
      {"zh", "Open launcher", "Exit", "Launch game", "Client is ready"},
      {"ko", "Open launcher", "Exit", "Launch game", "Client is ready"},
      {"RU", "Open launcher", "Exit", "Launch game", "Client is ready"},
      {"", "Open launcher", "Exit", "Launch game", "Client is ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    auto view = compute_tray_view(ready_state(c.language), std::nullopt);
    EXPECT_EQ(view.show_text, c.show);
    EXPECT_EQ(view.quit_text, c.quit);
    EXPECT_EQ(view.play_text, c.play);
    EXPECT_EQ(view.status, c.status);
    // The tooltip is the fixed title, a line feed and the same status text, so it follows the
    // language through the status while the title stays as it is.
    EXPECT_EQ(view.tooltip, std::string("Tarnell: Launcher\n") + c.status);
  }
  TrayInputs paused = ready_state("ru");
  paused.paused = true;
  EXPECT_EQ(compute_tray_view(paused, std::nullopt).download_text, "Продолжить загрузку");
  EXPECT_EQ(compute_tray_view(paused, std::nullopt).status, "Загрузка приостановлена");
  paused.language = "uk";
  EXPECT_EQ(compute_tray_view(paused, std::nullopt).download_text, "Продовжити завантаження");
  EXPECT_EQ(tray_balloon_text("ru"), "Лаунчер свёрнут в трей. Нажмите, чтобы открыть.");
  EXPECT_EQ(tray_balloon_text("uk"), "Лаунчер згорнуто в трей. Натисніть, щоб відкрити.");
  EXPECT_EQ(tray_balloon_text("ko"), "The launcher is minimized to the tray. Click to open.");
}

// The limit counts characters, not bytes. Cyrillic letters take two bytes each in UTF-8, so a cut
// by bytes would come too early and could split a letter.
TEST(TrayStatus, TooltipIsCutToItsFirst127Characters) {
  EXPECT_EQ(tray_tooltip("Client is ready"), "Tarnell: Launcher\nClient is ready");
  std::string status;
  for (int i = 0; i < 30; ++i) status += "Гру";  // 90 characters, 180 bytes
  // 18 + 90 = 108 characters fit the limit although they take 198 bytes, so nothing is cut.
  std::string tip = tray_tooltip(status);
  EXPECT_EQ(tip, "Tarnell: Launcher\n" + status);
  // Doubling gives 180 characters, which with the title's 18 exceeds 127 and forces the cut.
  status += status;
  tip = tray_tooltip(status);
  // 18 characters of title and line feed, then 109 of the status, never half a character.
  EXPECT_EQ(tip, "Tarnell: Launcher\n" + status.substr(0, 109 * 2));

  TrayInputs s = ready_state("uk");
  s.running = true;
  // Only the number of logins enters the status, so even 150 of them leave the tooltip short and
  // uncut.
  for (int i = 0; i < 150; ++i) s.running_games.push_back("login" + std::to_string(i));
  EXPECT_EQ(compute_tray_view(s, std::nullopt).tooltip, "Tarnell: Launcher\nГру запущено (150)");
}

}  // namespace
}  // namespace tarnell::startup
