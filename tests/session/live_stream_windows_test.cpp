// The search for streamable game windows: the game program's name, the matching rules over a
// list of desktop windows owned by this test's own process, and real windows of child processes
// under a virtual X server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "platform/game_windows.hpp"
#include "platform/process.hpp"
#include "session/live_stream_windows.hpp"
#include "support/ascii.hpp"

namespace tarnell::session {
namespace {

TEST(GameBinaryPath, TheWindowsProgramNameLeadsToItsSiblingBinary) {
  test::TempDir dir;
  const auto exe = dir.path() / "system" / "L2.EXE";
  EXPECT_EQ(resolve_game_binary_path(exe), dir.path() / "system" / "L2.bin") << "neither sibling: L2.bin";
  dir.write("system/l2.bin", "");
  EXPECT_EQ(resolve_game_binary_path(exe), dir.path() / "system" / "l2.bin");
  dir.write("system/L2.bin", "");
  EXPECT_EQ(resolve_game_binary_path(exe), dir.path() / "system" / "L2.bin");
  EXPECT_EQ(resolve_game_binary_path(dir.path() / "system" / "game"), dir.path() / "system" / "game");
  EXPECT_EQ(resolve_game_binary_path("l2.exe"), std::filesystem::path("l2.exe")) << "no parent folder";
}

TEST(GameWindowMatching, KeepsUnownedGameViewportsOfTheGameProgramOncePerProcess) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  auto window = [&](std::string cls, std::string title = "T", bool owned = false, std::uint32_t pid = 0) {
    return platform::DesktopWindow{pid ? pid : self, std::move(cls), "game", std::move(title), owned};
  };
  const struct {
    const char* what;
    std::vector<platform::DesktopWindow> desktop;
    std::filesystem::path target;
    std::size_t found;
    // clang-format off
  } cases[] = {
      {"exact class", {window("UnrealWWindowsViewportWindow")}, program, 1},
      {"prefix before the suffix", {window("XUnrealWWindowsViewportWindow")}, program, 1},
      {"the name inside another", {window("UnrealWWindowsViewportWindowX")}, program, 0},
      {"owned window", {window("UnrealWWindowsViewportWindow", "T", true)}, program, 0},
      {"letter case of the path", {window("UnrealWWindowsViewportWindow")}, ascii_upper(program.string()), 1},
      {"another program", {window("UnrealWWindowsViewportWindow")}, program.string() + "x", 0},
      {"no game program", {window("UnrealWWindowsViewportWindow")}, "", 0},
      {"two windows of one process",
       {window("UnrealWWindowsViewportWindow", "first"), window("UnrealWWindowsViewportWindow", "second")}, program, 1},
      {"a process of another program", {window("UnrealWWindowsViewportWindow", "T", false, parent)}, program, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto found = match_game_windows(c.desktop, {c.target}, {}, {});
    EXPECT_EQ(found.size(), c.found) << c.what;
  }
  // Annotations: the first window of the process, its parent, the account and token through the
  // parent (a game started by the launcher through a runtime), a default title.
  auto found = match_game_windows({window("UnrealWWindowsViewportWindow", ""), window("UnrealWWindowsViewportWindow")},
                                  {program}, {{"#pid:1", 1}, {"hero1", parent}}, {{parent, std::string(64, 'a')}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, self);
  EXPECT_EQ(found[0].parent_pid, parent);
  EXPECT_EQ(found[0].title, "Lineage II");
  EXPECT_EQ(found[0].account, "hero1");
  EXPECT_EQ(found[0].stream_token, std::string(64, 'a'));
  // A label of an unrouted start gives no account; one window and one token of an unknown
  // process belong together.
  found = match_game_windows({window("UnrealWWindowsViewportWindow")}, {program}, {{"#pid:7", self}}, {{99, "tok"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].account, "");
  EXPECT_EQ(found[0].stream_token, "tok");
  found = match_game_windows({window("UnrealWWindowsViewportWindow")}, {program}, {}, {{99, "a"}, {98, "b"}});
  EXPECT_FALSE(found[0].stream_token);
}

TEST(GameWindowDiscovery, FindsTheWindowsOfChildProcessesOnTheDisplay) {
  ASSERT_EQ(test::ensure_display(), "");
  test::TempDir dir;
  const auto program = dir.path() / "system" / "game";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(TARNELL_FAKE_GAME_WINDOW, program);
  auto start = [&](std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = program;
    request.arguments = std::move(args);
    request.environment = platform::current_environment();
    request.stdin_mode = platform::StreamMode::pipe;
    request.stdout_mode = platform::StreamMode::pipe;
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child);
    char buffer[16];
    auto n = child->stdout_pipe().read(buffer);
    EXPECT_TRUE(n && *n > 0);
    return std::move(*child);
  };
  // Without _NET_WM_PID the server's record of the client gives the process; with it as well.
  auto plain = start({"UnrealWWindowsViewportWindow", "Plain"});
  auto marked = start({"GameUnrealWWindowsViewportWindow", "Marked", "pid"});
  auto other = start({"SomethingElse", "Other"});
  const auto plain_pid = static_cast<std::uint32_t>(plain.pid());
  const auto marked_pid = static_cast<std::uint32_t>(marked.pid());
  auto found = find_game_processes({program}, {{"hero1", plain_pid}}, {{marked_pid, std::string(64, 'f')}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, plain_pid) << "in window order";
  EXPECT_EQ(found[0].title, "Plain");
  EXPECT_EQ(found[0].account, "hero1");
  EXPECT_FALSE(found[0].stream_token);
  EXPECT_EQ(found[0].parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(found[1].pid, marked_pid);
  EXPECT_EQ(found[1].stream_token, std::string(64, 'f'));
  // The same program elsewhere is another program.
  EXPECT_TRUE(find_game_processes({dir.path() / "game"}, {}, {}).empty());
  for (auto* child : {&plain, &marked, &other}) {
    child->stdin_pipe().close();
    (void)child->wait();
  }
}

}  // namespace
}  // namespace tarnell::session
