#pragma once
// The game windows that can be streamed: the desktop's unowned top-level game viewports whose
// process runs the game program, each with its parent process, game account and stream token.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/game_windows.hpp"
#include "session/live_stream_state.hpp"

namespace tarnell::session {

// The class-name suffix of the game's viewport window.
inline constexpr std::string_view kGameWindowClassSuffix = "UnrealWWindowsViewportWindow";
inline constexpr std::string_view kDefaultGameWindowTitle = "Lineage II";

// The program that owns the game's window: for "l2.exe" (any letter case) its sibling "L2.bin",
// else "l2.bin" when only that exists, else "L2.bin"; any other path unchanged.
std::filesystem::path resolve_game_binary_path(const std::filesystem::path& path);

// The program whose windows are streamed. A native game: its viewport windows (class suffix)
// whose process runs `program`. A game under the Windows runtime (`wine_loader` set, `program`
// the Windows program itself): the shown windows whose class or instance is the program's file
// name, as Wine names them (its hidden windows have that class too), whose process runs the
// runtime's loader with `program` (its Unix path, or its Windows path through the drive Z: that
// maps "/") as the first word of its command line.
// Letter case of the program's path does not count; the loader's does.
struct GameProgram {
  std::filesystem::path program;
  std::filesystem::path wine_loader;
};

// The Windows path of an absolute Unix path through the drive Z: that maps "/".
std::string drive_z_text(const std::string& unix_path);

// The windows of `desktop` (in its order) that belong to the game program, one per process,
// annotated from the running-game map (label -> process id) and the stream-token map (process
// id -> token).
std::vector<GameWindow> match_game_windows(const std::vector<platform::DesktopWindow>& desktop, const GameProgram& game,
                                           const std::map<std::string, std::uint32_t>& running_games,
                                           const std::map<std::uint32_t, std::string>& stream_tokens);

// The same over the current desktop.
std::vector<GameWindow> find_game_processes(const GameProgram& game,
                                            const std::map<std::string, std::uint32_t>& running_games,
                                            const std::map<std::uint32_t, std::string>& stream_tokens);

}  // namespace tarnell::session
