// Device keys from the configuration, session requests and signal proofs, checked against a
// phone signer that computes its proofs on its own.

#include <gtest/gtest.h>

#include "session_auth.hpp"
#include "stream_host/host_helpers.hpp"

namespace zep {
namespace {

using test::Phone;

// Follows pairing from configuration to signalling: keys are read out of a JSON object, a session
// request is checked against them, and the resulting context signs outgoing signals and checks
// incoming ones. The Session fixture registers one phone and builds requests around whatever proof
// a test passes in, so altered proofs meet the same key map. The signal test depends on its order
// of calls, because the context remembers whether an answer was accepted. The device ids made here
// are 31 letters and one digit, so they keep 32 characters up to a count of ten.
nlohmann::json keys_of(int count, const std::string& key = std::string(64, '1')) {
  nlohmann::json keys = nlohmann::json::object();
  for (int i = 0; i < count; ++i) keys[std::string(31, 'a') + std::to_string(i)] = key;
  return keys;
}

TEST(DeviceKeys, ReadsUpToEightWellFormedKeysAndRemovesTheMember) {
  nlohmann::json config = {{"pairedDeviceKeys", keys_of(8)}, {"hostId", "x"}};
  DeviceKeys keys = readPairedDeviceKeys(config);
  EXPECT_EQ(keys.map().size(), 8u);
  EXPECT_FALSE(config.contains("pairedDeviceKeys"));
  // The key text is hex, two digits per byte, so 64 times '1' becomes 32 bytes of 0x11.
  Bytes32 ones;
  ones.fill(0x11);
  EXPECT_EQ(keys.map().begin()->second, ones);
}

TEST(DeviceKeys, RefusesBadListsWithTheirMessages) {
  // Each case breaks one thing: nine keys, no keys, an array in place of an object, upper-case
  // hex, 63 digits, an id that is not hex, an id of 31 characters. The first three concern the
  // list as a whole and share its message.
  struct Case {
    nlohmann::json keys;
    std::string message;
  } cases[] = {
      {keys_of(9), "No approved Stream devices"},
      {nlohmann::json::object(), "No approved Stream devices"},
      {nlohmann::json::array({"x"}), "No approved Stream devices"},
      {keys_of(1, std::string(64, 'A')), "Invalid Stream device key"},
      {keys_of(1, std::string(63, '1')), "Invalid Stream device key"},
      {{{std::string(32, 'G'), std::string(64, '1')}}, "Invalid Stream device key"},
      {{{std::string(31, 'a'), std::string(64, '1')}}, "Invalid Stream device key"},
  };
  for (auto& c : cases) {
    // The call changes the object it is given, so each case gets a configuration of its own.
    nlohmann::json config = {{"pairedDeviceKeys", c.keys}};
    try {
      readPairedDeviceKeys(config);
      // Reached only when nothing was thrown; without it an accepted bad list would pass
      // unnoticed.
      ADD_FAILURE() << c.keys.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.keys.dump();
    }
  }
  // A number in place of the key text surfaces as the JSON library's own exception, which does not
  // derive from std::runtime_error, so a handler like the one above would not catch it.
  nlohmann::json not_text = {{"pairedDeviceKeys", {{std::string(32, 'a'), 5}}}};
  EXPECT_THROW(readPairedDeviceKeys(not_text), nlohmann::json::type_error);
}

struct Session : ::testing::Test {
  Phone phone;
  DeviceKeys keys;
  void SetUp() override {
    nlohmann::json config = {{"pairedDeviceKeys", {{phone.device_id, phone.key_hex}}}};
    keys = readPairedDeviceKeys(config);
  }
  nlohmann::json request(const std::string& proof) const {
    return {{"id", test::kSessionId},
            {"status", "pending"},
            {"deviceId", phone.device_id},
            {"nonce", phone.nonce},
            {"proof", proof}};
  }
};

TEST_F(Session, AcceptsOnlyTheApprovedPhonesProofOfAWellFormedRequest) {
  auto context = verifySessionRequest(keys, request(phone.request_proof()));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->sessionId, test::kSessionId);
  EXPECT_EQ(context->clientNonce, phone.nonce);
  EXPECT_EQ(context->hostNonce.size(), 64u);
  // The same request passes twice, but each context draws its own host nonce, which ties later
  // signal proofs to that one context.
  auto again = verifySessionRequest(keys, request(phone.request_proof()));
  ASSERT_TRUE(again);
  EXPECT_NE(again->hostNonce, context->hostNonce);

