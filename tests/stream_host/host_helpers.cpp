// Fixtures of the stream host's tests.

#include "stream_host/host_helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

// Plays the parties around a stream host process and runs the host itself: a game listening on a
// local socket, a phone that signs its messages, and a coordinator that answers over HTTP. A test
// starts the host with one line on its standard input and then checks what arrives at the other
// ends. The game, the coordinator and the reader of the host's error stream store what they
// receive under a mutex and signal a condition variable, which the timed waits sleep on. The
// host's standard output goes to a file in the runtime directory and is polled instead.
extern char** environ;

namespace zep::test {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first whatever the machine's own order: 1 becomes 01 00 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned first; shifted as a plain int, a top byte of 0x80 or more
  // would run into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  // Takes whole pairs only, so a single digit left at the end is ignored. std::stoi throws when a
  // pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

// ---- Fake game ----

FakeGame::FakeGame(const std::filesystem::path& runtime_dir, std::string token) : token_(std::move(token)) {
  reply_pid = static_cast<std::uint32_t>(::getpid());
  path_ = (runtime_dir / ("ZepStreamInput." + std::to_string(::getpid()))).string();
  // SOCK_SEQPACKET keeps message boundaries, so one recv returns one message and serve() can tell
  // the kinds apart by length.
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) {
    throw std::runtime_error("fake game socket: " + std::string(std::strerror(errno)));
  }
  // Started last, when the socket already listens, so a host can connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FakeGame::~FakeGame() {
  // serve() looks at this flag between polls of 20 ms, so the join does not wait for a client to
  // act.
  stop_ = true;
  thread_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

// Only sets a flag; the serving thread closes the connection after its current poll and goes back
// to accepting. A drop requested while no client is connected has no effect, because the flag is
// cleared on accept.
void FakeGame::drop_connection() { drop_ = true; }

void FakeGame::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection has to begin with its own hello.
    bool hello_done = false;
    drop_ = false;
    while (!stop_ && !drop_) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) continue;
      std::uint8_t buffer[64];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // Reply fields sit at fixed offsets: result at 8, process id at 12, window at 16. What is
      // not filled in stays zero.
      std::uint8_t reply[28] = {};
      put32(reply, 0x53323935);
      put32(reply + 4, 1);
      if (!hello_done) {
        hellos_++;
        // A hello is 40 bytes: two 32-bit numbers and a 32-byte token. The length is tested first,
        // so later terms read only received bytes. The token is compared as lower-case hex text,
        // so `token_` has to be given in that form.
        bool good = n == 40 && get32(buffer) == 0x5A455053 && get32(buffer + 4) == 1 && hex(buffer + 8, 32) == token_;
        hello_done = true;
        // The hello is counted but gets no answer, which leaves the host waiting.
        if (silent) continue;
        if (good) {
          put32(reply + 12, reply_pid.load());
          put32(reply + 16, window);
        } else {
          put32(reply + 8, 5);  // an error reply: result only
        }
        ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        continue;
      }
      if (n == 20) {
        // The record is stored before the reply goes out, so once the host has its answer a test
        // can already find the record.
        std::lock_guard lock(mutex_);
        records_.push_back({get32(buffer + 8), static_cast<std::int32_t>(get32(buffer + 12)),
                            static_cast<std::int32_t>(get32(buffer + 16))});
        changed_.notify_all();
      }
      if (silent) continue;
      // For operation 8 the first argument picks a bit of the mask: with a mask of 4, the value 2
      // is answered with result 1. The test against 32 comes first because a wider shift is
      // undefined.
      const bool refused = n == 20 && get32(buffer + 8) == 8 && get32(buffer + 12) < 32 &&
                           (refused_policies.load() >> get32(buffer + 12)) & 1u;
      put32(reply + 8, refused ? 1u : result.load());
      // With `error_reply` set, process id and window remain zero and only the result is filled
      // in.
      if (!error_reply) {
        put32(reply + 12, reply_pid.load());
        put32(reply + 16, window);
      }
      ::send(fd, reply, sizeof reply, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

std::vector<Record> FakeGame::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> FakeGame::inputs() const {
  std::vector<Record> out;
  // records() returns a copy taken under the lock, so the filtering runs without holding up the
  // serving thread. Operation 0 is left out.
  for (const Record& r : records()) {
    if (r.op != 0) out.push_back(r);
  }
  return out;
}

bool FakeGame::wait_for(const std::function<bool(const std::vector<Record>&)>& done, int ms) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must work on its argument: calling records() or
  // inputs() from it would lock the same mutex again. It is tested before the first sleep, and a
  // timeout returns its last result.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(records_); });
}

