#include "wine/wine_runtime_helpers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/unprivileged_run.hpp"
#include "platform/process.hpp"
#include "platform/wine_runtime.hpp"
#include "session/live_stream_windows.hpp"
#include "support/hex.hpp"

namespace tarnell::account::assets {
// The launcher's crash debugger, which it writes into the prefixes it makes.
extern const std::string_view kCrashDebuggerExe;
}  // namespace tarnell::account::assets

namespace tarnell::test {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kNobody = 65534;
// Debian's Wine 8.0: the loader and server, the modules, and the data (wine.inf, fonts). The
// loader finds the modules and the data by their places relative to its own folder, so the
// bundle keeps the same tree below runtime/.
const fs::path kDebianLoader = "/usr/lib/wine/wine64";
const fs::path kDebianServer = "/usr/lib/wine/wineserver64";
const fs::path kDebianModules = "/usr/lib/x86_64-linux-gnu/wine";
const fs::path kDebianData = "/usr/share/wine";

// The user that runs the games: the tests rerun as nobody when they run as root.
unsigned game_user() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// A version-2 launch ticket for the key and login of a ticket request.
std::string ticket_hex(const std::string& key_hex, const std::string& login) {
  const std::uint8_t variable = 14;
  std::vector<std::uint8_t> b(116 + variable + login.size() + 64, 0xee);
  b[0] = 'Z', b[1] = 'P', b[2] = 'T', b[3] = '1', b[4] = 2, b[5] = variable;
  b[6] = static_cast<std::uint8_t>(login.size());
  b[7] = 2;
  const std::uint64_t expiry = 77;
  for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(expiry >> (8 * i));
  auto key = from_hex(key_hex);
  if (key && key->size() == 32) std::copy(key->begin(), key->end(), b.begin() + 48);
  std::copy(login.begin(), login.end(), b.begin() + 116 + variable);
  return to_hex(b);
}

}  // namespace

void route_game_launch(HttpDouble& site) {
  site.route("POST", "/ma/launcher/gameaccounts", Response::json(200, R"({"accounts":["hero01"]})"));
  site.route("POST", "/ma/launcher/launch", [](const RecordedRequest& request) {
    auto form = request.form();
    return Response::json(
        200, nlohmann::json{{"ticket", ticket_hex(form["clientKey"], form["login"])}, {"expires_at", 77}}.dump());
  });
}

std::string wine_missing() {
  if (std::string(TARNELL_WINE_GAME).empty()) return "no Windows test game: mingw (gcc-mingw-w64-x86-64) is missing";
  if (!fs::exists(kDebianLoader) || !fs::exists(kDebianModules)) return "no Wine (Debian package wine64)";
  return "";
}

fs::path wine_game_program() { return TARNELL_WINE_GAME; }

