// The game bridge on the game's SOCK_SEQPACKET socket, or on the relay to a Wine game's pipe:
// hello, reply and input records.

#include "client_bridge.hpp"

#include <cstring>
#include <stdexcept>

#include "ascii.hpp"
#include "platform/game_window.hpp"
#include "secret.hpp"
#include "unicode.hpp"

namespace zep {

namespace {

// Shifts fix the little-endian order whatever the host's own order is: kHelloMagic goes out as the
// bytes 53 50 45 5A.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

struct Reply {
  std::uint32_t magic, version, result, pid;
  std::uint64_t window;
  std::uint32_t reserved;
};

// The 64-bit window lies at offset 16, low half first, and the last field at 24, which makes the
// 28 bytes of kReplySize.
Reply decode_reply(const std::uint8_t* p) {
  std::uint64_t window = std::uint64_t{get32(p + 16)} | std::uint64_t{get32(p + 20)} << 32;
  return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), window, get32(p + 24)};
}

// Such a reply names no process, so readBridgeReply skips the pid comparison for it. A result of 0
// never qualifies: a success must carry the game's pid.
bool is_error_reply(const Reply& r) { return r.result != 0 && r.pid == 0 && r.window == 0 && r.reserved == 0; }

constexpr int kHelloTimeoutMs = 2000;

}  // namespace

namespace CoreStream {
Request decode(const std::uint8_t* p) {
  return {get32(p), get32(p + 4), get32(p + 8), static_cast<std::int32_t>(get32(p + 12)),
          static_cast<std::int32_t>(get32(p + 16))};
}
void encode(const Request& r, std::uint8_t* out) {
  put32(out, r.magic);
  put32(out + 4, r.version);
  put32(out + 8, r.op);
  put32(out + 12, static_cast<std::uint32_t>(r.a));
  put32(out + 16, static_cast<std::uint32_t>(r.b));
}
}  // namespace CoreStream

bool is_busy_result(std::uint32_t result) { return result == 21 || result == 170 || result == 1460; }

BridgeReply readBridgeReply(const std::uint8_t* bytes, std::uint32_t game_pid) {
  Reply reply = decode_reply(bytes);
  const bool well_formed =
      reply.magic == kReplyMagic && reply.version == 1 && (is_error_reply(reply) || reply.pid == game_pid);
  return {well_formed, reply.result, reply.window};
}

// Checked before a record is sent. An argument that an op does not use must be 0, and an unknown
// op is refused. For example, op 5 accepts a = 65535 but not a = 0.
bool isValidRequest(const CoreStream::Request& r) {
  if (r.magic != kReplyMagic || r.version != 1) return false;
  auto in = [](std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; };
  switch (r.op) {
    case 0:
    case 7:
    case 9: return r.a == 0 && r.b == 0;
    case 1: return in(r.a, 0, 65535) && in(r.b, 0, 65535);
    case 2: return in(r.a, -4096, 4096) && in(r.b, -4096, 4096);
    case 3: return in(r.a, 1, 3) && in(r.b, 0, 1);
    case 4: return in(r.a, 8, 254) && r.a != 91 && r.a != 92 && in(r.b, 0, 1);
    case 5: return in(r.a, 1, 65535) && r.b == 0;
    case 6: return in(r.a, -1200, 1200) && r.b == 0;
    case 8: return (r.a == 0 || r.a == 1 || r.a == 3) && r.b == 0;
    default: return false;
  }
}

std::string clean_window_title(const std::string& title) {
  std::string kept;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 128 up pass as well, so multi-byte UTF-8 characters survive the removal of
    // control characters.
    if (u >= 32 && u != 127) kept.push_back(c);
  }
  if (!valid_utf8(kept)) return "Lineage II";
  // The cut comes after the validity check and falls on a character boundary: a two-byte character
  // at bytes 80 and 81 is dropped whole, which leaves 79 bytes.
  kept.resize(utf8_prefix(kept, 80));
  return kept.empty() ? "Lineage II" : kept;
}

ClientBridge::~ClientBridge() {
  // release takes the mutex itself, and std::mutex is not recursive, so the lock below may be
  // taken only after it returns.
  release();
  std::lock_guard lock(mutex_);
  close(false);
}

// The caller holds the mutex. `broken` is what the watchdog later reads to decide on a
// reconnection. The owed release must be worked out before engaged_ is cleared, because it depends
// on it.
void ClientBridge::close(bool broken) {
  // A relay that ended (on its own, or because the game's pipe broke) can be replaced: the
  // release of the input held meanwhile is owed to the game.
  if (broken && engaged_ && wine_) release_owed_ = true;
  socket_.close();
  relay_.close();
  window_.store(0);
  engaged_ = false;
  pipe_broken_ = broken;
}

