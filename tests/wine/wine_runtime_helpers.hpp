#pragma once
// The Windows runtime of the tests: Debian's Wine copied into a launcher folder as a runtime
// bundle, the Wine prefix shared by one test run, and paths as the Windows test game opens them.

#include <filesystem>
#include <map>
#include <string>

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
// as root), made on first use and reused by every later test, whichever process asks; a
// message instead when Wine cannot make it (empty path).
struct SharedPrefix {
  std::filesystem::path path;
  std::string error;
};
const SharedPrefix& shared_wine_prefix();

// The environment that the launcher hands on to Wine in the tests: the prefix, a UTF-8 locale
// (Wine maps Unix names to Windows ones through it) and Wine's own messages off.
std::map<std::string, std::string> wine_environment(const std::filesystem::path& prefix);

// `path` (absolute) as the Windows program sees it through the prefix's drive Z:, which maps "/".
std::string windows_path(const std::filesystem::path& path);

// Whether a Wine server still serves `prefix` (its socket folder is in use by a process).
bool wineserver_running(const std::filesystem::path& prefix);

}  // namespace tarnell::test
