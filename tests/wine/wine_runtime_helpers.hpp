#pragma once
// The Windows runtime of the tests: Debian's Wine copied into a launcher folder as a runtime
// bundle, the Wine prefix shared by one test run, and paths as the Windows test game opens them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doubles/http_double.hpp"
#include "platform/process.hpp"

namespace tarnell::test {

// The Wine program of the bundle, relative to the launcher folder (its launcher.json names it).
inline const std::string kBundleWine = "runtime/lib/wine/wine64";

// Why the Windows test game cannot run here (no Wine, no mingw build of the game), or empty.
std::string wine_missing();

// The Windows test game built with mingw.
std::filesystem::path wine_game_program();

// Copies Debian's Wine files (real files, links followed) into `launcher_folder`/runtime, with a
// wineserver of the bundle's own that ends with the last Wine process.
void copy_wine_into(const std::filesystem::path& launcher_folder);

// The Wine prefix of this test run for the user that starts the games (nobody when the tests run
// as root), made on first use as the launcher makes its own and reused by every later test,
// whichever process asks; a message instead when Wine cannot make it (empty path).
struct SharedPrefix {
  std::filesystem::path path;
  std::string error;
};
const SharedPrefix& shared_wine_prefix();
// The same for the games with a window (WindowedWineGame): Wine's desktop process of a prefix
// keeps the display (or none) of the program that started it, so they have a prefix of their own.
const SharedPrefix& shared_windowed_wine_prefix();

// Makes `data_folder`/wine-prefix, the launcher's own prefix of that data folder, a copy of the
// shared prefix (made as the launcher makes its own), so that a test's first start does not make
// one afresh; nothing when the shared prefix cannot be made.
void seed_launcher_prefix(const std::filesystem::path& data_folder);

// A copy of the shared prefix at `to` (the modules as hard links to its files).
void copy_shared_prefix(const std::filesystem::path& to);

// Plants the tests' native module as system32\version.dll of the prefix `prefix` (a copy of the
// shared one) with the registry override that makes Wine load it instead of its own, as another
// program of the player could.
void plant_module(const std::filesystem::path& prefix);

// The environment that the launcher hands on to Wine in the tests: the prefix, a UTF-8 locale
// (Wine maps Unix names to Windows ones through it) and Wine's own messages off.
std::map<std::string, std::string> wine_environment(const std::filesystem::path& prefix);

// `path` (absolute) as the Windows program sees it through the prefix's drive Z:, which maps "/".
std::string windows_path(const std::filesystem::path& path);

// Whether a Wine server still serves `prefix` (its socket folder is in use by a process).
bool wineserver_running(const std::filesystem::path& prefix);

// The master-account site's answers to a start through the launch channel, under `site`'s
// "/ma/": the game account "hero01" listed, and a version-2 launch ticket for the key and login
// of every ticket request.
void route_game_launch(HttpDouble& site);

// Debian's Wine loader, the process of every program that it runs.
inline const std::filesystem::path kDebianWineLoader = "/usr/lib/wine/wine64";

// The Windows test game copied as "system/L2.exe" into a folder and run by Debian's Wine loader
// with a window titled "Tarnell Wine Game" (and `variables`, NAME=value), until stop(). One such
// game runs at a time in `prefix` (shared_windowed_wine_prefix()), since each test has a display
// of its own.
class WindowedWineGame {
 public:
  WindowedWineGame(const std::filesystem::path& folder, const std::filesystem::path& prefix,
                   const std::vector<std::string>& variables = {});
  ~WindowedWineGame() { (void)stop(); }
  WindowedWineGame(const WindowedWineGame&) = delete;
  WindowedWineGame& operator=(const WindowedWineGame&) = delete;

  // Whether the game started and its window appeared on the display (within a minute).
  bool shown() const { return shown_; }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }
  const std::filesystem::path& program() const { return program_; }
  // Lets the game end and waits for it: whether it exited with 0.
  bool stop();

 private:
  std::filesystem::path prefix_;
  std::filesystem::path program_;
  std::filesystem::path stop_file_;
  std::optional<platform::ChildProcess> child_;
  int lock_ = -1;
  bool shown_ = false;
};

}  // namespace tarnell::test
