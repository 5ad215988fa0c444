// The launcher's own update on the packages that scripts/package.sh makes: the older archive
// installed by its installer, the newer one offered by a signed channel on a local HTTPS double,
// and the installed launcher taking it as its user does: it downloads at start, the user presses
// the update button of its page, and it hands over to the new one and ends.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "common/xvfb.hpp"
#include "doubles/http_double.hpp"
#include "platform/process.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_handover.hpp"
#include "release/launcher_start_check.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChannelRoute = "/updates/channel.json";
constexpr const char* kTitle = "Tarnell: Launcher";
// The limit of one whole case: two launcher starts, a download and a start check of up to 30
// seconds each, on a loaded machine.
constexpr auto kSafety = 200s;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The one file of the packages folder's `kind` (old, new) whose name ends with `suffix`.
fs::path package_file(const std::string& kind, const std::string& suffix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(TARNELL_TEST_PACKAGES) / kind, ec))
    if (e.path().filename().string().ends_with(suffix)) return e.path();
  return {};
}

// The version in "tarnell-launcher-<version>-linux-x64.tar.gz".
std::string version_of(const fs::path& archive) {
  std::string name = archive.filename().string();
  name.erase(0, std::string("tarnell-launcher-").size());
  return name.substr(0, name.size() - std::string("-linux-x64.tar.gz").size());
}

std::string sha256_hex(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  const Sha256Digest d = hash.finish();
  return to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

// The processes running `program` (its resolved path), found through /proc.
std::vector<int> processes_of(const fs::path& program) {
  std::vector<int> out;
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(e.path() / "exe", link_ec) == wanted) out.push_back(std::stoi(name));
  }
  return out;
}

// The child of this process (its subreaper) that runs or ran the launcher's start check: its
// command line names the mode, or, once it has ended, it is a launcher left unreaped.
std::optional<int> start_check_child() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    const std::string command = stat.substr(open + 1, close - open - 1);
    std::string line = read_all(e.path() / "cmdline");
    if ((state == 'Z' && std::string(release::kLauncherProgramName).starts_with(command)) ||
        line.find("check-installed-launcher") != std::string::npos)
      return std::stoi(name);
  }
  return std::nullopt;
}