std::string record_hex(std::uint32_t op, std::int32_t a, std::int32_t b, std::uint32_t magic) {
  // Same layout as the 20-byte records serve() takes apart. Negative arguments go out in two's
  // complement, so -1 becomes ffffffff.
  std::uint8_t r[20];
  put32(r, magic);
  put32(r + 4, 1);
  put32(r + 8, op);
  put32(r + 12, static_cast<std::uint32_t>(a));
  put32(r + 16, static_cast<std::uint32_t>(b));
  return hex(r, sizeof r);
}

// ---- Phone ----

std::string Phone::hmac_hex(const std::string& key_hex, const std::string& message) {
  // The key is the bytes that the hex text stands for, not the text itself.
  auto key = unhex(key_hex);
  unsigned char out[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &size);
  return hex(out, size);
}

std::string Phone::request_proof() const {
  // The first line differs from the one in signal_proof, so a proof made for one purpose does not
  // fit the other.
  return hmac_hex(key_hex, "zep-stream-session-v1\n" + device_id + "\n" + nonce);
}

std::string Phone::signal_proof(const std::string& role, const std::string& session_id, const std::string& host_nonce,
                                const std::string& kind, const std::string& data) const {
  // The order and the line feeds are part of the signed text; a change here has to match what the
  // host computes.
  return hmac_hex(key_hex, "zep-stream-signal-v1\n" + role + "\n" + session_id + "\n" + device_id + "\n" + nonce +
                               "\n" + host_nonce + "\n" + kind + "\n" + data);
}

nlohmann::json Phone::signal(const std::string& session_id, const std::string& host_nonce, const std::string& kind,
                             const std::string& data, std::int64_t sequence) const {
  // The "nonce" field carries the host's nonce; the phone's own enters only through the proof. The
  // role is fixed to "phone".
  return {{"kind", kind},
          {"data", data},
          {"nonce", host_nonce},
          {"sequence", sequence},
          {"proof", signal_proof("phone", session_id, host_nonce, kind, data)}};
}

// ---- Coordinator ----

Coordinator::Coordinator(bool tls) : http_({.tls = tls}) {
  using tarnell::test::RecordedRequest;
  using tarnell::test::Response;
  http_.route("POST", base() + "/runtime", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    runtime_bodies.push_back(nlohmann::json::parse(r.body));
    changed.notify_all();
    // Called with the number of runtime posts so far, starting at 1, and with the mutex held. An
    // empty result falls through to the normal answer.
    if (runtime_override) {
      if (auto fixed = runtime_override(static_cast<int>(runtime_bodies.size()))) return *fixed;
    }
    nlohmann::json answer = nlohmann::json::object();
    // Without a session the answer is an empty object.
    if (session) answer["session"] = *session;
    return Response::json(200, answer.dump());
  });
  http_.route("POST", base() + "/sessions/" + kSessionId + "/decision", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    bool accept = nlohmann::json::parse(r.body).at("accept").get<bool>();
    decisions.push_back(accept);
    // Later runtime answers then show the accepted session as connecting; a refusal leaves its
    // status alone.
    if (accept && session) (*session)["status"] = "connecting";
    changed.notify_all();
    return Response::json(200, "{}");
  });
  http_.route("GET", base() + "/sessions/" + kSessionId + "/ice", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    ice_requests++;
    changed.notify_all();
    return Response::json(200, ice_body);
  });
  http_.route("POST", base() + "/sessions/" + kSessionId + "/signals", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    // Failed posts are not recorded: with a count of 2, two posts get 503 and the third is stored.
    if (failing_signal_posts > 0) {
      failing_signal_posts--;
      return Response::json(503, "{}");
    }
    host_signals.push_back(nlohmann::json::parse(r.body));
    changed.notify_all();
    return Response::json(200, "{}");
  });
  http_.route("GET", base() + "/sessions/" + kSessionId + "/signals", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    signal_queries.push_back(r.query);
    std::int64_t after = std::stoll(r.query_fields().at("after"));
    nlohmann::json list = nlohmann::json::array();
    // Signals stay in the list, so the `after` value alone decides what is sent: with sequences 1,
    // 2 and 3, after=2 returns just the third, and asking again returns it again.
    for (const auto& s : phone_signals) {
      if (s.at("sequence").get<std::int64_t>() > after) list.push_back(s);
    }
    changed.notify_all();
    return Response::json(200, nlohmann::json{{"status", signal_status}, {"signals", list}}.dump());
  });
}