  // request() still sends the approved phone's id, so the foreign key behind the proof is what
  // gets this one refused.
  Phone stranger;
  stranger.key_hex = std::string(64, '2');
  std::string upper = phone.request_proof();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  nlohmann::json short_id = request(phone.request_proof());
  short_id["id"] = test::kSessionId.substr(1);
  nlohmann::json unknown = request(phone.request_proof());
  unknown["deviceId"] = std::string(32, '9');
  nlohmann::json no_nonce = request(phone.request_proof());
  no_nonce.erase("nonce");
  for (const auto& refused : {request(stranger.request_proof()), request(upper), short_id, unknown, no_nonce,
                              nlohmann::json("not an object")}) {
    EXPECT_FALSE(verifySessionRequest(keys, refused)) << refused.dump();
  }
}

TEST_F(Session, SignsOffersAndCandidatesOnlyAndChecksThePhonesSignalsInOrder) {
  auto context = verifySessionRequest(keys, request(phone.request_proof()));
  ASSERT_TRUE(context);
  const std::string& nonce = context->hostNonce;
  nlohmann::json offer = {{"kind", "offer"}, {"data", "v=0"}};
  context->signSignal(offer);
  EXPECT_EQ(offer.at("nonce"), nonce);
  EXPECT_EQ(offer.at("proof"), phone.signal_proof("host", test::kSessionId, nonce, "offer", "v=0"));
  for (const char* kind : {"connected", "stop"}) {
    nlohmann::json plain = {{"kind", kind}, {"data", ""}};
    context->signSignal(plain);
    EXPECT_EQ(plain, (nlohmann::json{{"kind", kind}, {"data", ""}}));
  }

  auto phone_ice = phone.signal(test::kSessionId, nonce, "ice", "candidate", 1);
  auto answer = phone.signal(test::kSessionId, nonce, "answer", "v=0 answer", 2);
  auto empty_ice = phone.signal(test::kSessionId, nonce, "ice", "", 3);
  auto own_nonce = phone.signal(test::kSessionId, phone.nonce, "ice", "candidate", 4);
  auto host_role = answer;
  host_role["proof"] = phone.signal_proof("host", test::kSessionId, nonce, "answer", "v=0 answer");
  auto upper = phone_ice;
  std::string p = upper["proof"];
  for (char& c : p) c = static_cast<char>(std::toupper(c));
  upper["proof"] = p;
  auto huge = phone.signal(test::kSessionId, nonce, "answer", std::string(16385, 'x'), 5);

  EXPECT_FALSE(context->verifySignal(phone_ice));  // before the answer
  EXPECT_FALSE(context->verifySignal(host_role));  // a proof of the other role
  EXPECT_FALSE(context->verifySignal(huge));
  // Refused answers must leave this unset, or the genuine answer that follows would be turned away
  // as a second one.
  EXPECT_FALSE(context->answerSeen);
  EXPECT_TRUE(context->verifySignal(answer));
  EXPECT_TRUE(context->answerSeen);
  EXPECT_FALSE(context->verifySignal(answer));  // a second answer
  EXPECT_FALSE(context->verifySignal(empty_ice));
  EXPECT_FALSE(context->verifySignal(own_nonce));
  EXPECT_FALSE(context->verifySignal(upper));
  // The candidate refused before the answer passes now: a refusal does not use a signal up.
  EXPECT_TRUE(context->verifySignal(phone_ice));

  // A new context for the same session has a new host nonce: the old signals do not pass.
  auto next = verifySessionRequest(keys, request(phone.request_proof()));
  ASSERT_TRUE(next);
  // This context has seen no answer yet, so the refusal comes from the nonce and not from the rule
  // against a second answer.
  EXPECT_FALSE(next->verifySignal(answer));
}

}  // namespace
}  // namespace zep