int wait_exit(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a process of the test's: its own child, or one it became the subreaper of.
void stop(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
}

// The middle of the update strip's button in `picture`: the rightmost patch of the enabled
// button's gold (a disabled one is half transparent and much paler or darker) in the bottom bar
// that is as tall as a button (the strip's progress bar beside it is a thin line).
std::optional<std::pair<int, int>> update_button(const X11Picture& picture) {
  const int top = std::max(0, picture.height - 160);
  auto gold = [&](int x, int y) {
    const std::uint32_t p = picture.at(x, y);
    const int r = int(p >> 16), g = int((p >> 8) & 0xff), b = int(p & 0xff);
    return r >= 120 && r > g && g > b && r - b >= 80;
  };
  // Columns with gold, each with its highest and lowest gold row.
  std::vector<std::pair<int, int>> rows(std::size_t(picture.width), {picture.height, -1});
  for (int x = picture.width / 2; x < picture.width; ++x)
    for (int y = top; y < picture.height; ++y)
      if (gold(x, y)) rows[std::size_t(x)] = {std::min(rows[std::size_t(x)].first, y), y};
  for (int right = picture.width - 1; right >= picture.width / 2; --right) {
    if (rows[std::size_t(right)].second < 0) continue;
    int left = right, high = picture.height, low = -1;
    for (; left >= picture.width / 2 && rows[std::size_t(left)].second >= 0; --left) {
      high = std::min(high, rows[std::size_t(left)].first);
      low = std::max(low, rows[std::size_t(left)].second);
    }
    if (right - left >= 30 && low - high >= 16) return std::pair{(left + right) / 2, (high + low) / 2};
    right = left;
  }
  return std::nullopt;
}

class PackageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    deadline_ = std::chrono::steady_clock::now() + kSafety;
    old_archive_ = package_file("old", "-linux-x64.tar.gz");
    new_archive_ = package_file("new", "-linux-x64.tar.gz");
    ASSERT_FALSE(old_archive_.empty() || new_archive_.empty()) << "no packages in " << TARNELL_TEST_PACKAGES;
    if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensure_session_bus(); !why.empty()) GTEST_SKIP() << why;
    probe_ = std::make_unique<X11Probe>();
    ASSERT_TRUE(probe_->ok());
    // The old launcher ends while its start check runs on: the check and the launcher it starts
    // become this process's children, so that the test waits for them and ends them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char runtime[] = "/tmp/tpk-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    TestCa::trust();
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "home/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    // Whatever a failed step left of the installed launcher: a launcher, a start check and the
    // launcher that the check started once it was ended; then the ended ones left unreaped.
    for (int round = 0; round < 5 && !installed_.empty(); ++round) {
      const std::vector<int> running = processes_of(installed_ / "Tarnell.Launcher");
      if (running.empty()) break;
      for (int pid : running) stop(pid);
    }
    while (auto check = start_check_child()) (void)wait_exit(*check);
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  // The archive unpacked and installed by its installer; the installed launcher's configuration
  // is the package's with the channel of this test, and its failure reports kept in its data
  // folder (their receiver is closed).
  void install(const fs::path& archive, const std::string& name) {
    const fs::path unpacked = dir_ / ("unpacked-" + name);
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xzf " + quoted(archive) + " -C " + quoted(unpacked)).c_str()), 0);
    installed_ = dir_ / ("home/.local/share/" + name);
    ASSERT_EQ(std::system((quoted(unpacked / "install.sh") + " " + quoted(installed_) + " > /dev/null").c_str()), 0);
    ASSERT_TRUE(fs::is_regular_file(installed_ / release::kInstallRecordFile));
    json config = json::parse(read_all(installed_ / "launcher.json"));
    config["launcherUpdatesUrl"] = server_.url(kChannelRoute);
    config["testDiagnostics"] = true;
    std::ofstream(installed_ / "launcher.json") << config.dump(2);
  }

  // A channel offering `package` as `version` for this edition.
  void publish(const std::string& package, const std::string& version, std::uint64_t sequence) {
    json entry = channel_application("linux-x64", version, package.size(), sha256_hex(package));
    json doc = channel_document(sequence);
    doc["applications"] = json::array({entry});
    server_.route("GET", kChannelRoute, Response::text(200, sealed_channel(doc), "application/json"));
    server_.route("GET", "/updates/" + entry["file"].get<std::string>(),
                  Response::text(200, package, "application/octet-stream"));
  }

  // `archive` unpacked, changed by `change` (given the folder) and packed again.
  fs::path repacked(const fs::path& archive, const std::string& name,
                    const std::function<void(const fs::path&)>& change) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    EXPECT_EQ(std::system(("tar -xzf " + quoted(archive) + " -C " + quoted(folder)).c_str()), 0);
    change(folder);
    const fs::path out = dir_ / (name + ".tar.gz");
    EXPECT_EQ(std::system(("tar --format=ustar -C " + quoted(folder) + " -czf " + quoted(out) + " .").c_str()), 0);
    return out;
  }

  // The installed launcher started the way its desktop entry starts it, with data folder `data`
  // of a player who has put off choosing the game's folder.
  void start_installed(const fs::path& data) {
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"setupDismissed": true})";
    platform::ProcessSpec start;
    start.program = installed_ / "Tarnell.Launcher";
    start.environment = platform::current_environment();
    platform::set_environment_variable(start.environment, "TARNELL_NATIVE_DATA", data.string());
    start.working_folder = installed_;
    start.stdin_mode = start.stdout_mode = platform::StreamMode::null;
    start.stderr_mode = platform::StreamMode::inherit;
    auto child = platform::spawn_process(start);
    ASSERT_TRUE(child) << child.error().message;
    launcher_ = std::move(*child);
  }

  // Presses the update button of the launcher's page, as its user does once the strip offers the
  // downloaded update, until the launcher ends; its exit code, or none at the deadline. A press
  // on a button that is not there yet or still disabled does nothing.
  std::optional<int> press_update_until_the_launcher_ends() {
    while (std::chrono::steady_clock::now() < deadline_) {
      auto ended = launcher_.try_wait();
      if (!ended) return std::nullopt;
      if (*ended) return (*ended)->signal == 0 ? (*ended)->code : -1;
      std::optional<X11Window> window = probe_->find(kTitle);
      std::optional<X11Picture> picture = window && window->mapped ? probe_->picture(window->id) : std::nullopt;
      auto button = picture ? update_button(*picture) : std::nullopt;
      if (!button) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      probe_->pointer_move(window->x + button->first, window->y + button->second);
      probe_->pointer_button(true);
      probe_->pointer_button(false);
      // The hand-over unpacks and checks the package before the launcher ends.
      for (int i = 0; i < 50; ++i) {
        auto now = launcher_.try_wait();
        if (!now || *now) break;
        std::this_thread::sleep_for(100ms);
      }
    }
    return std::nullopt;
  }

  // The exit code of the start check that the ended launcher left running.
  int start_check_exit() {
    auto check = start_check_child();
    EXPECT_TRUE(check) << "the launcher ended without starting the start check";
    return check ? wait_exit(*check) : -2;
  }

  std::string requests() {
    std::string seen;
    for (const auto& r : server_.requests()) seen += " " + r.target;
    return seen;
  }

  std::chrono::steady_clock::time_point deadline_;
  TempDir dir_;
  fs::path runtime_, installed_, old_archive_, new_archive_;
  std::unique_ptr<X11Probe> probe_;
  platform::ChildProcess launcher_;
  HttpDouble server_{HttpDouble::Options{.tls = true}};
};

