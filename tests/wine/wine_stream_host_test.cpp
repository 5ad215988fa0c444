// The stream host program against the Windows test game run by Wine, as the launcher starts it:
// the game's image is the Windows runtime's loader and the configuration line names the Windows
// program. A relay that ends while the phone holds a key is replaced once to release it, and the
// relay's refusals (no pipe, a foreign pipe server, two games of one program) end the host with
// texts of their own. As root the tests run again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "common/xvfb.hpp"
#include "platform/game_windows.hpp"
#include "platform/process.hpp"
#include "stream_host/host_helpers.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using zep::test::Coordinator;
using zep::test::HostProcess;
using zep::test::kSessionId;
using zep::test::kStreamToken;
using zep::test::Phone;
using zep::test::record_hex;

fs::path built_relay() { return fs::path(TARNELL_BINARY_DIR) / "Stream/zep-input-relay.exe"; }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The host program in a folder of its own with the relay beside it, where it looks for it.
fs::path host_beside_relay(const fs::path& folder, const fs::path& host) {
  fs::create_directories(folder);
  fs::copy_file(reachable_program(host), folder / "zep-stream-host");
  fs::copy_file(reachable_program(built_relay()), folder / "zep-input-relay.exe");
  return folder / "zep-stream-host";
}

// The configuration line the launcher writes for a game under the runtime: the loader is the
// game's image, the Windows program is named beside it.
std::string wine_host_line(Coordinator& coordinator, const Phone& phone, std::uint32_t pid, const fs::path& program) {
  nlohmann::json line = zep::test::host_config(coordinator.http().base_url(), phone);
  line["pid"] = pid;
  line["executable"] = kDebianWineLoader.string();
  line["wineProgram"] = program.string();
  return line.dump() + "\n";
}

// A Windows test game without a window, run by Debian's Wine in the shared prefix under the
// program name `name`, until the object goes: `variables` as NAME=value.
class WindowlessGame {
 public:
  WindowlessGame(const fs::path& folder, const fs::path& prefix, const std::string& name,
                 const std::vector<std::string>& variables)
      : program_(folder / name), out_(folder / (name + ".out")), stop_(folder / (name + ".stop")) {
    fs::create_directories(folder);
    fs::copy_file(reachable_program(wine_game_program()), program_);
    platform::ProcessRequest request;
    request.program = kDebianWineLoader;
    request.arguments = {program_.string()};
    request.environment = platform::current_environment();
    for (const auto& [key, value] : wine_environment(prefix)) request.environment.push_back(key + "=" + value);
    request.environment.push_back("WINE_GAME_OUT=" + windows_path(out_));
    request.environment.push_back("WINE_GAME_WAIT_FILE=" + windows_path(stop_));
    request.environment.insert(request.environment.end(), variables.begin(), variables.end());
    request.stdin_mode = platform::StreamMode::null;
    if (auto child = platform::spawn_process(request)) child_.emplace(std::move(*child));
  }
  ~WindowlessGame() {
    std::ofstream(stop_) << "";
    if (child_) (void)child_->wait();
  }
  WindowlessGame(const WindowlessGame&) = delete;
  WindowlessGame& operator=(const WindowlessGame&) = delete;

  // Whether its Windows program runs (it wrote down where it lies).
  bool started() const {
    return child_ && eventually([&] { return file_text(out_).find("module ") != std::string::npos; });
  }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }
  const fs::path& program() const { return program_; }

 private:
  fs::path program_, out_, stop_;
  std::optional<platform::ChildProcess> child_;
};

// The host's child that is the relay: the runtime's loader running zep-input-relay.exe.
int relay_of(int host_pid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    if (platform::parent_process_id(pid) != static_cast<std::uint32_t>(host_pid)) continue;
    if (file_text(entry.path() / "cmdline").find("zep-input-relay.exe") != std::string::npos)
      return static_cast<int>(pid);
  }
  return 0;
}

