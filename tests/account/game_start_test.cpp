// The game start with the fake game in a client folder: the start runs in a process of its own
// (as an unprivileged user when the tests run as root), with the real update lock.

#include "account/game_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::account {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway client folder with a matching release, runs the start in it through a runner
// program, and judges it from two channels: the runner's stdout gives the exit code or refusal
// text, and the report file gives what the game saw. A refusal therefore shows as error text
// together with an empty report. Environment guards must be set before the start, because the
// runner gets a copy of this process's environment. The last two tests call the library in this
// process instead. This id must agree with the 65534 literals given to setpriv.
constexpr unsigned kNobody = 65534;

// A file that cannot be opened yields an empty string and no error, so a missing report reads like
// one without lines.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string hex_digest(std::string_view bytes) {
  auto digest =
      sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return to_hex(std::span<const std::uint8_t>(digest));
}

// client/bin/l2.exe is the fake game; bin/engine.dll a module; release.txt the plain release.
struct GameFolder {
  // Members are initialised in declaration order and the paths below are built from dir, so dir
  // has to come first.
  test::TempDir dir;
  fs::path client = dir / "client";
  fs::path program = client / "bin/l2.exe";
  fs::path report = dir / "report.txt";
  std::string digest;

  // The program is copied before its size and digest are read, and ownership changes last so that
  // it covers the files written here. Files a test adds later need their own change of owner.
  GameFolder() {
    fs::create_directories(client / "bin");
    fs::copy_file(TARNELL_FAKE_GAME, program);
    dir.write("client/bin/engine.dll", "engine");
    digest = hex_digest(file_bytes(program));
    std::ostringstream release;
    // The program's size and digest are computed, so the release fits whichever fake game was
    // built. The literal 6 is the length of "engine" and must follow the text written above.
    release << "loader bin/l2.exe\n"
            << "file bin/l2.exe " << fs::file_size(program) << ' ' << digest << " 0 0\n"
            << "file bin/engine.dll 6 " << hex_digest("engine") << " 0 0\n";
    dir.write("release.txt", release.str());
    dir.write("report.txt", "");
    // The unprivileged run must own what it locks, leases and writes.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (::geteuid() == 0)
      for (auto& entry : fs::recursive_directory_iterator(dir.path()))
        (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    // The recursive iterator yields what lies inside the folder but not the folder itself, so the
    // top is changed separately.
    if (::geteuid() == 0) (void)::chown(dir.path().c_str(), kNobody, kNobody);
  }

  struct Outcome {
    std::string result;               // "exit N" or "error <text>"
    std::vector<std::string> report;  // the fake game's lines
    bool has(const std::string& line) const { return std::ranges::find(report, line) != report.end(); }
    bool has_prefix(const std::string& prefix) const {
      return std::ranges::any_of(report, [&](const std::string& l) { return l.starts_with(prefix); });
    }
  };

  // Runs the start with extra runner options; the game reports to report.txt.
  Outcome start(std::vector<std::string> options, const fs::path& as_program = {}, std::string digest_text = {}) {
    // An empty as_program or digest_text selects the good value, so this helper cannot pass an
    // empty one to the runner.
    platform::ProcessRequest to_spawn;
    std::vector<std::string> args = {TARNELL_GAME_START_RUNNER,
                                     client.native(),
                                     (as_program.empty() ? program : as_program).native(),
                                     digest_text.empty() ? digest : digest_text,
                                     (dir / "release.txt").native(),
                                     "--set",
                                     "FAKE_GAME_OUT=" + report.native()};
    args.insert(args.end(), options.begin(), options.end());
    // Under root, setpriv drops the ids and supplementary groups and runs what follows "--", so
    // the runner path stays in args. Otherwise the runner is the program itself and its path
    // leaves the arguments.
    if (::geteuid() == 0) {
      to_spawn.program = "/usr/bin/setpriv";
      to_spawn.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    } else {
      to_spawn.program = args.front();
      args.erase(args.begin());
    }
    to_spawn.arguments.insert(to_spawn.arguments.end(), args.begin(), args.end());
    to_spawn.environment = platform::current_environment();
    to_spawn.stdout_mode = platform::StreamMode::pipe;
    auto child = platform::spawn_process(to_spawn);
    EXPECT_TRUE(child) << child.error().full_text();
    Outcome outcome;
    if (!child) return outcome;
    // Stdout is drained before wait(): a child blocked on a full pipe would not exit, and waiting
    // first could hang both.
    auto out = child->stdout_pipe().read_to_end(1 << 20);
    (void)child->wait();
    outcome.result = out ? *out : std::string();
    while (!outcome.result.empty() && outcome.result.back() == '\n') outcome.result.pop_back();
    // The report is not emptied before a start, so an empty one proves a refusal only in a folder
    // where no game has run yet.
    std::istringstream lines(file_bytes(report));
    for (std::string line; std::getline(lines, line);) outcome.report.push_back(line);
    return outcome;
  }
};

TEST(GameStart, GoodLaunchGetsACleanEnvironmentAndOnlyStandardStreams) {
  // Inherited from the launcher: loader variables and launch variables that the caller did not
  // set must not reach the game; anything else passes.
  test::EnvGuard inherited_token("ZEP_LAUNCH_TOKEN", "inherited");
  test::EnvGuard inherited_stream("ZEP_STREAM_TOKEN", "inherited");
  test::EnvGuard inherited_gui("TARNELL_LAUNCHER_GUI", "1");
  test::EnvGuard compat("__COMPAT_LAYER", "RunAsAdmin");
  test::EnvGuard library_path("LD_LIBRARY_PATH", "/nowhere");
  test::EnvGuard plain("TARNELL_TEST_PLAIN", "kept");
  GameFolder game;
  // The caller's launch port and lower-case zep_stream_token must arrive, but loader variables are
  // dropped even when the caller sets them: __COMPAT_LAYER=Caller has to vanish like the inherited
  // RunAsAdmin. "two words" must stay one argument.
  auto outcome =
      game.start({"--set", "ZEP_LAUNCH_PORT=1", "--set", "zep_stream_token=mine", "--set", "__COMPAT_LAYER=Caller",
                  "--set", "LD_PRELOAD=/nowhere/x.so", "--set", "LD_AUDIT=/nowhere/y.so", "--set", "FAKE_GAME_EXIT=7",
                  "--arg", "-L=ru", "--arg", "two words"});
  EXPECT_EQ(outcome.result, "exit 7");
  EXPECT_TRUE(outcome.has("arg -L=ru"));
  EXPECT_TRUE(outcome.has("arg two words"));
  EXPECT_TRUE(outcome.has("cwd " + (game.client / "bin").native()));
  EXPECT_TRUE(outcome.has("env ZEP_LAUNCH_PORT=1"));
  EXPECT_TRUE(outcome.has("env zep_stream_token=mine"));
  EXPECT_TRUE(outcome.has("env TARNELL_TEST_PLAIN=kept"));
  // The prefixes end at "=", so a variable is caught whatever its value, while longer names that
  // begin alike do not count.
  for (const char* gone : {"env ZEP_LAUNCH_TOKEN=", "env ZEP_STREAM_TOKEN=", "env TARNELL_LAUNCHER_GUI=",
                           "env __COMPAT_LAYER=", "env LD_PRELOAD=", "env LD_AUDIT=", "env LD_LIBRARY_PATH="})
    EXPECT_FALSE(outcome.has_prefix(gone)) << gone;
  std::vector<std::string> fds;
  for (auto& line : outcome.report)
    if (line.starts_with("fd ")) fds.push_back(line);
  // The complete list is compared, so one leaked descriptor, such as an extra "fd 3", fails the
  // test.
  EXPECT_EQ(fds, (std::vector<std::string>{"fd 0", "fd 1", "fd 2"}));
}

TEST(GameStart, ExitCodeKeepsTheLowByteAndTheRuntimeRunsTheGame) {
  GameFolder game;
  // A POSIX exit status keeps eight bits: 300 is 256 + 44, so 44 comes back.
  EXPECT_EQ(game.start({"--set", "FAKE_GAME_EXIT=300"}).result, "exit 44");
  // The fake game stands in for the Windows runtime too: it is given the program as its first
  // argument, the prefix as WINEPREFIX, and none of the runtime's module variables.
  test::EnvGuard overrides("WINEDLLOVERRIDES", "d3d9=n");
  // The runtime lies where the unprivileged run can reach it; the build folder may not be.
  const fs::path runtime = game.dir / "wine";
  fs::copy_file(TARNELL_FAKE_GAME, runtime);
  if (::geteuid() == 0) (void)::lchown(runtime.c_str(), kNobody, kNobody);
  auto outcome = game.start({"--wine", runtime.native(), "--prefix", (game.dir / "prefix").native(), "--set",
                             "WINEDLLPATH=/nowhere", "--arg", "-x"});
  EXPECT_EQ(outcome.result, "exit 0");
  ASSERT_GE(outcome.report.size(), 2u);
  EXPECT_EQ(outcome.report[0], "arg " + game.program.native());
  EXPECT_EQ(outcome.report[1], "arg -x");
  EXPECT_TRUE(outcome.has("env WINEPREFIX=" + (game.dir / "prefix").native()));
  EXPECT_FALSE(outcome.has_prefix("env WINEDLLOVERRIDES="));
  EXPECT_FALSE(outcome.has_prefix("env WINEDLLPATH="));
}

TEST(GameStart, CrashContextFolderIsMadeAndABadValueDoesNotStopTheStart) {
  GameFolder game;
  const std::string id(32, 'c');
  // GameFolder makes no .tarnell folder, so the start has to create the parents as well as the
  // folder named by the id.
  EXPECT_EQ(game.start({"--set", "TARNELL_CRASH_CONTEXT=" + id}).result, "exit 0");
  EXPECT_TRUE(fs::is_directory(game.client / ".tarnell/crash-reports" / id));
  auto bad = game.start({"--set", "TARNELL_CRASH_CONTEXT=../../x"});
  EXPECT_EQ(bad.result, "exit 0");
  EXPECT_TRUE(bad.has("env TARNELL_CRASH_CONTEXT=../../x"));
  EXPECT_FALSE(fs::exists(game.dir / "x"));
}

TEST(GameStart, BadRequestsAndChangedFilesAreRefusedBeforeTheStart) {
  GameFolder game;
  // The three copies have the loader's bytes and so the right digest, which leaves the name or
  // place of the program as the reason for refusal.
  fs::copy_file(game.program, game.client / "bin/L2.EXE");
  fs::copy_file(game.program, game.client / "bin/l2.bin");
  fs::copy_file(game.program, game.dir / "l2.exe");
  std::string upper = game.digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty program or digest makes start() use the good one, so a case spells out just what it
  // gets wrong.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    fs::path program;
    std::string digest;
    std::string error;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"upper-case name passes the name rule, not the loader path", {}, game.client / "bin/L2.EXE", {},
       "error Путь загрузчика отличается от подписанного выпуска"},
      {"not l2.exe", {}, game.client / "bin/l2.bin", {}, "error Недопустимый запрос запуска"},
      {"outside the client", {}, game.dir / "l2.exe", {}, "error Недопустимый запрос запуска"},
      {"no working folder", {"--no-cwd"}, {}, {}, "error Нет рабочей папки"},
      {"digest in upper case", {}, {}, upper, "error Недопустимый запрос запуска"},
      {"digest of 63", {}, {}, game.digest.substr(1), "error Недопустимый запрос запуска"},
      {"relative program", {}, "client/bin/l2.exe", {}, "error Нужна абсолютная папка без переходов к родителю"},
      {"loader digest not the required one", {}, {}, std::string(64, '0'),
       "error Хеш загрузчика отличается от подписанного выпуска"},
  };
  // clang-format on
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto outcome = game.start(test.options, test.program, test.digest);
    EXPECT_TRUE(outcome.result.starts_with(test.error)) << outcome.result;
    EXPECT_TRUE(outcome.report.empty());
  }
  // "enginX" is six bytes long like "engine", so the size still fits and the digest has to catch
  // the change.
  game.dir.write("client/bin/engine.dll", "enginX");
  auto changed = game.start({});
  EXPECT_TRUE(changed.result.starts_with("error Не прошёл проверку файл запуска: bin/engine.dll")) << changed.result;
  EXPECT_TRUE(changed.report.empty());
}