TEST_F(PackageUpdate, AnInstalledArchiveUpdatesToTheNextPackageAndComesBackFromOneThatDoesNotStart) {
  const std::string old_version = version_of(old_archive_), new_version = version_of(new_archive_);
  ASSERT_NE(old_version, new_version);
  const fs::path data_home = dir_ / "home/.local/share";
  const fs::path entry = data_home / "applications/tarnell-launcher.desktop";
  const fs::path small_icon = data_home / "icons/hicolor/16x16/apps/tarnell-launcher.png";

  // The newer package, with a desktop entry and a small icon of its own: they replace the
  // installed ones once the new launcher has confirmed its start.
  const fs::path newer = repacked(new_archive_, "newer", [](const fs::path& folder) {
    fs::copy_file(folder / "icons/tarnell-launcher-32.png", folder / "icons/tarnell-launcher-16.png",
                  fs::copy_options::overwrite_existing);
    std::string entry_text = read_all(folder / "tarnell-launcher.desktop.in");
    entry_text += "Keywords=Tarnell;\n";
    std::ofstream(folder / "tarnell-launcher.desktop.in", std::ios::trunc) << entry_text;
  });
  install(old_archive_, "tarnell-launcher");
  ASSERT_FALSE(read_all(entry).contains("Keywords="));
  publish(read_all(newer), new_version, 1);
  start_installed(dir_ / "data");
  ASSERT_FALSE(HasFatalFailure());
  // The launcher downloads at its start; the button hands over to the new launcher and ends it.
  std::optional<int> code = press_update_until_the_launcher_ends();
  ASSERT_TRUE(code) << "the launcher offered no update to press:" << requests();
  EXPECT_EQ(*code, 0);
  // The start check ends once the new launcher has confirmed its start, which keeps running.
  EXPECT_EQ(start_check_exit(), 0) << read_all(installed_ / ".launcher-update-backup/startup-error.txt");
  auto version = release::installed_program_version(installed_ / "Tarnell.Launcher");
  ASSERT_TRUE(version) << version.error().full_text();
  EXPECT_EQ(*version, new_version);
  json receipt = json::parse(read_all(installed_ / ".launcher-update-backup/startup-ready.json"), nullptr, false);
  ASSERT_TRUE(receipt.is_object());
  EXPECT_EQ(receipt["version"], new_version);
  EXPECT_FALSE(processes_of(installed_ / "Tarnell.Launcher").empty()) << "the new launcher does not run";
  EXPECT_TRUE(fs::is_regular_file(installed_ / release::kInstallRecordFile));  // still an installed copy
  EXPECT_TRUE(read_all(entry).contains("Keywords=Tarnell;")) << read_all(entry);
  EXPECT_TRUE(read_all(entry).contains("Exec=\"" + (installed_ / "Tarnell.Launcher").string() + "\""));
  EXPECT_EQ(read_all(small_icon), read_all(installed_ / "icons/tarnell-launcher-32.png"));
  for (int pid : processes_of(installed_ / "Tarnell.Launcher")) stop(pid);
  // The uninstaller takes the updated copy, the previous one beside it and the new entries.
  ASSERT_EQ(std::system((quoted(installed_ / "uninstall.sh") + " > /dev/null").c_str()), 0);
  EXPECT_FALSE(fs::exists(entry) || fs::exists(small_icon) || fs::exists(release::update_sibling_folder(installed_)));

  // A newer package whose launcher does not start (its configuration does not read) is swapped
  // back: the older launcher runs again and reports the failed version from its note.
  const fs::path broken = repacked(new_archive_, "broken", [](const fs::path& folder) {
    std::ofstream(folder / "launcher.json", std::ios::trunc) << "{";
  });
  install(old_archive_, "tarnell-launcher-second");
  publish(read_all(broken), new_version, 2);
  const fs::path data = dir_ / "data-second";
  start_installed(data);
  ASSERT_FALSE(HasFatalFailure());
  code = press_update_until_the_launcher_ends();
  ASSERT_TRUE(code) << "the launcher offered no update to press:" << requests();
  EXPECT_EQ(*code, 0);
  // The check has swapped the folders back and written the note before it ends.
  EXPECT_EQ(start_check_exit(), 1);
  auto back = release::installed_program_version(installed_ / "Tarnell.Launcher");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, old_version);
  EXPECT_TRUE(read_all(release::update_sibling_folder(installed_) / ".launcher-update-backup/startup-error.txt")
                  .starts_with("Новая версия закрылась до подтверждения"));
  EXPECT_FALSE(processes_of(installed_ / "Tarnell.Launcher").empty()) << "the older launcher did not run again";
  // The restored launcher reads the note once its page is up, and reports it.
  const std::string failure = "Обновление " + new_version + " не запустилось";
  auto reported = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data / "diagnostics", ec))
      if (e.is_regular_file(ec) && read_all(e.path()).contains(failure)) return true;
    return false;
  };
  while (!reported() && std::chrono::steady_clock::now() < deadline_) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reported()) << "no report of the failed update in " << data / "diagnostics";
  EXPECT_FALSE(fs::exists(installed_ / release::kUpdateFailedFile)) << "the note was not read";
}

}  // namespace
}  // namespace tarnell::test
