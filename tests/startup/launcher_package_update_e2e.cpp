// The launcher's own update on the packages that scripts/package.sh makes: the older archive
// installed by its installer, the newer one offered by a signed channel on a local HTTPS double,
// and the installed launcher taking it as its user does: it downloads at start, the user presses
// the update button of its page, and it hands over to the new one and ends. Newer packages whose
// program fails, hangs, or whose start check is killed come back to the older launcher. And the
// installed launcher started from the menu and the command line with its data folder reached
// through links.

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
constexpr const char* kCheckMode = "check-installed-launcher";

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

// The version in "Tarnell-Launcher-<version>-linux-x64.tar.gz".
std::string version_of(const fs::path& archive) {
  std::string name = archive.filename().string();
  name.erase(0, std::string("Tarnell-Launcher-").size());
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
// that is as tall as the strip's small button (the strip's progress bar beside it is a thin line,
// and the play bar's own main button under the strip, gold too while the strip is not yet shown,
// is much taller).
constexpr int kStripButtonMaxHeight = 46;  // the strip's button is 34 pixels tall, the main one 58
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
    if (right - left >= 30 && low - high >= 16 && low - high <= kStripButtonMaxHeight)
      return std::pair{(left + right) / 2, (high + low) / 2};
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
    const fs::path top = unpacked / ("tarnell-launcher-" + version_of(archive));
    ASSERT_EQ(std::system((quoted(top / "install.sh") + " " + quoted(installed_) + " > /dev/null").c_str()), 0);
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
    const std::string top = "tarnell-launcher-" + version_of(archive);
    change(folder / top);
    const fs::path out = dir_ / (name + ".tar.gz");
    EXPECT_EQ(std::system(("tar --format=ustar -C " + quoted(folder) + " -czf " + quoted(out) + " " + top).c_str()), 0);
    return out;
  }

  // The installed launcher started the way its desktop entry starts it, with data folder `data`
  // of a player who has put off choosing the game's folder.
  void start_installed(const fs::path& data) {
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"setupDismissed": true})";
    platform::ProcessRequest start;
    start.program = installed_ / "Tarnell.Launcher";
    start.environment = platform::current_environment();
    platform::set_environment_variable(start.environment, "TARNELL_NATIVE_DATA", data.string());
    start_with(std::move(start));
  }
  void start_with(platform::ProcessRequest start) {
    start.working_folder = installed_;
    start.stdin_mode = start.stdout_mode = platform::StreamMode::null;
    start.stderr_mode = platform::StreamMode::inherit;
    auto child = platform::spawn_process(start);
    ASSERT_TRUE(child) << child.error().message;
    launcher_ = std::move(*child);
  }

  // A newer package whose Tarnell.Launcher is the shell script `script` (it answers
  // `installation-info` with the newer version itself), the real program beside it as
  // Tarnell.Launcher.real.
  fs::path scripted(const std::string& name, const std::string& script) {
    const std::string version = version_of(new_archive_);
    return repacked(new_archive_, name, [&](const fs::path& folder) {
      fs::rename(folder / "Tarnell.Launcher", folder / "Tarnell.Launcher.real");
      std::ofstream(folder / "Tarnell.Launcher")
          << "#!/bin/sh\nif [ \"$*\" = installation-info ]; then echo '{\"version\":\"" << version
          << "\"}'; exit 0; fi\n"
          << script;
      fs::permissions(folder / "Tarnell.Launcher", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::others_read | fs::perms::group_exec |
                                                       fs::perms::others_exec);
    });
  }

  // Whether a report in the data folder names the failed start of `version`; waits for one until
  // the deadline.
  bool reported_failure(const fs::path& data, const std::string& version) {
    const std::string failure = "Обновление " + version + " не запустилось";
    auto found = [&] {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(data / "diagnostics", ec))
        if (e.is_regular_file(ec) && read_all(e.path()).contains(failure)) return true;
      return false;
    };
    while (!found() && std::chrono::steady_clock::now() < deadline_) std::this_thread::sleep_for(100ms);
    return found();
  }

  // The older launcher is back in the installed folder and runs, its note read and its failure
  // reported, and the failed version recorded so that the strip does not offer it again by itself.
  void expect_restored(const fs::path& data, const std::string& error_start) {
    const std::string old_version = version_of(old_archive_), new_version = version_of(new_archive_);
    // The restored launcher reports the failure once its page is up.
    EXPECT_TRUE(reported_failure(data, new_version)) << "no report of the failed update in " << data / "diagnostics";
    auto back = release::installed_program_version(installed_ / "Tarnell.Launcher");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, old_version);
    EXPECT_TRUE(read_all(release::update_sibling_folder(installed_) / ".launcher-update-backup/startup-error.txt")
                    .starts_with(error_start))
        << read_all(release::update_sibling_folder(installed_) / ".launcher-update-backup/startup-error.txt");
    EXPECT_FALSE(processes_of(installed_ / "Tarnell.Launcher").empty()) << "the older launcher did not run again";
    EXPECT_FALSE(fs::exists(installed_ / release::kUpdateFailedFile)) << "the note was not read";
    EXPECT_EQ(read_all(data / "launcher-updates" / release::kFailedUpdateFile), new_version + "\n");
    for (int pid : processes_of(installed_ / "Tarnell.Launcher")) stop(pid);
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
    // What the window showed when the time ran out, for the one who reads the failure.
    if (std::optional<X11Window> window = probe_->find(kTitle))
      probe_->screenshot(window->id, fs::path(TARNELL_BINARY_DIR) / "screenshots" /
                                         (std::string("package-update-") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png"));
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
  // A confirmed start leaves neither the previous folder nor the downloaded archive behind.
  EXPECT_FALSE(fs::exists(release::update_sibling_folder(installed_)));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "data/launcher-updates", ec))
    EXPECT_FALSE(e.path().string().ends_with(".tar.gz")) << e.path();
  EXPECT_TRUE(read_all(entry).contains("Keywords=Tarnell;")) << read_all(entry);
  EXPECT_TRUE(read_all(entry).contains("Exec=\"" + (installed_ / "Tarnell.Launcher").string() + "\""));
  EXPECT_EQ(read_all(small_icon), read_all(installed_ / "icons/tarnell-launcher-32.png"));
  for (int pid : processes_of(installed_ / "Tarnell.Launcher")) stop(pid);
  // The uninstaller takes the updated copy and the new entries.
  ASSERT_EQ(std::system((quoted(installed_ / "uninstall.sh") + " > /dev/null").c_str()), 0);
  EXPECT_FALSE(fs::exists(entry) || fs::exists(small_icon) || fs::exists(installed_));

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
  expect_restored(data, "Новая версия закрылась до подтверждения");
}

