// Pairing proofs, confirmation codes and device keys, and the permit request through the
// master-account call that the session layer lends.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "streaming/stream_pairing_proof.hpp"
#include "streaming/stream_permit.hpp"
#include "support/hex.hpp"

namespace tarnell::streaming {
namespace {

using namespace std::chrono_literals;

// These tests compare the pairing proof, confirmation code and device key with values worked out
// separately through OpenSSL, then check what a permit request hands to the call it borrows. An
// invitation with a fixed code, a 64-digit key and 120 seconds to live feeds both the function
// under test and the reference HMAC, so the two must agree digit for digit. Refusals start from an
// accepted input and change one thing at a time.
PairingInvitation invitation(std::string key = std::string(64, '7')) {
  PairingInvitation inv;
  inv.deadline = std::chrono::steady_clock::now() + 120s;
  inv.code = "000123456";
  inv.key = std::move(key);
  return inv;
}

// The key is decoded from hex first, so 64 digits become 32 key bytes. The decoded result is
// dereferenced unchecked: pass only valid hex here.
std::string reference_mac(const std::string& key_hex, const std::string& message) {
  auto key = *from_hex(key_hex);
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return to_hex(std::span<const std::uint8_t>(mac, length));
}

TEST(PairingProof, AcceptedExactlyForTheLabelledMac) {
  const auto inv = invitation();
  const std::string binding = std::string(63, '5') + "e";
  const std::string proof = reference_mac(inv.key, "zep-stream-pair-v1\n" + inv.code + "\n" + binding);
  auto ok = verify_pairing_proof(inv, {{"binding", binding}, {"proof", proof}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->binding, binding);
  EXPECT_EQ(ok->confirmation.size(), 6u);

  auto flip = [](std::string s, std::size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row spoils one part of the accepted pair. The flipped binding keeps its form but no
  // longer matches the MAC; others have a proof of 63 digits, a binding of 65, a missing proof, a
  // number as binding, or no object at all.
  const std::vector<nlohmann::json> refused = {
      {{"binding", flip(binding, 0)}, {"proof", proof}},
      {{"binding", binding}, {"proof", flip(proof, 63)}},
      {{"binding", binding}, {"proof", upper}},
      {{"binding", binding}, {"proof", proof.substr(1)}},
      {{"binding", binding + "0"}, {"proof", proof}},
      {{"binding", binding}},
      {{"binding", 5}, {"proof", proof}},
      nlohmann::json::array(),
  };
  for (const auto& device : refused) EXPECT_FALSE(verify_pairing_proof(inv, device)) << device.dump();
  // The code is part of the MAC's message, so a proof made for 000123456 fails when only the last
  // digit becomes 7.
  auto other_code = invitation();
  other_code.code = "000123457";
  EXPECT_FALSE(verify_pairing_proof(other_code, {{"binding", binding}, {"proof", proof}}));
  auto late = invitation();
  late.deadline = std::chrono::steady_clock::now() - 1s;
  EXPECT_FALSE(verify_pairing_proof(late, {{"binding", binding}, {"proof", proof}}));
}

TEST(PairingProof, ConfirmationCodesAndKeys) {
  Mac mac{};
  // The first four bytes form a big-endian number, cut to six decimal digits: 00 00 00 07 gives
  // 000007 with its zeros kept, and ff ff ff ff is 4294967295, which leaves 967295.
  mac[3] = 7;
  EXPECT_EQ(confirmation_code(mac), "000007");
  mac[0] = mac[1] = mac[2] = mac[3] = 0xff;
  EXPECT_EQ(confirmation_code(mac), "967295");

  const auto inv = invitation(std::string(64, 'A'));  // a key text of either case decodes
  const std::string binding(64, '3');
  auto key = derive_device_key(inv, binding);
  ASSERT_TRUE(key);
  // Only the label differs from the proof's message. It keeps the device key distinct from the
  // proof, which the phone hands over through the coordinator.
  EXPECT_EQ(*key, reference_mac(inv.key, "zep-stream-key-v1\n" + inv.code + "\n" + binding));
  EXPECT_FALSE(derive_device_key(invitation(std::string(63, 'a')), binding));
  EXPECT_FALSE(derive_device_key(invitation(std::string(63, 'a') + "g"), binding));
  // Long keys are hashed first (RFC 2104).
  EXPECT_TRUE(hmac_sha256_hex_key(std::string(200, 'a'), "l", "a", "b"));
}

TEST(StreamPermitRequest, ThroughTheLentMasterAccountCall) {
  Runtime rt{1};
  CancellationToken cancel;
  std::vector<std::pair<std::string, core::Form>> calls;
  // The coroutine uses its captured reference through the lambda object, so call and calls must
  // both outlive block_on. The action is copied into a string because the record is read after the
  // call has ended.
  MasterAccountCall call = [&calls](std::string_view action, core::Form form,
                                    const CancellationToken&) -> Task<Result<json::Value>> {
    calls.emplace_back(std::string(action), form);
    co_return json::Value{{"permit", "ab.CD"}};
  };
  auto permit = rt.block_on(request_stream_permit(call, cancel, 42, "hero42"));
  ASSERT_TRUE(permit) << permit.error().full_text();
  EXPECT_EQ(permit->view(), "ab.CD");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "streampermit");
  EXPECT_EQ(calls[0].second, (core::Form{{"server", "42"}, {"login", "hero42"}}));
  auto refused = rt.block_on(request_stream_permit(call, cancel, 42, "Hero42"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kBadGameAccount);
  EXPECT_EQ(calls.size(), 1u) << "nothing sent for a bad login";
}

}  // namespace
}  // namespace tarnell::streaming
