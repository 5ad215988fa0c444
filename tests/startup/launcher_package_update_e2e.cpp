// The launcher's own update on the packages that scripts/package.sh makes: the older archive
// installed by its installer, the newer one offered by a signed channel on a local HTTPS double.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "doubles/http_double.hpp"
#include "platform/process.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_handover.hpp"
#include "release/launcher_start_check.hpp"
#include "release/launcher_update_channel.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChannelRoute = "/updates/channel.json";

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

void stop(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  ::kill(pid, SIGKILL);
}

class PackageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    old_archive_ = package_file("old", "-linux-x64.tar.gz");
    new_archive_ = package_file("new", "-linux-x64.tar.gz");
    ASSERT_FALSE(old_archive_.empty() || new_archive_.empty()) << "no packages in " << TARNELL_TEST_PACKAGES;
    if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensure_session_bus(); !why.empty()) GTEST_SKIP() << why;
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
    if (!installed_.empty())
      for (int pid : processes_of(installed_ / "Tarnell.Launcher")) stop(pid);
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  // The archive unpacked and installed by its installer; the installed launcher's configuration
  // is the package's with the channel of this test.
  void install(const fs::path& archive, const std::string& name) {
    const fs::path unpacked = dir_ / ("unpacked-" + name);
    fs::create_directories(unpacked);
    ASSERT_EQ(std::system(("tar -xzf " + quoted(archive) + " -C " + quoted(unpacked)).c_str()), 0);
    installed_ = dir_ / ("home/.local/share/" + name);
    ASSERT_EQ(std::system((quoted(unpacked / "install.sh") + " " + quoted(installed_) + " > /dev/null").c_str()), 0);
    ASSERT_TRUE(fs::is_regular_file(installed_ / release::kInstallRecordFile));
    json config = json::parse(read_all(installed_ / "launcher.json"));
    config["launcherUpdatesUrl"] = server_.url(kChannelRoute);
    std::ofstream(installed_ / "launcher.json") << config.dump(2);
  }

  // A channel offering `package` as `version` for this edition.
  release::Application publish(const std::string& package, const std::string& version, std::uint64_t sequence) {
    json entry = channel_application("linux-x64", version, package.size(), sha256_hex(package));
    json doc = channel_document(sequence);
    doc["applications"] = json::array({entry});
    server_.route("GET", kChannelRoute, Response::text(200, sealed_channel(doc), "application/json"));
    server_.route("GET", "/updates/" + entry["file"].get<std::string>(),
                  Response::text(200, package, "application/octet-stream"));
    auto parsed = release::read_channel(doc.dump());
    EXPECT_TRUE(parsed && parsed->applications.size() == 1);
    return parsed->applications.at(0);
  }

  // Runs the installed launcher with data folder `data` until its update step has downloaded and
  // verified `entry`, then ends it; a handle over its launcher-updates folder with `entry` pending.
  std::shared_ptr<release::LauncherUpdateChannel> download_with_installed_launcher(const fs::path& data,
                                                                                 const release::Application& entry) {
    ::setenv("TARNELL_NATIVE_DATA", data.c_str(), 1);
    platform::ProcessSpec start;
    start.program = installed_ / "Tarnell.Launcher";
    start.environment = platform::current_environment();
    start.working_folder = installed_;
    start.stdin_mode = start.stdout_mode = platform::StreamMode::null;
    start.stderr_mode = platform::StreamMode::inherit;
    auto child = platform::spawn_process(start);
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    auto handle = channel_handle(data / "launcher-updates", server_.url(kChannelRoute), trusted_http_client());
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      // The download puts the package in place only once its size and digest are the entry's.
      auto path = release::launcher_package_path(handle->folder, entry);
      std::error_code size_ec;
      ready = path && fs::is_regular_file(*path) && fs::file_size(*path, size_ec) == entry.size;
      if (!ready) std::this_thread::sleep_for(200ms);
    }
    stop(child->pid());
    (void)child->wait();
    std::string seen;
    for (const auto& r : server_.requests()) seen += " " + r.target;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(handle->folder, ec)) seen += " [" + e.path().filename().string() + "]";
    EXPECT_TRUE(ready) << "the installed launcher did not download " << entry.file << ":" << seen;
    if (!ready) return nullptr;
    // The pending update is the running launcher's memory; the hand-over below is its next step.
    release::set_pending_launcher_update(*handle, entry, true);
    return handle;
  }

  int wait_exit(int pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  fs::path runtime_, installed_, old_archive_, new_archive_;
  HttpDouble server_{HttpDouble::Options{.tls = true}};
};

