// The pieces around the client operations: the admission that stores the token with `busy`,
// pause and cancel with nothing running, the portable client's verification, the desktop
// shortcut, the quit sequence and the report context and receiver.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/temp_dir.hpp"
#include "platform/autostart.hpp"
#include "platform/system_info.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "session/dispatch.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_client_shortcut.hpp"
#include "session/live_gate.hpp"
#include "session/live_quit.hpp"
#include "session/live_reports.hpp"
#include "session/page_desk_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using context::LauncherState;
using nlohmann::json;
using session::PauseOrCancel;
using session::PauseOrCancelEffect;

// Checks that an admission leaves `busy`, the token and the pause-or-cancel flag in agreement, so
// that a request arriving directly afterwards has something to interrupt.
TEST(ClientAdmission, TheTokenIsInTheSlotWhenBusyIsSet) {
  context::SessionServices runtime;
  context::StateLock state{LauncherState{}};
  // Left as a cancelled operation would leave it: true stands for cancel, false for pause. The
  // admission has to reset it, or a plain interruption would discard the work.
  runtime.cancel_or_pause = true;
  state.with([](LauncherState& s) { s.verified = true; });
  auto admitted = session::admit_client_operation(runtime, state, session::Operation::Update);
  ASSERT_TRUE(admitted);
  // The admission hands back the flag as it was, so that an operation which does not finish can
  // keep it.
  EXPECT_TRUE(admitted->verified_before);
  EXPECT_FALSE(runtime.cancel_or_pause.load()) << "a new operation starts as a pause";
  // A pause right after the admission finds the token.
  EXPECT_EQ(session::request_pause_or_cancel(runtime, state, PauseOrCancel::Pause), PauseOrCancelEffect::Interrupted);
  // The admitted token and the one in the slot share their state, so a request made through the
  // slot is seen by the operation.
  EXPECT_TRUE(admitted->token.is_cancelled());
  // A refused admission leaves the slot and the flag alone.
  runtime.cancel_or_pause = true;
  auto refused = session::admit_client_operation(runtime, state, session::Operation::Verify);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(runtime.cancel_or_pause.load());
  EXPECT_TRUE(runtime.current_operation_slot.get().has_value());
}

// Without a running operation a pause has nothing to do, while a cancel has staged work to remove.
// It takes `busy` for that time, unless something else already has it.
TEST(ClientAdmission, ACancelWithNothingRunningReservesTheDiscard) {
  struct Case {
    const char* name;
    bool busy;  // another operation (a game start) is busy without a token
    PauseOrCancel request;
    PauseOrCancelEffect effect;
    bool busy_after;
  };
  const Case cases[] = {
      {"idle pause", false, PauseOrCancel::Pause, PauseOrCancelEffect::Nothing, false},
      {"idle cancel", false, PauseOrCancel::Cancel, PauseOrCancelEffect::DiscardReserved, true},
      {"cancel while a game starts", true, PauseOrCancel::Cancel, PauseOrCancelEffect::Nothing, true},
  };
  for (const auto& c : cases) {
    context::SessionServices runtime;
    context::StateLock state{LauncherState{}};
    state.with([&](LauncherState& s) {
      s.busy = c.busy;
      // Every case starts paused, which makes it visible that the end of the discard clears the
      // flag.
      s.paused = true;
    });
    EXPECT_EQ(session::request_pause_or_cancel(runtime, state, c.request), c.effect) << c.name;
    // After an idle cancel `busy` is true although no operation runs; in the third case it is
    // still the game start's own.
    EXPECT_EQ(state.with([](LauncherState& s) { return s.busy; }), c.busy_after) << c.name;
    // While the discard holds `busy`, no operation is admitted.
    if (c.effect == PauseOrCancelEffect::DiscardReserved) {
      EXPECT_FALSE(session::admit_client_operation(runtime, state, session::Operation::Update)) << c.name;
      // Gives `busy` back and here clears `paused` too. Until this call each new operation would
      // be refused.
      session::end_discard(state, true);
      EXPECT_FALSE(state.with([](LauncherState& s) { return s.busy || s.paused; })) << c.name;
    }
  }
}

