#pragma once
// Proofs of stream sessions and signals: the approved phones' keys from the configuration, the
// check of a phone's session request, and the signing and checking of every signal of a session.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "secret.hpp"

namespace zep {

// Device id (32 lowercase hex) -> device key (32 bytes). Wiped when destroyed.
class DeviceKeys {
 public:
  DeviceKeys() = default;
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;
  DeviceKeys(DeviceKeys&&) = default;
  DeviceKeys& operator=(DeviceKeys&&) = default;
  ~DeviceKeys();
  std::map<std::string, Bytes32>& map() { return keys_; }
  const std::map<std::string, Bytes32>& map() const { return keys_; }

 private:
  std::map<std::string, Bytes32> keys_;
};

// The fixed first lines of the two proved messages (shared with the phone application).
inline constexpr std::string_view kSessionLabel = "zep-stream-session-v1\n";
inline constexpr std::string_view kSignalLabel = "zep-stream-signal-v1\n";
static_assert(kSessionLabel.size() == 22 && kSignalLabel.size() == 21);

// Reads, checks and removes `pairedDeviceKeys` from the parsed configuration; the key texts in
// the configuration are overwritten with zero bytes before the member is erased.
DeviceKeys readPairedDeviceKeys(nlohmann::json& config);

Bytes32 hmacSha256(const Bytes32& key, std::string_view message);
// Whether `proof` (64 lowercase hex) is the HMAC of the message, compared in constant time.
bool verifyProof(const Bytes32& key, std::string_view proof, std::string_view message);
std::string sessionRequestMessage(std::string_view device_id, std::string_view nonce);

// Keys and nonces of the one accepted session.
class SessionContext {
 public:
  SessionContext(const Bytes32& key, std::string device_id, std::string client_nonce, std::string host_nonce,
                 std::string session_id)
      : key_(&key),
        deviceId(std::move(device_id)),
        clientNonce(std::move(client_nonce)),
        hostNonce(std::move(host_nonce)),
        sessionId(std::move(session_id)) {}

  // Adds `nonce` and `proof` to an outgoing "offer" or "ice"; other kinds are left alone.
  void signSignal(nlohmann::json& signal) const;
  // Whether an incoming signal passes; a passing "answer" sets answerSeen.
  bool verifySignal(const nlohmann::json& signal);
  std::string signalMessage(std::string_view role, std::string_view kind, std::string_view data) const;

  const Bytes32& deviceKey() const { return *key_; }

 private:
  const Bytes32* key_;

 public:
  std::string deviceId;
  std::string clientNonce;
  std::string hostNonce;
  std::string sessionId;
  bool answerSeen = false;
};

// The context of a valid request of an approved phone, or nothing (a silent refusal).
std::optional<SessionContext> verifySessionRequest(const DeviceKeys& keys, const nlohmann::json& session);

// A member as text; missing or not a string reads as empty.
std::string string_member(const nlohmann::json& object, const char* name);

}  // namespace zep