bool ClientBridge::linkSend(const void* data, std::size_t size, int timeout_ms) {
  return wine_ ? relay_.send(data, size, timeout_ms) : socket_.send(data, size, timeout_ms);
}

bool ClientBridge::linkReceive(void* data, std::size_t size, int timeout_ms) {
  return wine_ ? relay_.receive(data, size, timeout_ms) : socket_.receive(data, size, timeout_ms);
}

// The first call proves that the process is the game and keeps it. Later calls, such as the
// watchdog's reconnections, reuse that process and only open a new link, so the pid must stay the
// same.
bool ClientBridge::connect(std::uint32_t pid, const std::string& executable, const std::string& stream_token,
                           const std::string& wine_program) {
  std::lock_guard lock(mutex_);
  if (linkOpen()) throw std::runtime_error("Zep game bridge already connected");
  if (process_) {
    if (pid != game_pid_) throw std::runtime_error("Game process changed");
    if (!process_->alive()) throw std::runtime_error("Game process unavailable");
  } else {
    // The process is kept only once it proved to be the game.
    auto candidate = std::make_unique<platform::GameProcess>();
    if (!candidate->open(pid) || !candidate->alive()) throw std::runtime_error("Game process unavailable");
    std::optional<std::string> image = candidate->imagePath();
    if (!image || !ascii_iequals(*image, executable)) throw std::runtime_error("Game executable mismatch");
    // Only a game that the launcher says runs in the Windows runtime's loader is reached through
    // the relay, and only while that loader runs the game's program: the relay is never started
    // by a native program, whatever its command line says.
    if (!wine_program.empty()) {
      // wine_ chooses between relay and socket in every link helper, so it has to be set before
      // openLink runs.
      wine_ = platform::wine_game(*candidate, wine_program);
      if (!wine_) throw std::runtime_error("Game executable mismatch");
      wine_token_ = std::make_unique<SecretString>(stream_token);
    }
    // The process stays kept even when openLink then returns false or throws. The next attempt
    // takes the branch above and does not compare the executable again.
    process_ = std::move(candidate);
    game_pid_ = pid;
  }
  if (!openLink(pid, stream_token)) return false;
  if (release_owed_) {
    // The relay ended while input was held and no release reached the game since.
    release_owed_ = false;
    // The mutex is already held here, so the two records go through request directly: release
    // would lock it a second time.
    request(7, 0, 0);
    request(8, 0, 0);
  }
  return true;
}

// Opens the relay or socket, proves who is at the other end, sends the hello with the token and
// finishes with a ping. Each failure after the link is open closes it before throwing, so a later
// connect does not find it still open.
bool ClientBridge::openLink(std::uint32_t pid, const std::string& stream_token) {
  if (wine_) {
    // The relay checks that the pipe's server is the game's Windows process and names the
    // game by its Linux pid in the replies, which are checked below as the socket's are.
    std::optional<std::string> relay = platform::relay_program();
    if (!relay) throw std::runtime_error("Zep game input relay missing");
    switch (relay_.connect(*relay, *wine_, pid)) {
      case platform::RelayStart::connected: break;
      case platform::RelayStart::pipe_absent_or_busy: return false;
      case platform::RelayStart::no_game: throw std::runtime_error("Game process unavailable");
      case platform::RelayStart::several_games:
        throw std::runtime_error("Another game of the same program runs in the game's Wine prefix");
      case platform::RelayStart::foreign_pipe_server: throw std::runtime_error("Zep game pipe owner mismatch");
      case platform::RelayStart::pipe_mode_failed: throw std::runtime_error("Zep game pipe mode failed");
      case platform::RelayStart::failed: throw std::runtime_error("Zep game bridge unavailable");
    }
    // Checked after the relay has connected, so a game that ended in the meantime is not taken for
    // a connected one.
    if (!process_->alive()) {
      close(false);
      throw std::runtime_error("Zep game pipe owner mismatch");
    }
  } else {
    std::optional<std::string> path = platform::game_socket_path(pid);
    if (!path) throw std::runtime_error("Zep game bridge unavailable");
    switch (socket_.connect(*path)) {
      case platform::ConnectResult::absent_or_busy: return false;
      case platform::ConnectResult::failed: throw std::runtime_error("Zep game bridge unavailable");
      case platform::ConnectResult::connected: break;
    }
    // The socket's server must be the game itself, of this user.
    std::optional<platform::GameSocket::Peer> peer = socket_.peer();
    if (!peer || peer->pid != pid || peer->uid != platform::current_uid() || !process_->alive()) {
      close(false);
      throw std::runtime_error("Zep game pipe owner mismatch");
    }
  }

  std::optional<Bytes32> token = decode_hex32(stream_token, true);
  if (!token) {
    close(false);
    throw std::runtime_error("Invalid Zep stream bridge token");
  }
  // The layout is magic at 0, version at 4 and the 32 token bytes from 8, 40 in all. The decoded
  // token is wiped once copied, and the hello as soon as the exchange is over, whether it
  // succeeded or not.
  std::uint8_t hello[kHelloSize];
  put32(hello, kHelloMagic);
  put32(hello + 4, 1);
  std::memcpy(hello + 8, token->data(), token->size());
  wipe(token->data(), token->size());
  std::uint8_t raw[kReplySize];
  bool moved = linkSend(hello, sizeof hello, kHelloTimeoutMs) && linkReceive(raw, sizeof raw, kHelloTimeoutMs);
  wipe(hello, sizeof hello);
  Reply reply = decode_reply(raw);
  // Stricter than the check of later replies: an error reply is not accepted, and the low 32 bits
  // of the window, the part that is kept, must not be 0.
  if (!moved || reply.magic != kReplyMagic || reply.version != 1 || reply.pid != pid ||
      (reply.window & 0xffffffffu) == 0 || reply.result != 0) {
    close(false);
    throw std::runtime_error("Zep game bridge authentication rejected");
  }
  window_.store(reply.window & 0xffffffffu);
  // Set before the ping, so the watchdog's busy tolerance counts from the accepted hello even if
  // the game answers the ping as busy.
  last_good_reply_ = std::chrono::steady_clock::now();

  std::uint32_t ping = request(0, 0, 0);
  // A busy answer still proves a working link, so only other results undo the connection.
  if (ping != kResultOk && !is_busy_result(ping)) {
    close(false);
    throw std::runtime_error("Zep game handshake failed");
  }
  pipe_broken_ = false;
  return true;
}