void copy_wine_into(const fs::path& launcher_folder) {
  const fs::path runtime = launcher_folder / "runtime";
  fs::create_directories(runtime / "lib/wine");
  fs::create_directories(runtime / "lib/x86_64-linux-gnu");
  fs::create_directories(runtime / "share");
  fs::copy_file(kDebianLoader, runtime / "lib/wine/wine64");
  fs::copy_file(kDebianServer, runtime / "lib/wine/wineserver64");
  // Links are followed: the bundle holds only plain files.
  fs::copy(kDebianModules, runtime / "lib/x86_64-linux-gnu/wine", fs::copy_options::recursive);
  fs::copy(kDebianData, runtime / "share/wine", fs::copy_options::recursive);
  // Wine updates a prefix made with another wine.inf (by its time) at the next start, which takes
  // seconds: the copy keeps the time of the one the shared prefixes were made with.
  fs::last_write_time(runtime / "share/wine/wine.inf", fs::last_write_time(kDebianData / "wine.inf"));
  // Debian's own wineserver is a script that names the system's server; this one names the
  // bundle's, and the server ends as soon as the prefix's last Wine process has.
  std::ofstream(runtime / "lib/wine/wineserver") << "#!/bin/sh\nexec \"$(dirname \"$0\")/wineserver64\" -p0 \"$@\"\n";
  fs::permissions(runtime / "lib/wine/wineserver", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
}

std::map<std::string, std::string> wine_environment(const fs::path& prefix) {
  return {{"WINEPREFIX", prefix.string()}, {"LANG", "C.UTF-8"}, {"WINEDEBUG", "-all"}};
}

namespace {

// Runs `script` with Debian's Wine as the game user in the prefix; its messages on failure.
std::string run_in_prefix(const std::string& script, const fs::path& prefix, const fs::path& home) {
  platform::ProcessRequest request;
  if (::geteuid() == 0) {
    request.program = "/usr/bin/setpriv";
    request.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c", script};
  } else {
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
  }
  request.environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
  for (const auto& [name, value] : wine_environment(prefix)) request.environment.push_back(name + "=" + value);
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(request);
  if (!child) return child.error().full_text();
  auto text = child->stdout_pipe().read_to_end(1 << 20);
  auto status = child->wait();
  if (!status || !status->success()) return script + " failed: " + (text ? *text : std::string());
  return "";
}

// Makes the prefix as the launcher makes its own (wineboot, then its crash debugger registered),
// so that a copy of it serves as a launcher's prefix; the mark that the launcher writes last
// says that it is whole.
std::string make_prefix(const fs::path& prefix, const fs::path& home, bool launchers) {
  // Mono and Gecko are not installed; without a display Wine asks nothing.
  std::string error = run_in_prefix(
      "exec 2>&1; WINEDLLOVERRIDES='mscoree,mshtml=' /usr/lib/wine/wine64 wineboot --init && "
      "/usr/lib/wine/wineserver -w",
      prefix, home);
  if (!error.empty() || !launchers) return error;
  const fs::path own = prefix / "drive_c/tarnell";
  fs::create_directories(own);
  std::ofstream(own / "crash-status.exe", std::ios::binary) << account::assets::kCrashDebuggerExe;
  std::string registration = "REGEDIT4\r\n";
  for (const char* key : {"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug",
                          "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"})
    registration += std::string("\r\n[") + key +
                    "]\r\n\"Debugger\"=\"\\\"C:\\\\tarnell\\\\crash-status.exe\\\" %ld %ld\"\r\n\"Auto\"=\"1\"\r\n";
  std::ofstream(own / "crash-debugger.reg") << registration;
  for (const fs::path& p : {own, own / "crash-status.exe", own / "crash-debugger.reg"})
    (void)::chown(p.c_str(), game_user(), game_user());
  error = run_in_prefix(
      "exec 2>&1; /usr/lib/wine/wine64 reg import 'C:\\tarnell\\crash-debugger.reg' && /usr/lib/wine/wineserver -w",
      prefix, home);
  if (!error.empty()) return error;
  std::ofstream(prefix / "tarnell-prefix.json") << R"({"format":1})";
  (void)::chown((prefix / "tarnell-prefix.json").c_str(), game_user(), game_user());
  return "";
}

}  // namespace

namespace {

SharedPrefix make_shared_prefix(const std::string& use) {
  SharedPrefix result;
  // One prefix per build folder and user in the temporary folder, where the user can reach it
  // (the checkout may lie in a private folder); the first test of a run makes it under a lock.
  const std::string key =
      std::to_string(std::hash<std::string>{}(TARNELL_BINARY_DIR)) + "-" + std::to_string(game_user()) + use;
  const fs::path base = fs::temp_directory_path() / ("tarnell-wine-" + key);
  const fs::path lock_path = base.string() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    result.error = "cannot lock " + lock_path.string();
    return result;
  }
  (void)::fchown(lock, game_user(), game_user());
  const fs::path prefix = base / "prefix";
  if (!fs::exists(base / "made")) {
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::create_directories(base / "home");
    fs::create_directories(prefix);
    for (const fs::path& p : {base, base / "home", prefix}) (void)::chown(p.c_str(), game_user(), game_user());
    result.error = make_prefix(prefix, base / "home", use.empty());
    if (result.error.empty()) std::ofstream(base / "made") << "";
  }
  ::close(lock);
  if (result.error.empty()) result.path = prefix;
  return result;
}

}  // namespace