// The start check is the older launcher's: a newer program that answers `installation-info` but
// exits at once in every other mode (its own start check included), or that hangs, is swapped back.
TEST_F(PackageUpdate, ANewerProgramThatExitsOrHangsInEveryOtherModeIsSwappedBack) {
  struct Case {
    const char* name;
    const char* script;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"exits", "exit 1\n", "Новая версия закрылась до подтверждения: exit code: 1"},
      {"hangs", "exec sleep 600\n", "Новая версия не подтвердила готовность интерфейса"},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = scripted(c.name, c.script);
    install(old_archive_, std::string("tarnell-launcher-") + c.name);
    publish(read_all(package), version_of(new_archive_), ++sequence);
    const fs::path data = dir_ / (std::string("data-") + c.name);
    start_installed(data);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<int> code = press_update_until_the_launcher_ends();
    ASSERT_TRUE(code) << "the launcher offered no update to press:" << requests();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(start_check_exit(), 1);
    expect_restored(data, c.error);
    deadline_ = std::chrono::steady_clock::now() + kSafety;
  }
}

// The start check killed while the new launcher hangs (a logout, the out-of-memory killer): the
// next start of the installed launcher finds the exchange unconfirmed and brings the older one
// back before anything else.
TEST_F(PackageUpdate, AnExchangeWhoseCheckWasKilledIsUndoneAtTheNextStart) {
  const fs::path package = scripted("killed", R"(if [ -n "$TARNELL_WINDOWS_UPDATE_TOKEN" ]; then exec sleep 600; fi
exec "$(dirname "$0")/Tarnell.Launcher.real" "$@"
)");
  install(old_archive_, "tarnell-launcher");
  publish(read_all(package), version_of(new_archive_), 1);
  const fs::path data = dir_ / "data";
  start_installed(data);
  ASSERT_FALSE(HasFatalFailure());
  std::optional<int> code = press_update_until_the_launcher_ends();
  ASSERT_TRUE(code) << "the launcher offered no update to press:" << requests();
  EXPECT_EQ(*code, 0);
  auto check = start_check_child();
  ASSERT_TRUE(check);
  // The new launcher hangs; the check is killed.
  const fs::path pid_file = installed_ / ".launcher-update-backup/checked-launcher.pid";
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline_) std::this_thread::sleep_for(50ms);
  const int hanging = std::atoi(read_all(pid_file).c_str());
  ASSERT_GT(hanging, 1);
  ::kill(*check, SIGKILL);
  EXPECT_EQ(wait_exit(*check), -1);
  stop(hanging);
  auto still = release::installed_program_version(installed_ / "Tarnell.Launcher");
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, version_of(new_archive_));
  // The next start, as the desktop entry starts it.
  start_installed(data);
  ASSERT_FALSE(HasFatalFailure());
  expect_restored(data, "Проверка запуска новой версии прервана");
}