TEST(WineStreamHost, ARelayThatEndsWhileTheDeviceHoldsAKeyIsReplacedOnceToReleaseIt) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(built_relay())) GTEST_SKIP() << "no input relay: mingw (gcc-mingw-w64-x86-64) is missing";
  if (!run_unprivileged({wine_game_program(), built_relay(), zep::test::scripted_host_program()})) return;
  const SharedPrefix& prefix = shared_windowed_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  ASSERT_EQ(ensure_display(), "");
  TempDir dir;
  const fs::path input = dir / "input.txt";
  WindowedWineGame running(dir / "game", prefix.path,
                           {"WINE_GAME_INPUT_OUT=" + windows_path(input), "ZEP_STREAM_TOKEN=" + kStreamToken});
  ASSERT_TRUE(running.shown()) << "the game's window appears within a minute";
  // The relay's Wine writes to the host's error stream: its own messages stay off.
  EnvGuard quiet{"WINEDEBUG", "-all"};

  Coordinator coordinator(false);
  Phone phone;
  {
    std::lock_guard lock(coordinator.mutex);
    coordinator.session = {{"id", kSessionId},
                           {"status", "pending"},
                           {"deviceId", phone.device_id},
                           {"nonce", phone.nonce},
                           {"proof", phone.request_proof()}};
  }
  const fs::path host_program = host_beside_relay(dir / "host", zep::test::scripted_host_program());
  HostProcess host(host_program.string(), wine_host_line(coordinator, phone, running.pid(), running.program()),
                   dir.path());
  ASSERT_TRUE(coordinator.wait([&] { return coordinator.host_signals.size() >= 2; }, 60000)) << host.error_text();
  {
    std::lock_guard lock(coordinator.mutex);
    const std::string nonce = coordinator.host_signals[0].at("nonce").get<std::string>();
    // The phone answers and holds "A" down.
    coordinator.phone_signals = {phone.signal(kSessionId, nonce, "answer", "v=0 answer", 1),
                                 phone.signal(kSessionId, nonce, "ice", "input:" + record_hex(4, 65, 1), 2)};
  }
  ASSERT_TRUE(eventually([&] { return file_text(input).find("input 4 65 1\n") != std::string::npos; }))
      << file_text(input) << host.error_text();

  // The relay ends while the key is down: the host ends too (the bridge is lost during a
  // session), but first the game hears that the key went up.
  const int relay = relay_of(host.pid());
  ASSERT_GT(relay, 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return file_text(input).ends_with("input 7 0 0\ninput 8 0 0\n"); }))
      << file_text(input) << host.error_text();
  std::printf("[ figure ] the relay killed to the game's release of held input through its replacement: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_EQ(host.wait(60000), 1) << host.error_text();
  EXPECT_NE(host.error_text().find("Zep Stream: game bridge stopped responding\n"), std::string::npos)
      << host.error_text();
  const std::string seen = file_text(input);
  const auto held = seen.find("input 4 65 1\n");
  ASSERT_NE(held, std::string::npos);
  EXPECT_TRUE(seen.substr(held).ends_with("hello ok\ninput 0 0 0\ninput 7 0 0\ninput 8 0 0\n")) << seen;
  EXPECT_TRUE(running.stop());
}

TEST(WineStreamHost, TheRelaysRefusalsEndTheHostWithTheirOwnTexts) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(built_relay())) GTEST_SKIP() << "no input relay: mingw (gcc-mingw-w64-x86-64) is missing";
  if (!run_unprivileged({wine_game_program(), built_relay(), zep::test::real_host_program()})) return;
  const SharedPrefix& prefix = shared_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  TempDir dir;
  EnvGuard quiet{"WINEDEBUG", "-all"};
  const fs::path host_program = host_beside_relay(dir / "host", zep::test::real_host_program());
  Coordinator coordinator(false);
  Phone phone;
  const std::string token = "ZEP_STREAM_TOKEN=" + kStreamToken;
  auto host_ends_with = [&](const WindowlessGame& game) {
    HostProcess host(host_program.string(), wine_host_line(coordinator, phone, game.pid(), game.program()), dir.path());
    EXPECT_EQ(host.wait(60000), 1);
    return host.error_text();
  };

  {
    // A game that serves no pipe. (The programs' names are this test's own: other tests run
    // their games in the same prefix.)
    WindowlessGame game(dir / "alone", prefix.path, "RelayAlone.exe", {token});
    ASSERT_TRUE(game.started());
    EXPECT_EQ(host_ends_with(game), "Zep Stream: Zep game bridge unavailable\n");
  }
  {
    // Another program serves the pipe of the game's name.
    WindowlessGame game(dir / "mimicked", prefix.path, "RelayMimicked.exe", {token});
    ASSERT_TRUE(game.started());
    const fs::path mimic_input = dir / "mimic-input.txt";
    WindowlessGame mimic(
        dir / "mimicked", prefix.path, "RelayMimic.exe",
        {token, "WINE_GAME_INPUT_OUT=" + windows_path(mimic_input), "WINE_GAME_PIPE_OF=RelayMimicked.exe"});
    ASSERT_TRUE(eventually([&] { return file_text(mimic_input) == "serving\n"; })) << file_text(mimic_input);
    EXPECT_EQ(host_ends_with(game), "Zep Stream: Zep game pipe owner mismatch\n");
    EXPECT_EQ(file_text(mimic_input), "serving\n") << "the host said nothing to the foreign server";
  }
  {
    // Two games of one program in one prefix: the relay cannot tell which one the host means.
    const fs::path input = dir / "first-input.txt";
    WindowlessGame first(dir / "first", prefix.path, "RelayTwice.exe",
                         {token, "WINE_GAME_INPUT_OUT=" + windows_path(input)});
    WindowlessGame second(dir / "second", prefix.path, "RelayTwice.exe", {token});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(host_ends_with(first), "Zep Stream: Another game of the same program runs in the game's Wine prefix\n");
  }
}

}  // namespace
}  // namespace tarnell::test
