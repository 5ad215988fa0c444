#pragma once
// Whether a folder already holds a game client, answered from its contents alone (no release
// data, no index contents, no network).

#include <filesystem>
#include <string_view>

namespace tarnell::client {

// True when the folder holds the configured game executable, an indexed service folder
// (".tarnell" with "state.json"), a system folder with one of the game's core files, or two
// asset folders that each hold a file. Never fails (every error counts as not found), reads
// only, and takes no lock, so it may run while the caller holds the state lock.
bool detect_client_folder(const std::filesystem::path& folder, std::string_view game_executable);

}  // namespace tarnell::client
