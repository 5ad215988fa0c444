// Session requests and signals proved with HMAC-SHA-256 under the phone's device key.

#include "session_auth.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/random.hpp"

namespace zep {

// Phones are admitted and their signals proved here with one HMAC over newline-separated text.
// readPairedDeviceKeys moves the keys out of the configuration; verifySessionRequest finds the
// phone's key, checks its proof and draws a fresh host nonce. The SessionContext it returns then
// signs outgoing signals and checks incoming ones. That context points at the key inside the map
// instead of copying it, so the DeviceKeys object must outlive it and keep the entry.
DeviceKeys::~DeviceKeys() {
  for (auto& [id, key] : keys_) wipe(key.data(), key.size());
}

std::string string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

DeviceKeys readPairedDeviceKeys(nlohmann::json& config) {
  nlohmann::json& member = config.at("pairedDeviceKeys");
  if (!member.is_object() || member.empty() || member.size() > 8) {
    throw std::runtime_error("No approved Stream devices");
  }
  DeviceKeys keys;
  for (auto& [id, value] : member.items()) {  // std::map order: ascending device id
    // A reference, so that the wipe below reaches the configuration's own characters and not a
    // copy; a value that is not a string throws here.
    std::string& text = value.get_ref<std::string&>();
    std::optional<Bytes32> key = decode_hex32(text, false);
    if (!is_lower_hex(id, 32) || !key) throw std::runtime_error("Invalid Stream device key");
    keys.map().emplace(id, *key);
    wipe(key->data(), key->size());
    wipe(text.data(), text.size());
  }
  // Erased only after the loop, which is still iterating over this member.
  config.erase("pairedDeviceKeys");
  return keys;
}

Bytes32 hmacSha256(const Bytes32& key, std::string_view message) {
  Bytes32 out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size) == nullptr ||
      size != out.size()) {
    throw std::runtime_error("Stream HMAC failed");
  }
  return out;
}

bool verifyProof(const Bytes32& key, std::string_view proof, std::string_view message) {
  // A proof of the wrong length or with uppercase digits is refused before any HMAC is computed.
  std::optional<Bytes32> given = decode_hex32(proof, false);
  if (!given) return false;
  Bytes32 expected = hmacSha256(key, message);
  // CRYPTO_memcmp combines all 32 byte differences before deciding.
  bool same = CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
  wipe(expected.data(), expected.size());
  return same;
}

std::string sessionRequestMessage(std::string_view device_id, std::string_view nonce) {
  std::string m(kSessionLabel);
  // The label brings its own line end and nothing follows the nonce: 22 + 32 + 1 + 64 = 119 bytes
  // for a well-formed request.
  m.append(device_id).append("\n").append(nonce);
  return m;
}

std::optional<SessionContext> verifySessionRequest(const DeviceKeys& keys, const nlohmann::json& session) {
  std::string id = string_member(session, "id");
  std::string device_id = string_member(session, "deviceId");
  std::string nonce = string_member(session, "nonce");
  std::string proof = string_member(session, "proof");
  auto found = keys.map().find(device_id);
  if (found == keys.map().end()) return std::nullopt;
  // Fixed-length hex holds no line end, so these fields cannot run into their neighbours in the
  // joined messages.
  if (!is_lower_hex(id, 32) || !is_lower_hex(nonce, 64)) return std::nullopt;
  if (!verifyProof(found->second, proof, sessionRequestMessage(device_id, nonce))) return std::nullopt;
  Bytes32 random{};
  if (!platform::fill_random(random.data(), random.size())) {
    throw std::runtime_error("Stream random source unavailable");
  }
  std::string host_nonce = hex_lower(random);
  wipe(random.data(), random.size());
  return SessionContext(found->second, device_id, nonce, host_nonce, id);
}

std::string SessionContext::signalMessage(std::string_view role, std::string_view kind, std::string_view data) const {
  std::string m(kSignalLabel);
  // The role keeps a proof made for one direction from fitting the other. The data comes last
  // because it may contain line ends itself.
  m.append(role).append("\n").append(sessionId).append("\n").append(deviceId).append("\n");
  m.append(clientNonce).append("\n").append(hostNonce).append("\n").append(kind).append("\n").append(data);
  return m;
}

void SessionContext::signSignal(nlohmann::json& signal) const {
  std::string kind = string_member(signal, "kind");
  if (kind != "offer" && kind != "ice") return;
  Bytes32 proof = hmacSha256(*key_, signalMessage("host", kind, string_member(signal, "data")));
  signal["nonce"] = hostNonce;
  signal["proof"] = hex_lower(proof);
}

bool SessionContext::verifySignal(const nlohmann::json& signal) {
  std::string kind = string_member(signal, "kind");
  std::string data = string_member(signal, "data");
  // The first signal must be the answer and later ones must be candidates, so a second answer is
  // refused.
  if (kind != (answerSeen ? "ice" : "answer")) return false;
  if (data.empty() || data.size() > 16384) return false;
  if (string_member(signal, "nonce") != hostNonce) return false;
  if (!verifyProof(*key_, string_member(signal, "proof"), signalMessage("phone", kind, data))) return false;
  // Set only once the proof has passed: a refused answer leaves the session still waiting for one.
  if (kind == "answer") answerSeen = true;
  return true;
}

}  // namespace zep
