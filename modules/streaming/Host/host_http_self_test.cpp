// The coordinator self-test: the coordinator loop without a game. Sessions of paired phones are
// accepted, signalled through the coordinator and given the synthetic test media; every event is
// a JSON line on standard output.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "coordinator_client.hpp"
#include "host_config.hpp"
#include "json_lines.hpp"
#include "peer.hpp"
#include "platform/stop_event.hpp"
#include "self_tests.hpp"
#include "session_auth.hpp"
#include "secret.hpp"

namespace zep {

namespace {

// A polling loop: runTestHostHttp() reads the configuration and hands it to a TestHost, whose
// run() makes one turn() and then pauses for this many milliseconds. A turn posts a heartbeat, and
// the session in the reply decides what follows: accept() verifies a new one and creates its peer,
// then signalling() carries signals both ways. context_, peer_, current_ and the two counters
// belong to one session and are cleared together by endSession(). An exception in a turn ends that
// session, not the loop.
constexpr int kTurnPauseMs = 300;

class TestHost {
 public:
  TestHost(HostConfig& config, std::ostream& out)
      : config_(config), client_(config.service), printer_(std::make_shared<JsonLinePrinter>(out)) {
    base_ = "/v1/hosts/" + config_.hostId;
  }

  int run(platform::StopEvent& stop) {
    printer_->line({{"event", "host_ready"}, {"pid", static_cast<std::int64_t>(::getpid())}});
    while (!stop.isSet()) {
      try {
        turn();
      } catch (const std::exception& e) {
        printer_->line({{"event", "host_error"}, {"message", e.what()}});
        // A failed turn drops the session without a session_ended line. decided_ keeps its id, so
        // a later turn does not accept it again.
        endSession(false);
      }
      stop.wait(kTurnPauseMs);
    }
    endSession(false);
    try {
      post(base_ + "/runtime", {{"name", config_.name}, {"ready", false}});
    } catch (...) {
      // The coordinator also learns of the end from the missing heartbeat.
    }
    return 0;
  }

 private:
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    return client_.request("POST", path, config_.token->get(), body);
  }
  nlohmann::json get(const std::string& path) {
    return client_.request("GET", path, config_.token->get(), std::nullopt);
  }
  std::string signalsPath(const std::string& id) const { return base_ + "/sessions/" + id + "/signals"; }

  void endSession(bool report) {
    // Printed before the resets because it needs both peer_ and current_; without a peer there is
    // nothing to report.
    if (report && peer_) printer_->line({{"event", "session_ended"}, {"sessionId", current_}});
    peer_.reset();
    context_.reset();
    current_.clear();
    after_ = 0;
    sequence_ = 0;
  }

  void accept(const std::string& id, const nlohmann::json& session) {
    endSession(false);
    // Set before the steps that can throw, so that a failed verification, post or ICE request is
    // not repeated for this id.
    decided_ = id;
    context_ = verifySessionRequest(config_.deviceKeys, session);
    post(base_ + "/sessions/" + id + "/decision", {{"accept", context_.has_value()}});
    if (!context_) {
      printer_->line({{"event", "session_rejected"}});
      return;
    }
    current_ = id;
    nlohmann::json ice = get(base_ + "/sessions/" + id + "/ice");
    peer_ = createPeer(ice, nullptr, printingObservers(printer_));
    printer_->line({{"event", "session_accepted"}, {"sessionId", id}});
  }

  void turn() {
    nlohmann::json heartbeat = post(base_ + "/runtime", {{"name", config_.name}, {"ready", true}});
    const nlohmann::json* session = nullptr;
    if (heartbeat.is_object()) {
      auto it = heartbeat.find("session");
      if (it != heartbeat.end() && !it->is_null()) session = &*it;
    }
    if (session == nullptr) {
      endSession(true);
    } else {
      std::string id = string_member(*session, "id");
      // The id becomes part of request paths, so its form is checked before any use.
      if (!is_lower_hex(id, 32)) throw std::runtime_error("Invalid Stream session identifier");
      std::string status = string_member(*session, "status");
      // A session is decided once: a refused one that stays pending is not asked again.
      if (id != current_ && id != decided_ && status == "pending") accept(id, *session);
      // The coordinator regards the session as running but no peer exists here, for example after
      // a failed turn; the stop tells it so.
      if (!peer_ && (status == "connecting" || status == "streaming")) {
        post(signalsPath(id), {{"data", ""}, {"kind", "stop"}});
      }
    }
    if (peer_) signalling();
  }

  void signalling() {
    const std::string path = signalsPath(current_);
    if (peer_->closed()) {
      post(path, {{"data", ""}, {"kind", "stop"}});
      endSession(true);
      return;
    }
    for (nlohmann::json& signal : peer_->takeOutgoingSignals()) {
      context_->signSignal(signal);
      // Added after signing, so signSignal does not see it; the first signal of a session gets 1.
      signal["sequence"] = ++sequence_;
      post(path, signal);
    }
    nlohmann::json answer = get(path + "?after=" + std::to_string(after_));
    std::string status = string_member(answer, "status");
    if (status == "stopped" || status == "rejected") {
      endSession(true);
      return;
    }
    for (const nlohmann::json& signal : answer.at("signals")) {
      // One bad signal throws and run() ends the session; signals before it in the same answer
      // have already been applied.
      if (!context_->verifySignal(signal)) throw std::runtime_error("Unverified Stream signal");
      peer_->applyRemoteSignal(signal);
      auto seq = signal.find("sequence");
      // The highest number seen is the cursor of the next request: after 4, 6 and a late 5, the
      // next turn asks with after=6.
      if (seq != signal.end() && seq->is_number_integer()) after_ = std::max(after_, seq->get<std::int64_t>());
    }
    if (peer_->connected()) peer_->startTestMedia();
  }

  // Held by reference: the configuration must outlive this object.
  HostConfig& config_;
  CoordinatorClient client_;
  std::shared_ptr<JsonLinePrinter> printer_;
  std::string base_;
  std::string current_;
  std::string decided_;
  // Has a value whenever peer_ is set, which lets signalling() use it unchecked.
  std::optional<SessionContext> context_;
  std::unique_ptr<Peer> peer_;
  std::int64_t after_ = 0;
  std::int64_t sequence_ = 0;
};

}  // namespace

int runTestHostHttp(int config_fd, std::ostream& out) {
  std::string line = readConfigLine(config_fd);
  HostConfig config = parseTestHostConfig(line);
  platform::StopEvent stop;
  TestHost host(config, out);
  return host.run(stop);
}

}  // namespace zep
