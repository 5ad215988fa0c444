// The ".local" candidate resolver: checks, a bounded job queue with deadlines, and look-ups by
// the system resolver (asynchronous, so that a stop or the time limit cancels them).

#include "local_name_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "ascii.hpp"

namespace zep {

namespace {

// Sorts the phone's candidates and resolves the ".local" ones off the caller's thread.
// routeCandidate() splits and classifies the text; offer() queues the tokens with a deadline and
// starts the worker on first use; run() takes one job at a time, looks the name up without holding
// the mutex and stores the rewritten text for takeResolved(). mutex_ guards both queues and the
// start of the worker. resolve() is the look-up used when the constructor is given none.
bool isHostName(const std::string& name) {
  // ".local" alone has 6 characters, so 7 demands at least one before it.
  if (name.size() < 7 || name.size() > 253) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.') return false;
  }
  return true;
}

std::string joinTokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

}  // namespace

CandidateRoute routeCandidate(const std::string& candidate) {
  CandidateRoute route{CandidateRoute::Kind::Direct, {}};
  std::istringstream in(candidate);
  for (std::string token; in >> token;) route.tokens.push_back(token);
  // The address is the fifth field of an ICE candidate; the count is tested first so that
  // tokens[4] exists.
  if (route.tokens.size() < 8 || !ascii_iends_with(route.tokens[4], ".local")) return route;
  route.kind = isHostName(route.tokens[4]) ? CandidateRoute::Kind::Resolve : CandidateRoute::Kind::Drop;
  return route;
}

bool isPrivateIPv4(std::uint32_t a) {
  // Compares only the network bits: 172.16 and 172.31 both give 0xAC1 after the shift by 20, while
  // 172.32 gives 0xAC2.
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
         (a >> 16) == ((169u << 8) | 254u);
}

LocalNameResolver::LocalNameResolver(Lookup lookup) : lookup_(lookup ? std::move(lookup) : Lookup(&resolve)) {}

LocalNameResolver::~LocalNameResolver() {
  requestStop();
  join();
}

bool LocalNameResolver::offer(std::vector<std::string> tokens, std::string mid) {
  {
    std::lock_guard lock(mutex_);
    // Results not yet collected count too, so a caller that does not call takeResolved() is
    // refused in the end; the job the worker is busy with is not counted.
    if (jobs_.size() + results_.size() >= kMaxPending) return false;
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    jobs_.push_back(Job{std::move(tokens), std::move(mid), std::chrono::steady_clock::now() + kJobLifetime});
  }
  wake_.notify_one();
  return true;
}

std::vector<std::pair<std::string, std::string>> LocalNameResolver::takeResolved() {
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

void LocalNameResolver::requestStop() {
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) worker_.request_stop();
}

void LocalNameResolver::join() {
  // Joined without holding mutex_, because the worker needs it to finish.
  if (worker_.joinable()) worker_.join();
}

void LocalNameResolver::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // After a stop request this still returns true while jobs remain, so the queue is drained;
      // their results are discarded below.
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      if (std::chrono::steady_clock::now() >= job.deadline) continue;
      std::string address = lookup_(job.tokens[4], stop);
      // The deadline runs from offer(): a job taken up after 600 ms whose look-up needs 950 ms is
      // 1,550 ms old and is dropped.
      if (stop.stop_requested() || address.empty() || std::chrono::steady_clock::now() >= job.deadline) continue;
      job.tokens[4] = address;
      std::lock_guard lock(mutex_);
      results_.emplace_back(joinTokens(job.tokens), job.mid);
    } catch (const std::exception&) {
      // The job is dropped; the connection relies on the other candidates.
    }
  }
}

std::string LocalNameResolver::resolve(const std::string& host, std::stop_token stop) {
  if (stop.stop_requested()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // The system resolver works on the request, the hints and the name in the background, so none of
  // them may go away before the look-up has ended.
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return {};
  // Waits in short slices so that a stop request cancels the look-up within 50 ms.
  auto limit = std::chrono::steady_clock::now() + kLookupLimit;
  int status = EAI_INPROGRESS;
  while ((status = gai_error(&request)) == EAI_INPROGRESS && !stop.stop_requested() &&
         std::chrono::steady_clock::now() < limit) {
    timespec slice{0, 50'000'000};
    const gaicb* waiting[] = {&request};
    gai_suspend(waiting, 1, &slice);
  }
  if (status == EAI_INPROGRESS) {
    if (gai_cancel(&request) != EAI_CANCELED) {
      // The look-up could not be cancelled: this waits without a time limit, since returning would
      // release stack memory that is still in use.
      while (gai_error(&request) == EAI_INPROGRESS) {
        const gaicb* waiting[] = {&request};
        gai_suspend(waiting, 1, nullptr);
      }
    }
    if (request.ar_result) freeaddrinfo(request.ar_result);
    return {};
  }
  std::string out;
  if (status == 0) {
    for (addrinfo* ai = request.ar_result; ai && out.empty(); ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
      in_addr address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      if (!isPrivateIPv4(ntohl(address.s_addr))) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &address, text, sizeof text)) out = text;
    }
  }
  if (request.ar_result) freeaddrinfo(request.ar_result);
  return out;
}

}  // namespace zep
