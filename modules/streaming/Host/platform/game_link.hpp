#pragma once
// The operating-system side of the game bridge: the game process held by a process descriptor,
// its image path, and the game's SOCK_SEQPACKET input socket with its peer's credentials.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zep::platform {

// The game process, held through a process descriptor so that a reused pid is never mistaken
// for the game.
class GameProcess {
 public:
  GameProcess() = default;
  ~GameProcess();
  GameProcess(const GameProcess&) = delete;
  GameProcess& operator=(const GameProcess&) = delete;

  // Opens the process; false when it does not exist or cannot be opened.
  bool open(std::uint32_t pid);
  bool isOpen() const { return fd_ >= 0; }
  // True while the process has not ended.
  bool alive() const;
  // The full path of the process image (/proc/<pid>/exe), if readable.
  std::optional<std::string> imagePath() const;
  std::uint32_t pid() const { return pid_; }

 private:
  int fd_ = -1;
  std::uint32_t pid_ = 0;
};

// "$XDG_RUNTIME_DIR/ZepStreamInput.<pid>"; nothing when XDG_RUNTIME_DIR is unset or the path
// does not fit a socket address.
std::optional<std::string> game_socket_path(std::uint32_t pid);

enum class ConnectResult { connected, absent_or_busy, failed };

class GameSocket {
 public:
  GameSocket() = default;
  ~GameSocket() { close(); }
  GameSocket(const GameSocket&) = delete;
  GameSocket& operator=(const GameSocket&) = delete;

  ConnectResult connect(const std::string& path);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  // The peer's process and user id (SO_PEERCRED).
  struct Peer {
    std::uint32_t pid;
    std::uint32_t uid;
  };
  std::optional<Peer> peer() const;
  // Sends one record, or receives one record of exactly `size` bytes (a longer or shorter
  // record fails), within the time limit.
  bool send(const void* data, std::size_t size, int timeout_ms);
  bool receive(void* data, std::size_t size, int timeout_ms);

 private:
  int fd_ = -1;
};

std::uint32_t current_uid();

}  // namespace zep::platform
