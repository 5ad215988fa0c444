// The WebRTC peer: the ICE response it accepts, its shared state (signal queue, control
// messages) and the offer it makes on webrtcbin with its channels and send-only tracks.

#include <gtest/gtest.h>

#include <string>

#include "ice_servers.hpp"
#include "peer.hpp"

namespace zep {
namespace {

using nlohmann::json;

TEST(IceServers, ReadsStunAndTurnEntries) {
  EXPECT_TRUE(parseIceServers(json::array()).turn.empty());
  EXPECT_EQ(parseIceServers(json()).stun, "");  // an empty body
  IceServers one = parseIceServers(json::parse(R"([{"urls":"stun:stun.example.net:3478","username":null}])"));
  EXPECT_EQ(one.stun, "stun://stun.example.net:3478");
  IceServers many = parseIceServers(json::parse(R"([
    {"urls":["stun:a.example:3478","stun:b.example:3478"]},
    {"urls":["turn:t.example:3478?transport=udp","turns:t.example:5349"],"username":"u@1","credential":"p:w/"}])"));
  EXPECT_EQ(many.stun, "stun://a.example:3478");
  EXPECT_EQ(many.ignoredStun, 1u);
  ASSERT_EQ(many.turn.size(), 2u);
  EXPECT_EQ(many.turn[0], "turn://u%401:p%3Aw%2F@t.example:3478?transport=udp");
  EXPECT_EQ(many.turn[1], "turns://u%401:p%3Aw%2F@t.example:5349");
}

TEST(IceServers, RefusesUnusableResponses) {
  const char* cases[] = {
      R"({"urls":"stun:a.example"})",                    // not a list
      R"("stun:a.example")",                             // not a list
      R"([{"url":"stun:a.example"}])",                   // no urls
      R"([{"urls":5}])",                                 // urls not text
      R"([{"urls":["stun:a.example", 7]}])",             // a URL not text
      R"([{"urls":"stun:a.example","username":3}])",     // user name not text
      R"([{"urls":"turn:a.example","credential":{}}])",  // password not text
      R"([{"urls":"http://a.example"}])",                // not an ICE scheme
      R"([{"urls":"stun:"}])",                           // no host
      R"([{"urls":"turn:a example"}])",                  // a space in the address
      R"([{"urls":"turn:evil@a.example"}])",             // credentials smuggled into the address
      R"(["stun:a.example"])",                           // entry not an object
  };
  for (const char* text : cases) EXPECT_ANY_THROW(parseIceServers(json::parse(text))) << text;
}

struct ConnectedState : ::testing::Test {
  ConnectedState() {
    state.input.setConnected();
    state.onControl = [this](const json& message) { seen.push_back(message); };
  }
  Peer::State state{nullptr};
  std::vector<json> seen;
};

TEST_F(ConnectedState, QualityMessagesSetTheTargets) {
  struct Case {
    const char* message;
    int width, height, bitrate, fps;
  } cases[] = {
      {R"({"type":"quality","preset":"low","bitrate":100})", 1280, 720, 1'500'000, 60},
      {R"({"type":"quality","preset":"medium","bitrate":3000000,"fps":30})", 1600, 900, 3'000'000, 30},
      {R"({"type":"quality","preset":"ultra"})", 1920, 1080, 6'000'000, 60},
      {R"({"type":"quality","preset":"high","bitrate":15000001})", 1920, 1080, 8'000'000, 60},
      {R"({"type":"quality","bitrate":500000,"fps":44})", 1920, 1080, 500'000, 30},
      {R"({"type":"quality","fps":45,"extra":[1]})", 1920, 1080, 6'000'000, 60},
  };
  std::uint32_t count = 0;
  for (const Case& c : cases) {
    state.qualityChanged = false;
    state.onControlMessage(c.message);
    EXPECT_EQ(state.maxWidth.load(), c.width) << c.message;
    EXPECT_EQ(state.maxHeight.load(), c.height) << c.message;
    EXPECT_EQ(state.bitrate.load(), c.bitrate) << c.message;
    EXPECT_EQ(state.fps.load(), c.fps) << c.message;
    EXPECT_TRUE(state.qualityChanged.load()) << c.message;
    EXPECT_EQ(state.controls.load(), ++count);
  }
  EXPECT_EQ(seen.size(), count);
  EXPECT_FALSE(state.keyframeRequested.load());
}

TEST_F(ConnectedState, IgnoresMessagesItDoesNotTake) {
  // clang-format off
  const char* ignored[] = {
      "not json", "[]", R"({"type":7})", R"({"kind":"keyframe"})", R"({"type":"reboot"})",
      R"({"type":"quality","preset":3})", R"({"type":"quality","bitrate":"high"})",
      R"({"type":"quality","fps":30.5})",
  };
  // clang-format on
  for (const char* text : ignored) state.onControlMessage(text);
  EXPECT_EQ(state.controls.load(), 0u);
  EXPECT_FALSE(state.qualityChanged.load());
  EXPECT_EQ(state.bitrate.load(), 6'000'000);
  state.onControlMessage(R"({"type":"keyframe","x":1})");
  EXPECT_TRUE(state.keyframeRequested.load());
  EXPECT_EQ(state.controls.load(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["x"], 1);
}

TEST(PeerState, ControlMessagesBeforeTheConnectionOrAfterCloseCountNothing) {
  Peer::State state(nullptr);
  state.onControlMessage(R"({"type":"keyframe"})");
  state.input.setConnected();
  state.markClosed();
  state.onControlMessage(R"({"type":"keyframe"})");
  EXPECT_EQ(state.controls.load(), 0u);
  EXPECT_FALSE(state.keyframeRequested.load());
}

TEST(PeerState, AFullSignalQueueClosesThePeer) {
  Peer::State state(nullptr);
  for (std::size_t i = 0; i < Peer::kMaxOutgoingSignals; ++i) state.pushSignal("ice", std::to_string(i));
  EXPECT_FALSE(state.closed());
  state.pushSignal("ice", "dropped");
  EXPECT_TRUE(state.closed());
  ASSERT_EQ(state.outgoing.size(), Peer::kMaxOutgoingSignals);
  EXPECT_EQ(state.outgoing.back()["data"], "127");
}

TEST(PeerState, StatusReportsNeedAControlChannel) {
  struct Recorder : TextChannel {
    std::vector<std::string> sent;
    bool sendText(const std::string& text) override {
      sent.push_back(text);
      return true;
    }
  };
  Peer::State state(nullptr);
  state.sendStatus("sw", "soft", 640, 360, 30, 2000, false);  // no channel: nothing, no failure
  auto recorder = std::make_shared<Recorder>();
  state.controlChannel = recorder;
  state.audioMode = "none";
  state.sendStatus("hw", "engine", 640, 360, 30, 2000, true);
  ASSERT_EQ(recorder->sent.size(), 1u);
  EXPECT_EQ(recorder->sent[0],
            R"({"audioMode":"none","bitrateKbps":2000,"encoder":"hw","encoderName":"engine","fps":30,)"
            R"("height":360,"minimized":true,"type":"status","width":640})");
}

std::string sdpOf(Peer& peer) {
  std::vector<json> signals = peer.takeOutgoingSignals();
  if (signals.empty() || signals[0]["kind"] != "offer") return {};
  return signals[0]["data"].get<std::string>();
}

TEST(WebRtcPeer, OffersBothChannelsAndSendOnlyTracks) {
  std::unique_ptr<Peer> peer = createPeer(json::array(), nullptr);
  std::string sdp = sdpOf(*peer);
  ASSERT_FALSE(sdp.empty());
  // clang-format off
  const char* expected[] = {
      "m=video ", "a=mid:video\r\n", "a=rtpmap:96 H264/90000\r\n",
      "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n",
      "a=rtcp-fb:96 nack\r\n", "a=rtcp-fb:96 nack pli\r\n", "a=ssrc:1001 msid:zep-video-stream ",
      "m=audio ", "a=mid:audio\r\n", "a=rtpmap:111 OPUS/48000/2\r\n", "minptime=10", "maxaveragebitrate=96000",
      "stereo=1", "sprop-stereo=1", "useinbandfec=1", "a=ssrc:1002 msid:zep-audio-stream ",
      "m=application ", "webrtc-datachannel",
  };
  // clang-format on
  for (const char* part : expected) EXPECT_NE(sdp.find(part), std::string::npos) << part << "\n" << sdp;
  EXPECT_EQ(sdp.find("a=rtcp-fb:111 nack"), std::string::npos);  // browsers refuse NACK on audio
  EXPECT_EQ(sdp.find("a=sendrecv"), std::string::npos);
  EXPECT_NE(sdp.find("m=video"), std::string::npos);
  EXPECT_LT(sdp.find("m=video"), sdp.find("m=audio"));
  EXPECT_FALSE(peer->connected());
  EXPECT_FALSE(peer->closed());
  EXPECT_FALSE(peer->videoOpen());
  const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
  EXPECT_FALSE(peer->sendVideo(unit, 0));  // not connected yet
}

TEST(WebRtcPeer, RefusesBadIceServersAndBadRemoteSignals) {
  EXPECT_ANY_THROW(createPeer(json::parse(R"([{"urls":"ftp:x"}])"), nullptr));
  std::unique_ptr<Peer> peer = createPeer(json::parse(R"([{"urls":"stun:127.0.0.1:9"}])"), nullptr);
  const json bad[] = {
      {{"kind", "answer"}, {"data", "not a session description"}},
      {{"kind", "ice"}, {"data", "not json"}},
      {{"kind", "ice"}, {"data", "[1]"}},
      {{"kind", "ice"}, {"data", R"({"sdpMid":"video"})"}},
      {{"kind", "ice"}, {"data", R"({"candidate":5})"}},
      {{"kind", 1}, {"data", ""}},
      {{"kind", "answer"}},
  };
  for (const json& signal : bad) EXPECT_ANY_THROW(peer->applyRemoteSignal(signal)) << signal.dump();
  // An answer that names no certificate cannot be held against the phone's DTLS handshake.
  std::string answer = sdpOf(*peer);
  for (auto at = answer.find("a=fingerprint:"); at != std::string::npos; at = answer.find("a=fingerprint:")) {
    answer.erase(at, answer.find('\n', at) + 1 - at);
  }
  try {
    peer->applyRemoteSignal({{"kind", "answer"}, {"data", answer}});
    ADD_FAILURE() << "an answer without a fingerprint was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Zep WebRTC answer names no DTLS fingerprint");
  }
  // Other kinds, and good candidates before any answer, are taken quietly.
  peer->applyRemoteSignal({{"kind", "bye"}, {"data", ""}});
  peer->applyRemoteSignal({{"kind", "ice"}, {"data", R"({"candidate":"candidate:1 1 udp 1 10.0.0.5 9 typ host"})"}});
  peer->applyRemoteSignal({{"kind", "ice"}, {"data", R"({"candidate":"candidate:1 1 udp 1 phone.local 9 typ host"})"}});
  EXPECT_FALSE(peer->closed());
}

}  // namespace
}  // namespace zep
