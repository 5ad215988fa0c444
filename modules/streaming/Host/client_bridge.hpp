#pragma once
// The client of the game's input socket: the hello with the stream token, pings, input records
// and the release of held input, one request and its reply at a time under the bridge mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/game_link.hpp"
#include "platform/game_relay.hpp"
#include "secret.hpp"

namespace zep {

namespace CoreStream {
// One input record, 20 bytes little-endian on the wire.
struct Request {
  std::uint32_t magic = 0x53323935;
  std::uint32_t version = 1;
  std::uint32_t op = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
};
inline constexpr std::size_t kRequestSize = 20;
Request decode(const std::uint8_t* bytes);
void encode(const Request& request, std::uint8_t* out);
}  // namespace CoreStream

inline constexpr std::uint32_t kHelloMagic = 0x5A455053;
inline constexpr std::uint32_t kReplyMagic = 0x53323935;
inline constexpr std::size_t kHelloSize = 40;
inline constexpr std::size_t kReplySize = 28;

// Results of ClientBridge::request.
inline constexpr std::uint32_t kResultOk = 0;
inline constexpr std::uint32_t kResultMalformed = 13;
inline constexpr std::uint32_t kResultInvalid = 87;
inline constexpr std::uint32_t kResultNoPipe = 109;
// Alive but not ready.
bool is_busy_result(std::uint32_t result);

// Magic, version, op and the argument ranges of each op.
bool isValidRequest(const CoreStream::Request& request);

// One 28-byte reply of the game to a request: well formed when its magic and version are right
// and it names the game's process (an error reply names none); its result, and the window of a
// success.
struct BridgeReply {
  bool wellFormed = false;
  std::uint32_t result = 0;
  std::uint64_t window = 0;
};
BridgeReply readBridgeReply(const std::uint8_t* bytes, std::uint32_t game_pid);

// Keeps bytes 32..126 of a title, at most 80 bytes and never cut inside a UTF-8 sequence;
// "Lineage II" when nothing is left.
std::string clean_window_title(const std::string& title);

class ClientBridge {
 public:
  ClientBridge() = default;
  ~ClientBridge();
  ClientBridge(const ClientBridge&) = delete;
  ClientBridge& operator=(const ClientBridge&) = delete;

  // True when connected; false when the game's socket is absent or busy. Throws
  // std::runtime_error with the connect messages otherwise. `executable` is the image of the
  // game's process; with `wine_program` (the Windows program's path) that image is the Windows
  // runtime's loader running the program, and the game's pipe is reached through the relay.
  bool connect(std::uint32_t pid, const std::string& executable, const std::string& stream_token,
               const std::string& wine_program = {});
  // One request and its reply; the caller holds mutex().
  std::uint32_t request(std::uint32_t op, std::int32_t a, std::int32_t b);
  // Takes the mutex, marks the bridge engaged for ops other than 0, true when the game accepted.
  bool sendInput(std::uint32_t op, std::int32_t a, std::int32_t b);
  // Sends "release all" (op 7) and "policy off" (op 8) once when input went out since the last
  // release. When the relay to a game under Wine ended meanwhile, a new relay is started once to
  // send them, so that a key the phone held does not stay down in the game.
  void release();
  std::string windowTitle() const;

  std::mutex& mutex() { return mutex_; }
  std::uint64_t window() const { return window_.load(); }
  // Caller holds mutex().
  bool pipeBroken() const { return pipe_broken_; }
  std::chrono::steady_clock::time_point lastGoodReply() const { return last_good_reply_; }
  std::uint32_t gamePid() const { return game_pid_; }
  // True while the game process runs.
  bool gameAlive() const { return process_ && process_->alive(); }

 private:
  void close(bool broken);
  // Opens the way to the proven game and says hello; the caller holds the mutex. False when the
  // game's socket or pipe is absent or busy; throws the connect messages otherwise.
  bool openLink(std::uint32_t pid, const std::string& stream_token);
  // The one new relay after the relay ended while input was held; whether it is open.
  bool replaceRelay();
  // The way to the game: its socket, or for a game under Wine the relay to its pipe.
  bool linkOpen() const { return wine_ ? relay_.isOpen() : socket_.isOpen(); }
  bool linkSend(const void* data, std::size_t size, int timeout_ms);
  bool linkReceive(void* data, std::size_t size, int timeout_ms);
  std::mutex mutex_;
  platform::GameSocket socket_;
  platform::GameRelay relay_;
  std::optional<platform::WineGame> wine_;  // set once the process proved to be the game
  // The stream token of a game under Wine, for the relay that replaces an ended one.
  std::unique_ptr<SecretString> wine_token_;
  std::unique_ptr<platform::GameProcess> process_;
  std::uint32_t game_pid_ = 0;
  std::atomic<std::uint64_t> window_{0};
  bool engaged_ = false;
  // Input was held when the relay ended: its release is still owed to the game.
  bool release_owed_ = false;
  bool pipe_broken_ = false;
  std::chrono::steady_clock::time_point last_good_reply_{};
};

// Whether the window taken after the first connect still exists and belongs to the game's
// process (the client the X server records for it), while that process runs.
bool isGameWindow(std::uint64_t window, const ClientBridge& bridge);

}  // namespace zep
