#pragma once
// The phone's ".local" ICE candidates: recognised and checked, then resolved on a worker thread
// with the system resolver to a private IPv4 address and handed back rewritten.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zep {

// What the peer does with one remote candidate.
struct CandidateRoute {
  enum class Kind { Direct, Resolve, Drop };
  Kind kind;
  std::vector<std::string> tokens;  // the candidate split at white space
};
// A candidate of at least 8 tokens whose fifth token is a name ending in ".local" is resolved
// (or dropped when the name is not 7..253 letters, digits, hyphens and dots); any other goes in.
CandidateRoute routeCandidate(const std::string& candidate);

// 10/8, 172.16/12, 192.168/16 and 169.254/16; `address` in host byte order.
bool isPrivateIPv4(std::uint32_t address);

class LocalNameResolver {
 public:
  // Looks a name up; empty text when it has no private IPv4 address. The default is `resolve`.
  using Lookup = std::function<std::string(const std::string& host, std::stop_token stop)>;
  static constexpr std::size_t kMaxPending = 16;
  static constexpr std::chrono::milliseconds kJobLifetime{1500};
  static constexpr std::chrono::milliseconds kLookupLimit{1000};

  explicit LocalNameResolver(Lookup lookup = {});
  ~LocalNameResolver();
  LocalNameResolver(const LocalNameResolver&) = delete;
  LocalNameResolver& operator=(const LocalNameResolver&) = delete;

  // Queues a ".local" candidate's tokens; false when 16 jobs and results already wait.
  bool offer(std::vector<std::string> tokens, std::string mid);
  // The rewritten candidates (text, media id) finished since the last call.
  std::vector<std::pair<std::string, std::string>> takeResolved();
  // Asks the worker to stop (a look-up under way is cancelled); `join` waits for it.
  void requestStop();
  void join();

  // The system resolver, IPv4 only, at most 1 s: the first private address as dotted text.
  static std::string resolve(const std::string& host, std::stop_token stop);

 private:
  struct Job {
    std::vector<std::string> tokens;
    std::string mid;
    std::chrono::steady_clock::time_point deadline;
  };
  void run(std::stop_token stop);

  Lookup lookup_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::vector<std::pair<std::string, std::string>> results_;
  std::jthread worker_;
};

}  // namespace zep
