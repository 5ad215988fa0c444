// The game's sound: recording only the game's process tree from a sound server of the test's own,
// streams it opens at any time, the audio thread's Opus packets and timestamps, the local playback
// of the "vbcable" mode, and the production media started on a peer with the game's audio policy.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <opus/opus.h>

#include "audio_capture.hpp"
#include "audio_thread.hpp"
#include "client_bridge.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "common/xvfb.hpp"
#include "game_media.hpp"
#include "platform/capture_fixture.hpp"
#include "stream_host/host_helpers.hpp"
#include "stream_host/sound_helpers.hpp"

namespace zep {
namespace {

using namespace std::chrono_literals;
using test::SoundServer;
using test::TonePlayer;

class Sound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.error().empty()) GTEST_SKIP() << server.error();
  }
  SoundServer server;
};

// Reads until `floats` samples came or 10 s passed.
std::vector<float> record(LoopbackCapture& capture, std::size_t floats) {
  std::vector<float> samples;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (samples.size() < floats && std::chrono::steady_clock::now() < deadline) {
    if (capture.read(samples, 50ms) == LoopbackCapture::Read::failed) break;
  }
  return samples;
}

TEST_F(Sound, RecordsTheToneOfTheGamesProcessTree) {
  for (bool as_child : {false, true}) {
    SCOPED_TRACE(as_child ? "tone from a child process" : "tone from the game process");
    TonePlayer game(server, as_child);
    ASSERT_TRUE(game.waitPlaying());
    LoopbackCapture capture;
    ASSERT_EQ(capture.open(static_cast<std::uint32_t>(game.pid()), 48'000, 2), 0u);
    std::vector<float> samples = record(capture, 48'000 * 2);
    ASSERT_GE(samples.size(), 48'000u * 2);
    // Skip the first 100 ms, which may hold the silence before the stream started.
    const float* tail = samples.data() + 9'600;
    const std::size_t count = samples.size() - 9'600;
    EXPECT_GT(test::rms(tail, count), 0.25);  // 0.35 for a sine of amplitude 0.5
    EXPECT_NEAR(test::crossingsPerSecond(tail, count), 880.0, 60.0);
  }
}

TEST_F(Sound, LeavesOtherProcessesSoundAlone) {
  TonePlayer other(server, false);
  ASSERT_TRUE(other.waitPlaying());
  // The game plays nothing: only another process has a stream.
  test::QuietProcess game;
  LoopbackCapture capture;
  ASSERT_EQ(capture.open(static_cast<std::uint32_t>(game.pid()), 48'000, 2), 0u);
  std::vector<float> samples;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(capture.read(samples, 50ms), LoopbackCapture::Read::none);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(capture.streamCount(), 0u);
}

TEST_F(Sound, TakesEachStreamTheGameOpensWhileTheCaptureIsOpen) {
  // Nothing plays at the open; then two tones of a second, each its own stream, from a child.
  TonePlayer game(server, test::Tone{.as_child = true, .seconds = 1, .delay = 1, .times = 2});
  LoopbackCapture capture;
  ASSERT_EQ(capture.open(static_cast<std::uint32_t>(game.pid()), 48'000, 2), 0u);
  EXPECT_EQ(capture.streamCount(), 0u);
  std::vector<float> samples;
  std::size_t streams = 0;
  bool gap = false;  // the first stream ended before the second came
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && samples.size() < 2 * 48'000 * 2 * 9 / 10) {
    if (capture.read(samples, 50ms) == LoopbackCapture::Read::failed) break;
    const std::size_t now = capture.streamCount();
    if (streams == 1 && now == 0) gap = true;
    streams = now;
  }
  EXPECT_TRUE(gap);
  // Both tones, nearly whole.
  ASSERT_GE(samples.size(), 2u * 48'000 * 2 * 9 / 10);
  EXPECT_GT(test::rms(samples.data(), samples.size()), 0.25);
}

TEST_F(Sound, RefusesInvalidArgumentsAndASecondOpen) {
  LoopbackCapture capture;
  EXPECT_EQ(capture.open(0, 48'000, 2), kCaptureInvalidArgument);
  for (std::uint32_t channels : {1u, 3u, 4u}) EXPECT_EQ(capture.open(1, 48'000, channels), kCaptureInvalidArgument);
  TonePlayer game(server, false);
  ASSERT_TRUE(game.waitPlaying());
  ASSERT_EQ(capture.open(static_cast<std::uint32_t>(game.pid()), 48'000, 2), 0u);
  EXPECT_EQ(capture.open(static_cast<std::uint32_t>(game.pid()), 48'000, 2), kCaptureInvalidArgument);
}

TEST(SoundServerAbsent, OpenFailsAtOnce) {
  tarnell::test::TempDir dir;
  tarnell::test::EnvGuard server("PULSE_SERVER", "unix:" + (dir.path() / "missing").string());
  LoopbackCapture capture;
  EXPECT_EQ(capture.open(1, 48'000, 2), kCaptureServerFailed);
}

TEST(ProcessTree, FollowsParentsToTheRoot) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(inProcessTree(self, self));
  EXPECT_TRUE(inProcessTree(self, static_cast<std::uint32_t>(::getppid())));
  EXPECT_FALSE(inProcessTree(static_cast<std::uint32_t>(::getppid()), self));
  EXPECT_FALSE(inProcessTree(0x7ffffff0, self));  // no such process
}

// The peer's side as the audio thread sees it.
class RecordingAudio final : public AudioSession {
 public:
  std::atomic<bool> closedFlag{false};
  std::atomic<bool> trackOpen{true};
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint32_t> timestamps;
  std::string mode = "loopback";

  std::atomic<std::uint64_t> window{0};

  bool closed() const override { return closedFlag; }
  bool audioTrackOpen() const override { return trackOpen; }
  std::uint64_t gameWindow() const override { return window; }
  void sendAudioPacket(const std::vector<std::uint8_t>& packet, std::uint32_t timestamp) override {
    std::lock_guard lock(mutex);
    packets.push_back(packet);
    timestamps.push_back(timestamp);
  }
  void setAudioMode(const std::string& m) override {
    std::lock_guard lock(mutex);
    mode = m;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return packets.size();
  }
  bool waitFor(std::size_t n) const {
    for (int i = 0; i < 500 && count() < n; ++i) std::this_thread::sleep_for(20ms);
    return count() >= n;
  }
};

// Decodes the packets in order into interleaved stereo floats.
std::vector<float> decode(const std::vector<std::vector<std::uint8_t>>& packets) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48'000, 2, &error);
  std::vector<float> out;
  std::vector<float> frame(5'760 * 2);
  for (const auto& p : packets) {
    int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), frame.data(), 5'760, 0);
    EXPECT_EQ(n, 960);
    if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + 2 * n);
  }
  opus_decoder_destroy(decoder);
  return out;
}

TEST_F(Sound, AudioThreadSendsTheToneAsOpusWithTimestampsOf960Steps) {
  TonePlayer game(server, false);
  ASSERT_TRUE(game.waitPlaying());
  RecordingAudio session;
  session.trackOpen = false;  // blocks before the track opens are dropped and not counted
  std::jthread thread([&](std::stop_token stop) { runAudio(stop, session, static_cast<std::uint32_t>(game.pid())); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session.count(), 0u);
  session.trackOpen = true;
  ASSERT_TRUE(session.waitFor(60));
  thread.request_stop();
  thread.join();
  std::lock_guard lock(session.mutex);
  EXPECT_EQ(session.mode, "loopback");
  ASSERT_GE(session.timestamps.size(), 60u);
  for (std::size_t i = 0; i < session.timestamps.size(); ++i) EXPECT_EQ(session.timestamps[i], 960 * i);
  std::vector<float> pcm = decode(session.packets);
  ASSERT_GT(pcm.size(), 20'000u);
  const float* tail = pcm.data() + 9'600;
  EXPECT_GT(test::rms(tail, pcm.size() - 9'600), 0.2);
  EXPECT_NEAR(test::crossingsPerSecond(tail, pcm.size() - 9'600), 880.0, 80.0);
}

TEST_F(Sound, AudioThreadEndsWithTheSessionAndTheRecording) {
  {
    TonePlayer game(server, false);
    ASSERT_TRUE(game.waitPlaying());
    RecordingAudio session;
    std::jthread thread([&](std::stop_token stop) { runAudio(stop, session, static_cast<std::uint32_t>(game.pid())); });
    ASSERT_TRUE(session.waitFor(5));
    session.closedFlag = true;
    thread.join();  // ends by itself once the session is closed
  }
  // Two one-second tones a second apart: the thread outlives the first stream and takes the next.
  TonePlayer game(server, test::Tone{.seconds = 1, .times = 2});
  ASSERT_TRUE(game.waitPlaying());
  RecordingAudio session;
  std::jthread thread([&](std::stop_token stop) { runAudio(stop, session, static_cast<std::uint32_t>(game.pid())); });
  ASSERT_TRUE(session.waitFor(80)) << session.count() << " packets: more than one tone's 50 are two tones";
  thread.request_stop();
  thread.join();
  EXPECT_EQ(session.mode, "loopback");
}

TEST_F(Sound, AudioThreadHearsAGameThatStartsPlayingLate) {
  // The game's tone starts 10 s into the session.
  TonePlayer game(server, test::Tone{.delay = 10});
  RecordingAudio session;
  std::jthread thread([&](std::stop_token stop) { runAudio(stop, session, static_cast<std::uint32_t>(game.pid())); });
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(session.count(), 0u);
  {
    std::lock_guard lock(session.mutex);
    EXPECT_EQ(session.mode, "loopback") << "waiting for the game's sound is no failure";
  }
  ASSERT_TRUE(session.waitFor(60)) << session.count();
  thread.request_stop();
  thread.join();
  std::lock_guard lock(session.mutex);
  EXPECT_EQ(session.mode, "loopback");
  std::vector<float> pcm = decode(session.packets);
  ASSERT_GT(pcm.size(), 20'000u);
  const float* tail = pcm.data() + 9'600;
  EXPECT_GT(test::rms(tail, pcm.size() - 9'600), 0.2);
  EXPECT_NEAR(test::crossingsPerSecond(tail, pcm.size() - 9'600), 880.0, 80.0);
}

// The game plays to a device of its own; the PC's default output is recorded. A second of it,
// after half a second for a change to arrive.
std::vector<float> nextSecond(test::SinkRecorder& local) {
  std::this_thread::sleep_for(500ms);
  local.take();
  std::this_thread::sleep_for(1s);
  return local.take();
}

TEST_F(Sound, VbcableModePlaysTheGamesSoundLocallyWhileItsWindowIsInFront) {
  ASSERT_EQ(tarnell::test::ensure_display(), "");
  ASSERT_TRUE(server.addSink("zep_game_cable"));
  platform::CaptureFixture window;
  const std::uint64_t id = window.start(platform::FixtureColour{}, 0, 0, 320, 180);
  ASSERT_NE(id, 0u);
  tarnell::test::X11Probe probe;
  ASSERT_TRUE(probe.ok());
  probe.set_active_window(id);
  TonePlayer game(server, test::Tone{.sink = "zep_game_cable"});
  ASSERT_TRUE(game.waitPlaying());
  test::SinkRecorder local(server, "zep_test_sink");
  for (bool vbcable : {false, true}) {
    SCOPED_TRACE(vbcable ? "vbcable" : "loopback");
    RecordingAudio session;
    session.window = id;
    std::jthread thread(
        [&](std::stop_token stop) { runAudio(stop, session, static_cast<std::uint32_t>(game.pid()), vbcable); });
    ASSERT_TRUE(session.waitFor(10));
    std::vector<float> heard = nextSecond(local);
    ASSERT_GE(heard.size(), 48'000u);
    if (!vbcable) {
      EXPECT_LT(test::rms(heard.data(), heard.size()), 0.01) << "loopback mode plays nothing locally";
      continue;
    }
    EXPECT_GT(test::rms(heard.data(), heard.size()), 0.25);
    EXPECT_NEAR(test::crossingsPerSecond(heard.data(), heard.size()), 880.0, 60.0);
    // Another window in front: silence, while the stream goes on; back in front: the sound again.
    probe.set_active_window(0);
    const std::size_t sent = session.count();
    heard = nextSecond(local);
    EXPECT_LT(test::rms(heard.data(), heard.size()), 0.01);
    EXPECT_GT(session.count(), sent + 25);
    probe.set_active_window(id);
    heard = nextSecond(local);
    EXPECT_GT(test::rms(heard.data(), heard.size()), 0.25);
    thread.request_stop();
  }
  probe.set_active_window(0);
}

TEST(AudioThread, WithoutTheGamesSoundTheSessionGoesOnVideoOnly) {
  tarnell::test::TempDir dir;
  tarnell::test::EnvGuard server("PULSE_SERVER", "unix:" + (dir.path() / "missing").string());
  RecordingAudio session;
  testing::internal::CaptureStderr();
  runAudio(std::stop_token{}, session, static_cast<std::uint32_t>(::getpid()));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Zep audio: process loopback unavailable (0x80004005), continuing video-only\n");
  EXPECT_EQ(session.mode, "none");
  EXPECT_FALSE(session.closed());
}

// A peer with a state and recording tracks; the production media run on it.
class TrackPeer final : public Peer {
 public:
  explicit TrackPeer(std::shared_ptr<ClientBridge> bridge) : state_(std::make_shared<State>(std::move(bridge))) {
    state_->input.setConnected();
  }
  ~TrackPeer() override { media.stop(); }
  bool connected() const override { return true; }
  bool closed() const override { return state_->closed(); }
  std::vector<nlohmann::json> takeOutgoingSignals() override { return {}; }
  void applyRemoteSignal(const nlohmann::json&) override {}
  void startStreaming(std::uint32_t pid) override { media.start(*this, pid); }
  std::shared_ptr<State> state() const override { return state_; }
  bool videoOpen() const override { return true; }
  bool audioOpen() const override { return true; }
  bool sendAudio(std::span<const std::uint8_t>, std::uint32_t) override {
    ++audioPackets;
    return true;
  }
  std::string mode() const {
    std::lock_guard lock(state_->signalMutex);
    return state_->audioMode;
  }
  std::atomic<int> audioPackets{0};
  GameMedia media;

 private:
  std::shared_ptr<State> state_;
};

TEST_F(Sound, StreamingAsksTheGamesPolicyAndStartsTheAudio) {
  // The video thread needs a display; the fake game's window is not on it, so that thread ends
  // at once and leaves the session open.
  ASSERT_EQ(tarnell::test::ensure_display(), "");
  struct Case {
    std::uint32_t refused;  // bit a: the game refuses op 8 with argument a
    const char* mode;       // nullptr: the start fails
    std::vector<test::Record> asked;
  };
  const std::vector<Case> cases = {
      {0, "vbcable", {{8, 3, 0}}},
      {1u << 3, "loopback", {{8, 3, 0}, {8, 1, 0}}},
      {(1u << 3) | (1u << 1), nullptr, {{8, 3, 0}, {8, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "refused");
    tarnell::test::TempDir runtime;
    tarnell::test::EnvGuard env("XDG_RUNTIME_DIR", runtime.path().string());
    test::FakeGame fake(runtime.path(), test::kStreamToken);
    fake.refused_policies = c.refused;
    auto bridge = std::make_shared<ClientBridge>();
    ASSERT_TRUE(bridge->connect(static_cast<std::uint32_t>(::getpid()),
                                std::filesystem::read_symlink("/proc/self/exe").string(), test::kStreamToken));
    TonePlayer game(server, false);
    ASSERT_TRUE(game.waitPlaying());
    TrackPeer peer(bridge);
    if (!c.mode) {
      EXPECT_EQ(test::error_of([&] { peer.startStreaming(static_cast<std::uint32_t>(game.pid())); }),
                "Game streaming policy activation failed");
      EXPECT_FALSE(peer.media.started());
    } else {
      peer.startStreaming(static_cast<std::uint32_t>(game.pid()));
      peer.startStreaming(static_cast<std::uint32_t>(game.pid()));  // once per peer
      EXPECT_EQ(peer.mode(), c.mode);
      for (int i = 0; i < 500 && peer.audioPackets < 10; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_GE(peer.audioPackets, 10);
    }
    EXPECT_EQ(fake.inputs(), c.asked);
  }
}

}  // namespace
}  // namespace zep
