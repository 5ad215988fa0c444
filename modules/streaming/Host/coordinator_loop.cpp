// The coordinator loop's turns, its error handling and its shutdown.

#include "coordinator_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bridge_watchdog.hpp"
#include "errors.hpp"

namespace zep {

namespace {

// Runs the host's side of a streaming session as repeated turns: a turn posts the runtime state,
// reads the session from the reply, decides on a pending one, creates the peer and then exchanges
// signals with it. The session id, its context, the peer, the signal queue and both counters
// belong to one session and are cleared together by stopSession. A watchdog thread runs beside the
// loop, shares three atomic flags with it and is joined before the shutdown. A failed turn either
// sets the wait before the next one or ends the loop, depending on the error and the time since
// the last complete turn.
constexpr auto kCoordinatorGiveUp = std::chrono::seconds(25);
constexpr auto kOtherGiveUp = std::chrono::seconds(15);
constexpr int kIdleWaitMs = 600;
constexpr int kNegotiatingWaitMs = 150;
// Also marks "no failure since the last good turn": run reports a coordinator error only while the
// back-off still has this value.
constexpr int kFirstBackoffMs = 200;
// With doubling from 200, the waits run 200, 400, 800, 1600 and then stay at 2000 ms.
constexpr int kMaxBackoffMs = 2000;

void report(const char* message) {
  std::fprintf(stderr, "Zep Stream: %s\n", message);
  std::fflush(stderr);
}

nlohmann::json stop_signal() { return {{"data", ""}, {"kind", "stop"}}; }

}  // namespace

CoordinatorLoop::CoordinatorLoop(HostConfig& config, CoordinatorClient& client, std::shared_ptr<ClientBridge> bridge,
                                 platform::StopEvent& stop)
    : config_(config), client_(client), bridge_(std::move(bridge)), stop_(stop) {
  base_ = "/v1/hosts/" + config_.hostId;
  runtime_ = {{"name", bridge_->windowTitle()}, {"ready", true}};
  lastGood_ = std::chrono::steady_clock::now();
  window_ = bridge_->window();
}

nlohmann::json CoordinatorLoop::post(const std::string& path, const nlohmann::json& body) {
  return client_.request("POST", path, config_.token->get(), body);
}

nlohmann::json CoordinatorLoop::get(const std::string& path) {
  return client_.request("GET", path, config_.token->get(), std::nullopt);
}

// Both counters return to 0 because they number the signals of a single session; keeping them
// would skip early signals of the next one.
void CoordinatorLoop::stopSession() {
  peer_.reset();
  context_.reset();
  currentId_.clear();
  pending_.clear();
  after_ = 0;
  sequence_ = 0;
}

int CoordinatorLoop::run() {
  BridgeWatchdog watchdog{window_,
                          config_.pid,
                          stop_,
                          *bridge_,
                          sessionActive_,
                          reconnecting_,
                          config_.executable,
                          config_.streamToken->get(),
                          bridgeLost_,
                          config_.wineProgram};
  // The watchdog is captured by reference, so it is declared before the thread: locals are
  // destroyed in reverse order and the thread is joined first.
  std::jthread thread([&watchdog](std::stop_token token) { watchdog.run(token); });
  auto stop_watchdog = [&thread] {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  };
  try {
    while (!bridgeLost_.load() && isGameWindow(window_, *bridge_) && !stop_.isSet()) {
      try {
        turn();
      } catch (const CoordinatorError& e) {
        if (backoff_ == kFirstBackoffMs) report(e.what());
        // A retryable failure keeps an open peer and the unsent signals, so a short coordinator
        // outage does not end a running stream.
        if (!e.retryable() || (peer_ && peer_->closed())) stopSession();
        if (e.status() == 401 || e.status() == 403) break;
        if (std::chrono::steady_clock::now() - lastGood_ >= kCoordinatorGiveUp) break;
        wait_ = backoff_;
        backoff_ = std::min(backoff_ * 2, kMaxBackoffMs);
      } catch (const PlatformError&) {
        // Must stand before the std::exception handler, which would otherwise catch this derived
        // type and retry it.
        throw;
      } catch (const std::exception& e) {
        stopSession();
        report(e.what());
        if (std::chrono::steady_clock::now() - lastGood_ > kOtherGiveUp) break;
        wait_ = kIdleWaitMs;
      }
      sessionActive_.store(peer_ != nullptr);
      stop_.wait(wait_);
    }
  } catch (...) {
    stop_watchdog();
    shutdown();
    throw;
  }
  // After the join the watchdog can no longer change bridgeLost_, so the message and the exit code
  // below agree.
  stop_watchdog();
  if (bridgeLost_.load()) report("game bridge stopped responding");
  shutdown();
  return bridgeLost_.load() ? 1 : 0;
}

void CoordinatorLoop::shutdown() noexcept {
  peer_.reset();
  // Released before the last post, since that request may take seconds to fail and the game should
  // not hold the phone's input meanwhile.
  bridge_->release();
  runtime_["ready"] = false;
  try {
    post(base_ + "/runtime", runtime_);
  } catch (...) {
    // The coordinator also learns of the end from the missing heartbeat.
  }
}

void CoordinatorLoop::turn() {
  wait_ = kIdleWaitMs;
  runtime_["name"] = bridge_->windowTitle();
  nlohmann::json heartbeat = post(base_ + "/runtime", runtime_);
  // Points into heartbeat, which therefore has to live until the end of the turn.
  const nlohmann::json* session = nullptr;
  if (heartbeat.is_object()) {
    auto it = heartbeat.find("session");
    if (it != heartbeat.end() && !it->is_null()) session = &*it;
  }
  if (session == nullptr) {
    stopSession();
  } else {
    std::string id = string_member(*session, "id");
    // The id becomes part of request paths below, so nothing but 32 lowercase hex digits gets
    // through.
    if (!is_lower_hex(id, 32)) throw std::runtime_error("Invalid Stream session identifier");
    std::string status = session->at("status").get<std::string>();
    if (id != currentId_ || status == "stopped" || status == "rejected") stopSession();
    // A request that fails verification leaves context_ empty: the decision is sent with accept
    // false, and no peer is created below.
    if (status == "pending" && !reconnecting_.load() && !peer_) {
      context_ = verifySessionRequest(config_.deviceKeys, *session);
      if (context_) currentId_ = id;
      post(base_ + "/sessions/" + id + "/decision", {{"accept", context_.has_value()}});
    }
    if (!peer_) {
      // "pending" counts here too, because status was read before this turn's decision was posted.
      if (context_ && id == currentId_ && (status == "pending" || status == "connecting")) {
        sessionActive_.store(true);
        nlohmann::json ice = get(base_ + "/sessions/" + id + "/ice");
        peer_ = createPeer(ice, bridge_);
      } else if (status == "connecting" || status == "streaming") {
        // The coordinator believes a session is live for which this process has no peer, so it is
        // told to stop it.
        post(signalsPath(id), stop_signal());
      }
    }
  }
  if (peer_) signalling();
  // Reached only when no step of the turn threw; the give-up times count from here.
  lastGood_ = std::chrono::steady_clock::now();
  backoff_ = kFirstBackoffMs;
  wait_ = peer_ && !peer_->connected() ? kNegotiatingWaitMs : kIdleWaitMs;
}

void CoordinatorLoop::signalling() {
  std::string path = signalsPath(currentId_);
  if (peer_->closed()) {
    post(path, stop_signal());
    stopSession();
    return;
  }
  // New signals are taken only once the queue is empty. A post that throws leaves its signal at
  // the front, so the next turn sends it again with the same sequence number.
  if (pending_.empty()) {
    for (nlohmann::json& signal : peer_->takeOutgoingSignals()) {
      // Signed before the sequence is added, so the signature is made over a signal without that
      // number.
      context_->signSignal(signal);
      signal["sequence"] = ++sequence_;
      pending_.push_back(std::move(signal));
    }
  }
  while (!pending_.empty()) {
    post(path, pending_.front());
    pending_.pop_front();
  }
  nlohmann::json answer = get(path + "?after=" + std::to_string(after_));
  std::string status = string_member(answer, "status");
  if (status == "stopped" || status == "rejected") {
    stopSession();
    return;
  }
  for (const nlohmann::json& signal : answer.at("signals")) {
    // Checked before the peer sees the signal; the exception reaches run's general handler, which
    // ends the session.
    if (!context_->verifySignal(signal)) throw std::runtime_error("Unverified Stream signal");
    peer_->applyRemoteSignal(signal);
    if (signal.is_object()) {
      auto seq = signal.find("sequence");
      // Never moves backwards: with after_ at 7, a signal numbered 5 leaves it at 7.
      if (seq != signal.end() && seq->is_number_integer()) after_ = std::max(after_, seq->get<std::int64_t>());
    }
  }
  if (peer_->connected()) peer_->startStreaming(config_.pid);
}

}  // namespace zep
