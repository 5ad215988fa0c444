#pragma once
// The production media of a connected peer: the game's audio policy asked over the bridge, then
// the video thread and the audio thread over the peer's tracks, stopped and joined on stop().

#include <cstdint>
#include <memory>
#include <thread>

#include "peer.hpp"

namespace zep {

class GameMedia {
 public:
  GameMedia() = default;
  ~GameMedia() { stop(); }
  GameMedia(const GameMedia&) = delete;
  GameMedia& operator=(const GameMedia&) = delete;

  // Once per peer (later calls return at once): asks the game for policy 3, else 1, records the
  // audio mode ("vbcable" or "loopback") and starts both threads. Throws std::runtime_error
  // "Game streaming policy activation failed" when the game takes neither; nothing is started.
  void start(Peer& peer, std::uint32_t game_pid);
  // Requests a stop of both threads and joins them.
  void stop();
  bool started() const { return video_.joinable(); }

 private:
  class Session;
  std::shared_ptr<Session> session_;
  std::jthread video_;
  std::jthread audio_;
};

}  // namespace zep
