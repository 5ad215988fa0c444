#pragma once
// A stream coordinator for the tests, over TLS on 127.0.0.1: host registration, pairing codes,
// the host state with pending and paired phones, runtime, decisions and revocations; and a
// phone that reads the pairing link and proves it to the coordinator.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doubles/http_double.hpp"

namespace tarnell::test {

class CoordinatorDouble {
 public:
  CoordinatorDouble();
  std::string url() const { return server_.base_url() + "/"; }
  HttpDouble& server() { return server_; }

  // What the coordinator hands out and answers.
  std::string host_id = "0123456789ABCDEF0123456789abcdef";  // upper case on purpose, as some do
  std::string host_token = std::string(64, 'b');
  std::string code = "012345678";
  int host_state_status = 200;
  std::optional<std::string> host_state_body;  // replaces the built answer
  int runtime_status = 200;
  int decision_status = 200;

  // A phone that used the code: listed under pendingdevices.
  void add_pending(const std::string& id, const std::string& binding, const std::string& proof);
  void add_paired(const std::string& id);
  // Answers the revocation of a phone that was approved through the decision route.
  void allow_revoke(const std::string& id);
  // Changes the pairing code while requests may arrive.
  void set_code(std::string next) {
    std::lock_guard lock(mutex_);
    code = std::move(next);
  }
  std::vector<std::string> decisions() const;  // "approve <id>", "reject <id>", "revoke <id>"
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  mutable std::mutex mutex_;
  nlohmann::json pending_ = nlohmann::json::array();
  nlohmann::json paired_ = nlohmann::json::array();
  std::vector<std::string> decisions_;
  HttpDouble server_{HttpDouble::Options{.tls = true}};
  void route_host(const std::string& id);
};

// The phone's side of pairing: reads the link the page builds (service "#" code=...&key=...,
// the key in Base64url), makes a binding of its own and the proof.
struct PhoneDouble {
  std::string code;
  std::vector<std::uint8_t> key;
  std::string binding = std::string(32, 'c') + std::string(32, 'd');

  static PhoneDouble read_link(const std::string& link);
  std::string proof() const;         // HMAC of the pairing label, code and binding
  std::string expected_key() const;  // the device key the launcher must derive
};

// The link the page builds from the invitation view: address, "#", code and the key's 32 bytes
// in Base64url without padding.
std::string pairing_link(const std::string& service, const nlohmann::json& invitation_view);

}  // namespace tarnell::test