// Called by release with the mutex held. The debt is cleared first, which limits it to one attempt
// even if that fails. Errors become false because release also runs in the destructor, where an
// exception would end the program.
bool ClientBridge::replaceRelay() {
  release_owed_ = false;
  if (!wine_ || !wine_token_ || linkOpen() || !process_ || !process_->alive()) return false;
  try {
    return openLink(game_pid_, wine_token_->get());
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::uint32_t ClientBridge::request(std::uint32_t op, std::int32_t a, std::int32_t b) {
  if (!linkOpen()) return kResultNoPipe;
  CoreStream::Request record{kReplyMagic, 1, op, a, b};
  if (!isValidRequest(record)) return kResultInvalid;
  // The limit applies to the send and to the receive separately, so a call can hold the mutex for
  // up to about 3 seconds, or 9 seconds for ops 8 and 9.
  int limit = op == 8 || op == 9 ? 4500 : 1500;
  std::uint8_t bytes[CoreStream::kRequestSize];
  CoreStream::encode(record, bytes);
  std::uint8_t raw[kReplySize];
  if (!linkSend(bytes, sizeof bytes, limit) || !linkReceive(raw, sizeof raw, limit)) {
    // Records carry no number that ties a reply to its request, only their order does. After a
    // time-out the link is dropped, since a late reply would be read as the answer to the next
    // request.
    close(true);
    return kResultNoPipe;
  }
  BridgeReply reply = readBridgeReply(raw, game_pid_);
  if (!reply.wellFormed) {
    // Closed as not broken, so the watchdog does not try to reconnect to a peer that answers
    // wrongly.
    close(false);
    return kResultMalformed;
  }
  // A refusal leaves the link open but does not renew the last good reply, so the watchdog's
  // tolerance keeps running out.
  if (reply.result != 0) return reply.result;
  window_.store(reply.window & 0xffffffffu);
  last_good_reply_ = std::chrono::steady_clock::now();
  return kResultOk;
}

bool ClientBridge::sendInput(std::uint32_t op, std::int32_t a, std::int32_t b) {
  std::lock_guard lock(mutex_);
  // Marked before the request, because input whose reply is lost may still have reached the game,
  // and close looks at this flag to decide whether a release is owed.
  if (linkOpen() && op != 0) engaged_ = true;
  return request(op, a, b) == kResultOk;
}

void ClientBridge::release() {
  std::lock_guard lock(mutex_);
  // With input out on an open link the release goes straight there. Otherwise a new relay is tried
  // only when a release is owed, and with neither nothing is sent.
  if (!engaged_ && !(release_owed_ && replaceRelay())) return;
  // Cleared before sending, so a link that breaks during the release does not leave another one
  // owed.
  engaged_ = false;
  request(7, 0, 0);
  request(8, 0, 0);
}

std::string ClientBridge::windowTitle() const {
  return clean_window_title(platform::window_title(window_.load()).value_or(""));
}

bool isGameWindow(std::uint64_t window, const ClientBridge& bridge) {
  return window != 0 && bridge.gameAlive() && platform::window_owner(window) == bridge.gamePid();
}

}  // namespace zep