// The installed launcher started as a player starts it, from the menu (through the desktop entry,
// as the desktop's own toolkit launches it) and from the command line, with the data folder of
// the desktop reached through a link: a linked ~/.local, a home reached through a link, and a
// linked XDG_DATA_HOME. Each start opens the window.
TEST_F(PackageUpdate, TheInstalledLauncherStartsWithItsDataFolderReachedThroughLinks) {
  install(old_archive_, "tarnell-launcher");
  const fs::path entry = dir_ / "home/.local/share/applications/tarnell-launcher.desktop";
  const fs::path real = dir_ / "elsewhere";
  fs::create_directories(real / "local/share");
  fs::create_directories(real / "home");
  fs::create_directories(real / "data");
  fs::create_symlink(real / "home", dir_ / "home-link");
  fs::create_directories(dir_ / "linked-local");
  fs::create_symlink(real / "local", dir_ / "linked-local/.local");
  fs::create_symlink(real / "data", dir_ / "data-link");
  struct Case {
    const char* what;
    fs::path home;
    std::optional<fs::path> data_home;
    fs::path data_folder;  // where the launcher's data must end up
  };
  const std::vector<Case> cases = {
      {"~/.local a link", dir_ / "linked-local", std::nullopt, real / "local/share/Tarnell/LauncherNative"},
      {"home through a link", dir_ / "home-link", std::nullopt, real / "home/.local/share/Tarnell/LauncherNative"},
      {"XDG_DATA_HOME a link", dir_ / "home", dir_ / "data-link", real / "data/Tarnell/LauncherNative"},
  };
  for (const auto& c : cases) {
    for (bool menu : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (menu ? ", from the menu" : ", from the command line"));
      platform::ProcessRequest start;
      start.environment = platform::current_environment();
      platform::remove_environment_variable(start.environment, "TARNELL_NATIVE_DATA");
      platform::set_environment_variable(start.environment, "HOME", c.home.string());
      if (c.data_home)
        platform::set_environment_variable(start.environment, "XDG_DATA_HOME", c.data_home->string());
      else
        platform::remove_environment_variable(start.environment, "XDG_DATA_HOME");
      if (menu) {
        start.program = "gio";
        start.arguments = {"launch", entry.string()};
      } else {
        start.program = installed_ / "Tarnell.Launcher";
      }
      start_with(std::move(start));
      ASSERT_FALSE(HasFatalFailure());
      auto window = probe_->wait_for(kTitle, true, std::chrono::steady_clock::now() + 60s);
      EXPECT_TRUE(window) << "no window";
      EXPECT_FALSE(processes_of(installed_ / "Tarnell.Launcher").empty()) << "no launcher runs";
      EXPECT_TRUE(fs::is_directory(c.data_folder)) << c.data_folder;
      for (int round = 0; round < 5; ++round) {
        const std::vector<int> running = processes_of(installed_ / "Tarnell.Launcher");
        if (running.empty()) break;
        for (int pid : running) stop(pid);
      }
      if (menu) (void)launcher_.wait();  // gio ends once it has started the launcher
      for (int i = 0; i < 200 && probe_->find(kTitle) && probe_->find(kTitle)->mapped; ++i)
        std::this_thread::sleep_for(50ms);
    }
  }
}

// A start from the menu that ends before the window opens tells the player in a small window of
// its own (standard error is seen by nobody there).
TEST_F(PackageUpdate, AStartFromTheMenuThatFailsShowsWhy) {
  install(old_archive_, "tarnell-launcher");
  std::ofstream(installed_ / "launcher.json", std::ios::trunc) << "{";
  platform::ProcessRequest start;
  start.program = "gio";
  start.arguments = {"launch", (dir_ / "home/.local/share/applications/tarnell-launcher.desktop").string()};
  start.environment = platform::current_environment();
  start_with(std::move(start));
  ASSERT_FALSE(HasFatalFailure());
  auto window = probe_->wait_for("Tarnell Launcher", true, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(window) << "no message window";
  probe_->request_close(window->id);
  for (int i = 0; i < 200 && !processes_of(installed_ / "Tarnell.Launcher").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processes_of(installed_ / "Tarnell.Launcher").empty()) << "the launcher did not end with its window";
  (void)launcher_.wait();
}

}  // namespace
}  // namespace tarnell::test
