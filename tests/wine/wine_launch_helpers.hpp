#pragma once
// What a start of the Windows test game from the page needs: the launcher folder made a sealed
// runtime bundle, the portable client with the game, and the sign-in to the master account.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "doubles/http_double.hpp"
#include "context/launcher_context.hpp"

namespace tarnell::test {

// The whole text of a file, empty when there is none.
std::string file_text(const std::filesystem::path& path);

// Asks `done` every 20 ms, `rounds` times at most; true once it answered true.
template <class F>
bool wait_until(F done, int rounds = 3000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The session the Windows-game starts sign in with.
inline const std::string kWineSession(64, '7');

// Makes `launcher_folder` the runtime bundle: its launcher.json naming the copied Wine loader,
// Debian's Wine copied below runtime/, sealed with the repository's test key. Assertions of
// GoogleTest report a failure.
void seal_wine_runtime(const std::filesystem::path& launcher_folder);

// The portable client under `game`: the Windows test game as system/l2.exe beside the two files
// a signed bundle carries, and its signed bundle manifest written to `manifest`.
void install_wine_game_client(const std::filesystem::path& game, const std::filesystem::path& manifest);

// Signs `host` in to the master-account double `site` (route_game_launch) with kWineSession, for
// the game account "hero01" on routing server 12.
void sign_in_for_wine_play(context::Host& host, const HttpDouble& site);

// The launcher of a page test under `dir`: the sealed runtime bundle as its folder (dir/app),
// the portable client with the Windows test game (dir/game) in its settings, its data folder
// (dir/data) with the launcher's own prefix copied from the shared one, and signed in to `site`.
// Assertions of GoogleTest report a failure.
context::Host wine_page_host(const std::filesystem::path& dir, const HttpDouble& site);

}  // namespace tarnell::test