TEST(GameStart, RunningUpdateKeepsTheGameFromStarting) {
  GameFolder game;
  fs::create_directories(game.client / ".tarnell");
  game.dir.write("client/.tarnell/update.lock", "");
  // The lock is taken in this process and stays in scope across start(), so the runner, a separate
  // process, finds it held.
  auto lock = platform::open_path(game.client / ".tarnell/update.lock", platform::OpenOptions::writing());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(platform::lock_file(*lock, platform::LockKind::exclusive, false));
  auto outcome = game.start({});
  EXPECT_TRUE(outcome.result.starts_with("error Дождитесь завершения обновления клиента")) << outcome.result;
  EXPECT_TRUE(outcome.report.empty());
}

TEST(GameStart, RootIsRefusedBeforeAnythingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root run shows the refusal";
  GameCommand command;  // not even a program
  core::ClientLaunchServices services;
  // Called directly because start() would drop root through setpriv. The other arguments are bad
  // too, so getting the elevation error shows that this check comes first.
  auto started = start_game_process(std::move(command), "bad", "relative", "", false, services);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kElevatedLauncher);
}

TEST(GameStart, LaunchVariablesAreClearedUnlessTheCallerNamesThem) {
  GameCommand command;
  // An entry is a change to the environment: a value sets the variable, nullopt removes it.
  command.environment = {{"ZEP_LAUNCH_TOKEN", "t"}, {"TARNELL_CRASH_CONTEXT", std::nullopt}, {"LD_PRELOAD", "x"}};
  clear_launch_env(command);
  std::vector<std::string> removed;
  for (auto& change : command.environment)
    if (!change.value) removed.push_back(change.name);
  // Order counts here. The caller's own removal stays in front, LD_PRELOAD is now a removal
  // although the caller set it, and ZEP_LAUNCH_TOKEN is absent because the caller gave it a value.
  EXPECT_EQ(removed, (std::vector<std::string>{"TARNELL_CRASH_CONTEXT", "__COMPAT_LAYER", "LD_PRELOAD", "LD_AUDIT",
                                               "LD_LIBRARY_PATH", "ZEP_LAUNCH_PORT", "ZEP_STREAM_TOKEN",
                                               "ZEP_REQUIRED_INTEGRITY_SHA256", "TARNELL_LAUNCHER_GUI"}));
  auto environment = game_environment(command);
  EXPECT_EQ(platform::find_environment_variable(environment, "ZEP_LAUNCH_TOKEN"), "t");
  EXPECT_FALSE(platform::find_environment_variable(environment, "LD_PRELOAD"));

  GameCommand crash;
  // "ok" must be found past a name in another letter case, the single byte 0xff, which is not
  // valid UTF-8, and a removal.
  crash.environment = {{"tarnell_crash_context", "a"},
                       {"TARNELL_CRASH_CONTEXT", "\xff"},
                       {"TARNELL_CRASH_CONTEXT", std::nullopt},
                       {"TARNELL_CRASH_CONTEXT", "ok"}};
  EXPECT_EQ(find_crash_context_env(crash), "ok");
}

}  // namespace
}  // namespace tarnell::account
