#pragma once
// Fixtures of the stream host's tests: a fake game serving the input socket, the phone's signer,
// a coordinator double with a scripted session, and the host program run as a child process.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "doubles/http_double.hpp"

namespace zep::test {

struct Record {
  std::uint32_t op;
  std::int32_t a, b;
  bool operator==(const Record&) const = default;
};

// The game's end of "$dir/ZepStreamInput.<this pid>": answers the hello and every record.
class FakeGame {
 public:
  FakeGame(const std::filesystem::path& runtime_dir, std::string token);
  ~FakeGame();
  std::vector<Record> records() const;
  // Records other than pings.
  std::vector<Record> inputs() const;
  bool wait_for(const std::function<bool(const std::vector<Record>&)>& done, int ms = 10000) const;
  int hellos() const { return hellos_.load(); }
  // What the game answers to records (0 = accepted), and whether it answers at all.
  std::atomic<std::uint32_t> result{0};
  std::atomic<bool> silent{false};
  // Bit a set: op 8 (the audio policy) with argument a is refused with result 1.
  std::atomic<std::uint32_t> refused_policies{0};
  // The pid put into replies (another process's pid makes the reply malformed).
  std::atomic<std::uint32_t> reply_pid;
  // Error replies (result, all else 0) for records.
  std::atomic<bool> error_reply{false};
  // Closes the current connection (the game restarting its socket).
  void drop_connection();
  std::uint32_t window = 0x4a0001;

 private:
  void serve();
  std::string path_;
  std::string token_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> hellos_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
  std::thread thread_;
};

// 20 bytes of one input record as hexadecimal text.
std::string record_hex(std::uint32_t op, std::int32_t a, std::int32_t b, std::uint32_t magic = 0x53323935);

// The phone: its device id and key, and the proofs it makes.
struct Phone {
  std::string device_id = "0123456789abcdef0123456789abcdef";
  std::string key_hex = std::string(64, '7');
  std::string nonce = std::string(32, 'a') + std::string(32, 'b');
  static std::string hmac_hex(const std::string& key_hex, const std::string& message);
  std::string request_proof() const;
  std::string signal_proof(const std::string& role, const std::string& session_id, const std::string& host_nonce,
                           const std::string& kind, const std::string& data) const;
  nlohmann::json signal(const std::string& session_id, const std::string& host_nonce, const std::string& kind,
                        const std::string& data, std::int64_t sequence) const;
};

inline const std::string kHostId = "fedcba9876543210fedcba9876543210";
inline const std::string kHostToken = std::string(64, 'c');
inline const std::string kSessionId = "00112233445566778899aabbccddeeff";
inline const std::string kStreamToken = std::string(64, 'e');

// The coordinator double: runtime, decision, ICE and signal endpoints around one session.
class Coordinator {
 public:
  explicit Coordinator(bool tls);
  tarnell::test::HttpDouble& http() { return http_; }
  std::string base() const { return "/v1/hosts/" + kHostId; }

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<nlohmann::json> session;  // answered in "session" of the heartbeat
  std::string signal_status = "connecting";
  std::vector<nlohmann::json> phone_signals;  // served after the host's cursor
  std::vector<nlohmann::json> host_signals;   // POSTed by the host
  std::vector<bool> decisions;
  std::vector<nlohmann::json> runtime_bodies;
  std::vector<std::string> signal_queries;  // ?after=... of each GET
  int ice_requests = 0;
  std::string ice_body = R"([{"urls":["stun:127.0.0.1:3478"]}])";  // the ICE answer, 200
  int failing_signal_posts = 0;                                    // the next POSTs of signals answered with 503
  // Replaces the heartbeat's answer while set.
  std::function<std::optional<tarnell::test::Response>(int turn)> runtime_override;

  bool wait(const std::function<bool()>& done, int ms = 15000);

 private:
  tarnell::test::HttpDouble http_;
};

// The configuration line for the fake game of this process.
nlohmann::json host_config(const std::string& service, const Phone& phone);

// The host program as a child: the line on its standard input, its error stream collected.
class HostProcess {
 public:
  HostProcess(const std::string& program, const std::string& line, const std::filesystem::path& runtime_dir,
              const std::vector<std::string>& args = {});
  ~HostProcess();
  // Waits for the exit; its code, or -1 after the time limit (the child is then killed).
  int wait(int ms = 30000);
  std::string error_text() const;
  bool wait_for_error(const std::string& part, int ms = 15000) const;
  // Connects to the host's stop socket.
  bool stop() const;
  int pid() const { return pid_; }
  // The JSON lines written to standard output so far (kept in the runtime folder).
  std::vector<nlohmann::json> output_lines() const;
  bool wait_for_output(const std::function<bool(const std::vector<nlohmann::json>&)>& done, int ms = 15000) const;

 private:
  int pid_ = -1;
  int err_ = -1;
  std::filesystem::path runtime_dir_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string err_text_;
  std::optional<int> code_;
};

// The message of the exception that f throws; empty when it throws none.
std::string error_of(const std::function<void()>& f);

std::string scripted_host_program();
std::string real_host_program();

}  // namespace zep::test
