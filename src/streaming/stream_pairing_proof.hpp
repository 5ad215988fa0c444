#pragma once
// The pairing proof of a phone: it shows that the phone read the pairing key from the QR code,
// gives the six-digit confirmation code the player compares, and derives the phone's device key.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace tarnell::streaming {

// The labels of the two messages (the phone's software uses the same ones).
inline constexpr std::string_view kPairingLabel = "zep-stream-pair-v1";   // 18 characters
inline constexpr std::string_view kDeviceKeyLabel = "zep-stream-key-v1";  // 17 characters

// The last pairing code that may still be confirmed; the key is wiped when it is released.
struct PairingInvitation {
  std::chrono::steady_clock::time_point deadline;
  std::string code;  // 9 digits
  std::string key;   // 64 lowercase hex: 32 random bytes, never sent to the coordinator

  PairingInvitation() = default;
  PairingInvitation(const PairingInvitation&) = delete;
  PairingInvitation& operator=(const PairingInvitation&) = delete;
  PairingInvitation(PairingInvitation&&) noexcept = default;
  PairingInvitation& operator=(PairingInvitation&&) noexcept;
  ~PairingInvitation();
};

using Mac = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 keyed with the bytes of the hexadecimal `key_hex` over "label\nsecond\nthird";
// none when the key text has an odd length or a character that is not hexadecimal.
std::optional<Mac> hmac_sha256_hex_key(std::string_view key_hex, std::string_view label, std::string_view second,
                                       std::string_view third);

// The first four bytes of the MAC as a big-endian number, modulo 1,000,000, in six digits.
std::string confirmation_code(const Mac& mac);

struct VerifiedPairing {
  std::string binding;
  std::string confirmation;
};

// Checks one pending device against the invitation: before its deadline, `binding` and `proof`
// 64 lowercase hex each, and the proof equal (compared in constant time) to the MAC of the
// pairing label, the code and the binding under the pairing key.
std::optional<VerifiedPairing> verify_pairing_proof(
    const PairingInvitation& invitation, const json::Value& device,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The device key of an approved phone, 64 lowercase hex; none when the pairing key is unusable.
std::optional<std::string> derive_device_key(const PairingInvitation& invitation, std::string_view binding);

}  // namespace tarnell::streaming