bool Coordinator::wait(const std::function<bool()>& done, int ms) {
  std::unique_lock lock(mutex);
  // `done` runs with the mutex held, so it can read the recorded fields directly and must not
  // lock.
  return changed.wait_for(lock, std::chrono::milliseconds(ms), done);
}

nlohmann::json host_config(const std::string& service, const Phone& phone) {
  char exe[4096];
  // readlink adds no terminator, so its result is used as the length below, and a failure gives an
  // empty path. Process id and executable are the test's own, as it plays the game.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  return {{"service", service},
          {"hostId", kHostId},
          {"token", kHostToken},
          {"pid", ::getpid()},
          {"executable", std::string(exe, n > 0 ? static_cast<std::size_t>(n) : 0)},
          {"streamToken", kStreamToken},
          {"pairedDeviceKeys", {{phone.device_id, phone.key_hex}}}};
}

// ---- Host process ----

HostProcess::HostProcess(const std::string& program, const std::string& line, const std::filesystem::path& runtime_dir,
                         const std::vector<std::string>& args)
    : runtime_dir_(runtime_dir) {
  int in[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the copies made on 0 and 2 do not
  // carry the flag. A child holding the write end of its own input would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const std::string out_path = (runtime_dir / "host-stdout.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited values are removed before the test's own are added, as a name listed twice would
    // leave it open which one counts.
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "SSL_CERT_FILE=", 14) != 0) {
      env_text.emplace_back(*e);
    }
  }
  env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  env_text.push_back("SSL_CERT_FILE=" + tarnell::test::TestCa::get().ca_file().string());
  std::vector<char*> env;
  // These pointers go into env_text, which must not grow from here on. The same holds for
  // argv_text below.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + program);
  pid_ = pid;
  err_ = err[0];
  std::string data = line;
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a host that has already exited makes this write fail and does not kill
  // the test program. Closing the pipe afterwards marks the end of the input.
  [[maybe_unused]] ssize_t w = ::write(in[1], data.data(), data.size());
  ::close(in[1]);
  // Reads all the time so that the host cannot block on a full pipe. The loop ends once no process
  // holds the write end, which is why the parent's copy was closed above.
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      err_text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  });
}

HostProcess::~HostProcess() {
  // A stored code means the process has been reaped; its number could belong to another process by
  // now, so it must not be killed.
  if (!code_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(err_);
}

int HostProcess::wait(int ms) {
  // A process can be reaped only once, so later calls return the stored code.
  if (code_) return *code_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Past the limit the host is killed and the result is -1, which no normal exit or signal
    // gives.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      code_ = -1;
      reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  reader_.join();  // the whole error stream, up to its end
  return *code_;
}

std::string HostProcess::error_text() const {
  std::lock_guard lock(mutex_);
  return err_text_;
}

bool HostProcess::wait_for_error(const std::string& part, int ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return err_text_.find(part) != std::string::npos; });
}

bool HostProcess::stop() const {
  std::string path = (runtime_dir_ / ("Zep.Stream.Stop." + std::to_string(pid_))).string();
  // Up to 250 tries 20 ms apart, about five seconds, cover a host that has not opened its stop
  // socket yet. Connecting is the whole request, as nothing is sent. True means the connection was
  // made, not that the host has ended; wait() tells that.
  for (int attempt = 0; attempt < 250; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string scripted_host_program() { return ZEP_SCRIPTED_HOST; }
std::string real_host_program() { return ZEP_STREAM_HOST; }

std::vector<nlohmann::json> HostProcess::output_lines() const {
  std::ifstream in(runtime_dir_ / "host-stdout.txt");
  std::vector<nlohmann::json> lines;
  for (std::string text; std::getline(in, text);) {
    // Parsing without exceptions turns a malformed line, such as one the host is still writing,
    // into a discarded value in the list.
    if (!text.empty()) lines.push_back(nlohmann::json::parse(text, nullptr, false));
  }
  return lines;
}

bool HostProcess::wait_for_output(const std::function<bool(const std::vector<nlohmann::json>&)>& done, int ms) const {
  // Nothing signals a change of the file, so it is read again in full every 20 ms.
  for (int waited = 0; waited < ms; waited += 20) {
    if (done(output_lines())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the last sleep, which also gives a limit of zero a single check.
  return done(output_lines());
}

}  // namespace zep::test