TEST_F(PackageUpdate, AnInstalledArchiveUpdatesToTheNextPackageAndComesBackFromOneThatDoesNotStart) {
  const std::string old_version = version_of(old_archive_), new_version = version_of(new_archive_);
  ASSERT_NE(old_version, new_version);

  // The installed launcher downloads the newer package; the hand-over exchanges the folders and
  // the new program's start check confirms the new launcher's start.
  install(old_archive_, "tarnell-launcher");
  const release::Application entry = publish(read_all(new_archive_), new_version, 1);
  auto handle = download_with_installed_launcher(dir_ / "data", entry);
  ASSERT_TRUE(handle);
  auto started = release::apply_launcher_package(*handle, entry, installed_);
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_EQ(wait_exit(*started), 0) << read_all(installed_ / ".launcher-update-backup/startup-error.txt");
  auto version = release::installed_program_version(installed_ / "Tarnell.Launcher");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, new_version);
  json receipt = json::parse(read_all(installed_ / ".launcher-update-backup/startup-ready.json"), nullptr, false);
  ASSERT_TRUE(receipt.is_object());
  EXPECT_EQ(receipt["version"], new_version);
  EXPECT_TRUE(fs::is_regular_file(installed_ / release::kInstallRecordFile));  // still an installed copy
  for (int pid : processes_of(installed_ / "Tarnell.Launcher")) stop(pid);

  // A newer package whose launcher does not start (its configuration does not read) is swapped
  // back: the older launcher runs again and notes the failed version.
  const fs::path broken = dir_ / "broken";
  fs::create_directories(broken);
  ASSERT_EQ(std::system(("tar -xzf " + quoted(new_archive_) + " -C " + quoted(broken)).c_str()), 0);
  std::ofstream(broken / "launcher.json", std::ios::trunc) << "{";
  ASSERT_EQ(std::system(("tar --format=ustar -C " + quoted(broken) + " -czf " + quoted(dir_ / "broken.tar.gz") + " .").c_str()), 0);
  install(old_archive_, "tarnell-launcher-second");
  const release::Application bad = publish(read_all(dir_ / "broken.tar.gz"), new_version, 2);
  auto second = download_with_installed_launcher(dir_ / "data-second", bad);
  ASSERT_TRUE(second);
  auto rolled = release::apply_launcher_package(*second, bad, installed_);
  ASSERT_TRUE(rolled) << rolled.error().full_text();
  EXPECT_EQ(wait_exit(*rolled), 1);
  const std::string note = read_all(installed_ / release::kUpdateFailedFile);
  auto back = release::installed_program_version(installed_ / "Tarnell.Launcher");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, old_version);
  EXPECT_TRUE(read_all(release::update_sibling_folder(installed_) / ".launcher-update-backup/startup-error.txt")
                  .starts_with("Новая версия закрылась до подтверждения"));
  // The restored launcher was started again; it reads the note once its page is up.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (processes_of(installed_ / "Tarnell.Launcher").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(processes_of(installed_ / "Tarnell.Launcher").empty()) << "the older launcher did not run again";
  EXPECT_EQ(note.substr(0, new_version.size()), new_version) << note;
}

}  // namespace
}  // namespace tarnell::test
