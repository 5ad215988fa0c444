#pragma once
// The game bridge's way to a game that runs under Wine: its input pipe is a Wine named pipe, so
// the host runs the relay (a Windows program beside it) in the game's Wine and prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/game_link.hpp"

namespace zep::platform {

// What the relay needs of a game under Wine: the runtime's loader that runs it (the process
// image), its Wine prefix (WINEPREFIX of the game's environment; empty for Wine's default) and
// the image name of its Windows program.
struct WineGame {
  std::string loader;
  std::string prefix;
  std::string image_name;
};

// The game as the runtime's loader runs the Windows program `program`: the first word of the
// process's command line names that program (by its file name, any letter case, as Wine's
// loader shows it there as a Unix or a Windows path). None for any other process, or when its
// files cannot be read. Whether the process image is the runtime's loader is the caller's check.
std::optional<WineGame> wine_game(const GameProcess& game, const std::string& program);

// How a relay's start ended, from what it wrote and its exit code.
enum class RelayStart {
  connected,
  pipe_absent_or_busy,
  no_game,              // no Windows process of the program in the game's prefix
  several_games,        // more than one: the relay cannot tell which the host means
  foreign_pipe_server,  // the pipe of the game's name is served by another process
  pipe_mode_failed,
  failed,  // the relay did not start, the pipe could not be opened otherwise, or no answer
};

// The relay program beside this one, "zep-input-relay.exe"; none when it is not there.
std::optional<std::string> relay_program();

class GameRelay {
 public:
  GameRelay() = default;
  ~GameRelay() { close(); }
  GameRelay(const GameRelay&) = delete;
  GameRelay& operator=(const GameRelay&) = delete;

  // Runs the relay for the game, whose Linux pid the relay puts into its replies, and waits for
  // it to open the game's pipe (Wine starts a program in about a second; 15 s at most).
  RelayStart connect(const std::string& relay, const WineGame& game, std::uint32_t pid);
  bool isOpen() const { return pid_ > 0; }
  // Ends the relay: its input closes, and after 2 s it is killed.
  void close();
  // Sends one record, or receives one reply of exactly `size` bytes, within the time limit.
  bool send(const void* data, std::size_t size, int timeout_ms);
  bool receive(void* data, std::size_t size, int timeout_ms);

 private:
  int pid_ = -1;
  int to_relay_ = -1;
  int from_relay_ = -1;
};

}  // namespace zep::platform