// A client checked against a signed manifest in the data folder, without a release server. The
// files on disk and the manifest's entries come from the same calls of `add`, so they match until
// a test changes a file.
class PortableClient : public ::testing::Test {
 protected:
  void SetUp() override {
    host = desk_test_host(dir / "data");
    // Belongs to the private key that seals the manifest below; with another key its signature
    // would not hold.
    host.release_key = release_public_key();
    // The name under which the manifest is written to the data folder further down. It also makes
    // the client count as portable.
    host.config.installedManifest = "client-manifest.json";
    host.state->with([&](LauncherState& s) { s.settings.gameFolder = game.string(); });
    test::hooks_of(host).on.page_desk = [this](const platform::App&) { return recorder.desk(); };
    manifest.format = 1;
    manifest.purpose = std::string(release::kInstalledClientPurpose);
    manifest.version = "1.0.0";
    manifest.executable = "system/l2.exe";
    add("system/l2.exe", "MZ loader");
    add("data/a.bin", std::string(70'000, 'a'));
    add(std::string(release::kIntegrityHostFile), "host");
    add(std::string(release::kNativeLauncherFile), "native");
    // Has to follow the last `add`, because the seal covers the file list as it is at this moment.
    dir.write("data/client-manifest.json", sealed_bundle_manifest(manifest, release_private_key()));
  }
  // Writes the file and enters its size and hash, so both always describe the same content.
  void add(const std::string& path, const std::string& content) {
    dir.write("game/" + path, content);
    manifest.files.push_back({path, content.size(), sha256_hex(content), false});
  }
  Status command(json message) {
    return run_task(session::dispatch_command(platform::App{}, host, recorder.desk(), message));
  }

  TempDir dir;
  RecordingDesk recorder;
  context::Host host;
  fs::path game = dir / "game";
  release::BundleManifest manifest;
};

// Verifies an intact client and then one with a changed file. The second run must withdraw
// `verified`, since a portable client is not repaired.
TEST_F(PortableClient, VerifyChecksTheSignedBundle) {
  ASSERT_TRUE(command({{"command", "verify"}}));
  EXPECT_FALSE(recorder.last("notice").has_value()) << recorder.last("notice")->dump();
  EXPECT_TRUE(host.state->with([](LauncherState& s) { return s.verified && !s.busy; }));
  auto p = recorder.last("progress");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["phase"], "check");
  EXPECT_EQ((*p)["percent"], 100);

  // The same 70,000 bytes in length, so comparing sizes would find nothing and the hash has to.
  dir.write("game/data/a.bin", std::string(70'000, 'b'));
  host.state->with([](LauncherState& s) { s.paused = true; });
  ASSERT_TRUE(command({{"command", "verify"}}));
  auto notice = recorder.last("notice");
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->value("message", "").find("data/a.bin"), std::string::npos) << notice->dump();
  EXPECT_TRUE(host.state->with([](LauncherState& s) { return !s.verified && !s.busy && s.paused; }))
      << "a portable verification leaves `paused` alone";
  // The notice comes after any state message, so the page has the new state when it shows the
  // error.
  EXPECT_EQ(recorder.types().back(), "notice");
}

// Goes through the forms of the file that name a desktop folder, and those that must fall back to
// "Desktop" under the home.
TEST(DesktopShortcut, TheDesktopFolderAsXdgUserDirFindsIt) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  struct Case {
    const char* name;
    std::optional<std::string> dirs;  // user-dirs.dirs, none: no file
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, home + "/Desktop"},
      {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", home + "/Рабочий стол"},
      {"absolute", "# c\nXDG_DOWNLOAD_DIR=\"$HOME/D\"\n  XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", home + "/a\"b"},
      {"relative value", "XDG_DESKTOP_DIR=\"desk\"\n", home + "/Desktop"},
      {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/x\n", home + "/Desktop"},
      {"the last line counts", "XDG_DESKTOP_DIR=\"/a\"\nXDG_DESKTOP_DIR=\"/b\"\n", "/b"},
  };
  for (const auto& c : cases) {
    // Removed before each case, so that a case without a file does not find the one before it.
    fs::remove_all(dir / "config");
    if (c.dirs) dir.write("config/user-dirs.dirs", *c.dirs);
    // Both folders are passed in, so the result does not depend on the environment of the test
    // run.
    auto folder = session::desktop_folder(home, (dir / "config").string());
    ASSERT_TRUE(folder) << c.name;
    // Only an absolute value or one that begins with $HOME counts. "desk" is neither and gives
    // home/Desktop, and so does a value without its closing quote; in the escaped case the
    // backslash goes and the quote stays in the name.
    EXPECT_EQ(folder->string(), c.expected) << c.name;
  }
  // Without a home, or with a relative one, there is nothing to put "Desktop" under, so the result
  // is an error and not a guess.
  EXPECT_FALSE(session::desktop_folder(std::nullopt, std::nullopt));
  EXPECT_FALSE(session::desktop_folder("relative", std::nullopt));
}

// Reads the Exec line back with the platform's own parser, so the test asks whether the path
// survives and not how it was quoted.
TEST(DesktopShortcut, TheEntryStartsTheProgramInItsFolderWhateverItsName) {
  // Space, dollar, quote, backtick, percent and backslash all need care in an Exec value. In the
  // C++ literal `\\` is a single backslash, the last character of the folder's name.
  const fs::path program = "/opt/My $Games/\"q\" `x` 100%\\/Tarnell Launcher";
  auto text = session::desktop_entry_text(program);
  ASSERT_TRUE(text) << text.error().full_text();
  std::string exec, path;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // "Exec=" and "Path=" are five characters long, so the rest of the line is the value.
    if (line.starts_with("Exec=")) exec = line.substr(5);
    if (line.starts_with("Path=")) path = line.substr(5);
  }
  auto arguments = platform::parse_exec_value(exec);
  ASSERT_TRUE(arguments) << exec;
  EXPECT_EQ(*arguments, std::vector<std::string>({program.string()})) << "no arguments";
  // Path is one plain value without quotes around it. Only the backslash is escaped: a folder that
  // ends in one is written with two.
  EXPECT_EQ(path, "/opt/My $Games/\"q\" `x` 100%\\\\");

  // A line break in the path would begin a new line in the entry and could add a second Exec, so
  // such a path is refused altogether.
  EXPECT_EQ(session::desktop_entry_text("/opt/a\nExec=evil/launcher").error().message, session::kUnusableShortcutPath);
  // A bare name has no parent folder that could go into Path.
  EXPECT_EQ(session::desktop_entry_text("launcher").error().message, session::kNoProgramFolder);

  TempDir dir;
  const fs::path shortcut = dir / "Desktop" / "Tarnell.desktop";
  // An older shortcut is already there and must be replaced, not kept or appended to.
  dir.write("Desktop/Tarnell.desktop", "old");
  ASSERT_TRUE(session::write_desktop_shortcut(shortcut, "/opt/tarnell/launcher"));
  std::ifstream in(shortcut);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(written.starts_with("[Desktop Entry]\n")) << written;
  EXPECT_NE(written.find("\nPath=/opt/tarnell\n"), std::string::npos);
  // Many desktops start a .desktop file only when it is marked as executable.
  EXPECT_TRUE((fs::status(shortcut).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(session::write_desktop_shortcut(dir / "Desktop" / "Tarnell.lnk", "/opt/tarnell/launcher").error().message,
            session::kBadShortcutName);
}

// Starts the quit with an operation and a sign-in registered and `busy` set, then clears `busy` by
// hand in the place of the ending operation.
TEST(QuitSequence, OnlyTheFirstRequestRunsAndTheExitWaitsForBusy) {
  TempDir dir;
  context::Host host = desk_test_host(dir / "data");
  // The test keeps these tokens; the copies in the slots share their state, so cancelling those
  // shows here.
  CancellationToken operation, sign_in;
  host.services->current_operation_slot.set(operation);
  host.services->sign_in_slot.set(sign_in);
  host.state->with([](LauncherState& s) { s.busy = true; });

  Runtime runtime(2, 1);
  std::atomic<int> saves{0};
  std::promise<void> exited;
  auto exit_future = exited.get_future();
  auto hooks = [&] {
    session::QuitHooks h;
    h.save_window_settings = [&] { ++saves; };
    // The waiting for `busy` runs on the runtime, so `begin_quit_sequence` returns at once and the
    // test can clear the flag meanwhile.
    h.spawn = [&](Task<void> task) { asio::co_spawn(runtime.executor(), std::move(task), asio::detached); };
    // A promise can be set once; a second exit would throw instead of passing unnoticed.
    h.exit = [&] { exited.set_value(); };
    return h;
  };
  EXPECT_TRUE(session::begin_quit_sequence(host, hooks()));
  EXPECT_FALSE(session::begin_quit_sequence(host, hooks())) << "a second quit does nothing";
  // One save for two requests: the refused one must not run its hooks.
  EXPECT_EQ(saves.load(), 1);
  EXPECT_TRUE(operation.is_cancelled());
  EXPECT_TRUE(sign_in.is_cancelled());
  EXPECT_FALSE(host.services->cancel_or_pause.load()) << "the interrupted download ends as paused";
  // Still busy: no exit yet.
  EXPECT_EQ(exit_future.wait_for(std::chrono::milliseconds(350)), std::future_status::timeout);
  host.state->with([](LauncherState& s) { s.busy = false; });
  EXPECT_EQ(exit_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Page commands after the quit began are answered with success and not run.
  RecordingDesk recorder;
  EXPECT_TRUE(run_task(session::dispatch_command(platform::App{}, host, recorder.desk(), json{{"command", "update"}})));
  EXPECT_TRUE(recorder.types().empty());
}

// A configured receiver is taken as it is; otherwise the address is derived from the account site.
// Standalone mode and an empty configuration have no receiver.
TEST(FailureReports, TheReceiverAddress) {
  struct Case {
    const char* name;
    std::string diagnostics_url, account_url;
    bool standalone;
    std::string expected;  // the receiver, or "!" and the error text
  };
  const Case cases[] = {
      {"own receiver", "https://r.example/in", "", false, "https://r.example/in"},
      {"own receiver with a query", "https://r.example/in?x=1", "https://a.example/", false,
       "!" + std::string(session::kReportAddressWithQuery)},
      {"site folder", "", "https://a.example/site/", false, "https://a.example/site/diagnostics/ingest"},
      {"site page", "", "https://a.example/site", false, "https://a.example/diagnostics/ingest"},
      {"standalone", "", "https://a.example/", true, "!" + std::string(session::kNoReportReceiver)},
      {"nothing", "", "", false, "!" + std::string(session::kNoReportReceiver)},
  };
  for (const auto& c : cases) {
    // A new host for each case, because the target is made once and would be kept for the
    // following ones.
    TempDir dir;
    context::Host host = desk_test_host(dir / "data");
    host.config.testDiagnostics = true;
    host.config.diagnosticsUrl = c.diagnostics_url;
    host.config.accountUrl = c.account_url;
    host.config.standalone = c.standalone;
    auto target = session::error_report_target(host);
    // The "!" marks an expected error and is cut off before the texts are compared.
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(target) << c.name;
      EXPECT_EQ(target.error().message, c.expected.substr(1)) << c.name;
      // A refused address leaves no client behind in the services.
      EXPECT_FALSE(host.services->report_client) << c.name;
      continue;
    }
    ASSERT_TRUE(target) << c.name << ": " << target.error().full_text();
    // The path is resolved against the account address like a relative link: ".../site/" keeps its
    // folder and gives ".../site/diagnostics/ingest", while the last part of ".../site" is
    // replaced.
    EXPECT_EQ((*target)->receiver_address, c.expected) << c.name;
    // The session goes along only when the receiver comes from the account site, not to a
    // separately configured one.
    EXPECT_EQ((*target)->use_session, !c.account_url.empty() && c.diagnostics_url.empty()) << c.name;
    EXPECT_EQ((*target)->report_folder, dir / "data" / "diagnostics" / "live") << c.name;
    // Compares the pointers themselves: a second call returns the same object.
    EXPECT_EQ(*session::error_report_target(host), *target) << "made once per run";
  }
}

// Goes from reports switched off, over the content of the context, to a cancellation and a real
// failure. Only the last of these leaves a report.
TEST(FailureReports, ContextAndTheCasesWithoutAReport) {
  TempDir dir;
  context::Host host = desk_test_host(dir / "data");
  // An address alone is not enough: `testDiagnostics` is still off here.
  host.config.diagnosticsUrl = "https://127.0.0.1:9/ingest";
  // Off: nothing is made at all.
  EXPECT_FALSE(run_task(session::report_operation_failure(host, "operation", "HTTP 500", "")));
  EXPECT_FALSE(fs::exists(dir / "data" / "diagnostics"));

  host.config.testDiagnostics = true;
  host.state->with([](LauncherState& s) {
    // Also names the folder under `diagnostics` in which the report is looked for below.
    s.channel = "pts";
    s.client_version = "4.2";
    s.settings.language = "uk";
  });
  // Only a whole number that is not negative counts as an id; -1, 1.5 and the string "17" give
  // none. The last value is 2^64 - 1, the largest that fits, and must arrive without loss.
  const std::pair<json, std::optional<std::uint64_t>> ids[] = {
      {json::object(), std::nullopt},    {json{{"id", 17}}, 17},
      {json{{"id", -1}}, std::nullopt},  {json{{"id", "17"}}, std::nullopt},
      {json{{"id", 1.5}}, std::nullopt}, {json{{"id", 18446744073709551615ull}}, 18446744073709551615ull},
  };
  std::string correlation;
  for (const auto& [profile, expected] : ids) {
    host.state->with([&](LauncherState& s) { s.account_profile = profile; });
    diagnostics::Context context = session::build_report_context(host);
    EXPECT_EQ(context.accountId, expected) << profile.dump();
    EXPECT_EQ(context.correlation.size(), 32u);
    // Taken from the first profile and compared for the others, so a change of account does not
    // begin a new correlation.
    if (correlation.empty()) correlation = context.correlation;
    EXPECT_EQ(context.correlation, correlation) << "one correlation until a game start replaces it";
    EXPECT_EQ(context.client, "4.2");
    EXPECT_EQ(context.language, "uk");
    // The platform as `doctor` reports it.
    EXPECT_EQ(context.os, platform::platform_name());
    EXPECT_EQ(context.os, "linux");
    EXPECT_EQ(context.arch, platform::machine_architecture());
    EXPECT_EQ(context.launcher, "2.1.21");
  }
  // Reports are on here, yet the text of a cancellation gives no id; the next line differs in its
  // message and gets one.
  EXPECT_FALSE(run_task(session::report_operation_failure(host, "operation", "Загрузка отменена", "")));
  auto id = run_task(session::report_operation_failure(host, "operation", "Диск переполнен", ""));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(fs::is_directory(dir / "data" / "diagnostics" / "pts"));
  // The stored report carries the same.
  std::string stored;
  // The contents of all files are joined, because the report's name holds an id that differs on
  // each run.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "data" / "diagnostics" / "pts"))
    if (entry.is_regular_file()) stored += file_bytes(entry.path());
  // Expects both keys next to each other and without spaces, so a change in their order or in the
  // JSON format breaks this line too.
  EXPECT_NE(stored.find("\"os\":\"linux\",\"arch\":\"" + platform::machine_architecture() + "\""), std::string::npos)
      << stored;
}

}  // namespace
}  // namespace tarnell::test