const SharedPrefix& shared_wine_prefix() {
  static const SharedPrefix made = make_shared_prefix("");
  return made;
}

const SharedPrefix& shared_windowed_wine_prefix() {
  static const SharedPrefix made = make_shared_prefix("-windows");
  return made;
}

void seed_launcher_prefix(const fs::path& data_folder) {
  fs::create_directories(data_folder);
  copy_shared_prefix(data_folder / "wine-prefix");
  (void)::chown(data_folder.c_str(), game_user(), game_user());
}

void copy_shared_prefix(const fs::path& to) {
  const SharedPrefix& shared = shared_wine_prefix();
  if (shared.path.empty()) return;
  fs::create_directories(to);
  // The large modules are copied as hard links, every other file whole. The registry files are
  // always copied: Wine's server writes a registry file that has more than one link in place
  // rather than through a rename, so a linked one would be torn under the other prefixes that
  // share it while they read it.
  for (auto it = fs::recursive_directory_iterator(shared.path); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(shared.path);
    if (it->is_symlink()) {
      fs::copy_symlink(it->path(), target);
    } else if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->file_size() >= 65536 && it->path().extension() != ".reg") {
      fs::create_hard_link(it->path(), target);
    } else {
      fs::copy_file(it->path(), target);
    }
    (void)::lchown(target.c_str(), game_user(), game_user());
  }
  (void)::chown(to.c_str(), game_user(), game_user());
}

void plant_module(const fs::path& prefix) {
  const fs::path module = prefix / "drive_c/windows/system32/version.dll";
  fs::remove(module);  // a link to the shared prefix's file
  fs::copy_file(reachable_program(TARNELL_WINE_PLANTED), module);
  (void)::lchown(module.c_str(), game_user(), game_user());
  // The override that Wine reads from the prefix's registry: the native module first.
  std::ofstream(prefix / "user.reg", std::ios::app) << "\n[Software\\\\Wine\\\\DllOverrides] 1798412153\n"
                                                       "\"version\"=\"native\"\n";
}

std::string windows_path(const fs::path& path) { return session::drive_z_text(path.string()); }

bool wineserver_running(const fs::path& prefix) {
  auto servers = platform::wine_servers_of(prefix);
  return servers && !servers->empty();
}

WindowedWineGame::WindowedWineGame(const fs::path& folder, const fs::path& prefix,
                                   const std::vector<std::string>& variables)
    : prefix_(prefix), program_(folder / "system/L2.exe"), stop_file_(folder / "stop") {
  const fs::path lock_path = prefix.parent_path() / "windowed-game.lock";
  lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return;
  fs::create_directories(program_.parent_path());
  fs::copy_file(reachable_program(wine_game_program()), program_);
  platform::ProcessRequest request;
  request.program = kDebianWineLoader;
  request.arguments = {program_.string()};
  request.environment = platform::current_environment();
  for (const auto& [name, value] : wine_environment(prefix)) request.environment.push_back(name + "=" + value);
  request.environment.push_back("WINE_GAME_WINDOW=Tarnell Wine Game");
  request.environment.push_back("WINE_GAME_WAIT_FILE=" + windows_path(stop_file_));
  request.environment.insert(request.environment.end(), variables.begin(), variables.end());
  request.stdin_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(request);
  if (!child) return;
  child_.emplace(std::move(*child));
  for (int i = 0; i < 3000 && !shown_; ++i) {
    shown_ = !session::find_game_processes({program_, kDebianWineLoader}, {}, {}).empty();
    if (!shown_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WindowedWineGame::stop() {
  bool ended = false;
  if (child_) {
    std::ofstream(stop_file_) << "";
    auto status = child_->wait();
    child_.reset();
    ended = status && status->success();
    // Wine's desktop process ends with the prefix's server, and the next game starts it afresh
    // on its own display.
    for (int i = 0; i < 250 && wineserver_running(prefix_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
  return ended;
}

}  // namespace tarnell::test
