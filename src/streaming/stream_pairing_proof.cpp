// Pairing proofs, confirmation codes and device keys (HMAC-SHA-256 over labelled messages).

#include "streaming/stream_pairing_proof.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "streaming/stream_credential.hpp"
#include "support/hex.hpp"
#include "support/secret.hpp"

namespace tarnell::streaming {

// Verifies a phone's pairing proof and derives its device key, both through one HMAC helper. The
// two uses differ in their label, so the same code and binding give different MACs. Verification
// checks the deadline and the proof; derivation checks neither, so it belongs after a successful
// verification. Callers wipe the MAC they receive, and an invitation wipes its old key before
// taking another.
PairingInvitation& PairingInvitation::operator=(PairingInvitation&& other) noexcept {
  if (this == &other) return *this;
  wipe_whole(key);
  deadline = other.deadline;
  code = std::move(other.code);
  key = std::move(other.key);
  return *this;
}

PairingInvitation::~PairingInvitation() { wipe_whole(key); }

std::optional<Mac> hmac_sha256_hex_key(std::string_view key_hex, std::string_view label, std::string_view second,
                                       std::string_view third) {
  auto key = from_hex(key_hex);
  if (!key) return std::nullopt;
  std::string message;
  message.reserve(label.size() + second.size() + third.size() + 2);
  // The binding enters as its hex text, not as decoded bytes. A pairing message is 18 + 1 + 9 + 1
  // + 64 = 93 bytes; changing a separator or the letter case changes the MAC.
  message.append(label).append(1, '\n').append(second).append(1, '\n').append(third);
  Mac mac{};
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  // An empty vector may return a null data pointer; pointing at a real byte while the length stays
  // 0 still passes a valid empty key.
  const std::uint8_t* key_data = key->empty() ? &kEmpty : key->data();
  const bool ok =
      HMAC(EVP_sha256(), key_data, static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length) != nullptr &&
      length == mac.size();
  wipe_memory(key->data(), key->size());
  wipe_whole(message);
  if (!ok) return std::nullopt;
  return mac;
}

std::string confirmation_code(const Mac& mac) {
  // Each byte is widened to unsigned first, since shifting a promoted int left by 24 could reach
  // its sign bit. Bytes 00 0F 42 47 give 1,000,007, the remainder is 7, and padding makes
  // "000007".
  const std::uint32_t head = (std::uint32_t{mac[0]} << 24) | (std::uint32_t{mac[1]} << 16) |
                             (std::uint32_t{mac[2]} << 8) | std::uint32_t{mac[3]};
  std::string digits = std::to_string(head % 1'000'000);
  return std::string(6 - digits.size(), '0') + digits;
}

std::optional<VerifiedPairing> verify_pairing_proof(const PairingInvitation& invitation, const json::Value& device,
                                                    std::chrono::steady_clock::time_point now) {
  // The deadline itself is already too late.
  if (now >= invitation.deadline) return std::nullopt;
  if (!device.is_object()) return std::nullopt;
  const auto binding = device.find("binding");
  const auto proof = device.find("proof");
  if (binding == device.end() || proof == device.end() || !binding->is_string() || !proof->is_string())
    return std::nullopt;
  const auto& binding_text = binding->get_ref<const std::string&>();
  const auto& proof_text = proof->get_ref<const std::string&>();
  if (!is_lower_hex(binding_text, 64) || !is_lower_hex(proof_text, 64)) return std::nullopt;
  auto proof_bytes = from_hex(proof_text);
  if (!proof_bytes) return std::nullopt;
  auto mac = hmac_sha256_hex_key(invitation.key, kPairingLabel, invitation.code, binding_text);
  std::optional<VerifiedPairing> result;
  // The result is filled only on a match, so a failed HMAC and a wrong proof look the same to the
  // caller.
  if (mac && constant_time_equal(*mac, *proof_bytes)) result = VerifiedPairing{binding_text, confirmation_code(*mac)};
  wipe_memory(proof_bytes->data(), proof_bytes->size());
  if (mac) wipe_memory(mac->data(), mac->size());
  return result;
}

std::optional<std::string> derive_device_key(const PairingInvitation& invitation, std::string_view binding) {
  auto mac = hmac_sha256_hex_key(invitation.key, kDeviceKeyLabel, invitation.code, binding);
  if (!mac) return std::nullopt;
  std::string key = to_hex(*mac);
  wipe_memory(mac->data(), mac->size());
  return key;
}

}  // namespace tarnell::streaming
