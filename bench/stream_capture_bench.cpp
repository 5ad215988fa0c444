// The stream host's video path on a virtual display: a 1280 x 720 window that shows new noise
// every frame (painted by a child process) is captured, converted and encoded at 60 fps by the
// video thread for 20 s, then `gst-launch-1.0 ximagesrc ! videoconvert ! openh264enc` with the
// same encoder settings runs on the same window for the same number of frames. Prints frames
// per second, CPU time of each side with the ratio, and the capture-to-encoded latency. Then
// the video thread's stages one by one on the same window (the capture and encoder it uses,
// paced as it paces): from the painter's start of a frame to the damage event, the pacing wait,
// the capture, the conversion and the encoder, each with its p50 and p99. Then the wire: the
// video thread sends through the host's own WebRTC peer to a webrtcbin answering on loopback,
// which notes when each frame's last RTP packet arrives; from the paint to that packet, and from
// the encoded picture handed to the peer (packetising, encryption, sending) to that packet. The
// stages and the wire run on the noise, then on a plain colour that changes every frame.
//
//   stream_capture_bench [seconds] [bitrate]   (default 20 s, 6,000,000 bit/s)
//   stream_capture_bench --noise-window        (the painter child; prints its window id)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "capture_frame.hpp"
#include "common/xvfb.hpp"
#include "h264_encoder.hpp"
#include "peer.hpp"
#include "platform/capture_fixture.hpp"
#include "stream_wire_receiver.hpp"
#include "video_session.hpp"
#include "window_capture.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 60;

int noiseWindow() {
  zep::platform::CaptureFixture fixture;
  const std::uint64_t window = fixture.start(zep::platform::FixtureColour{}, 0, 0, kWidth, kHeight);
  if (window == 0) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(window));
  std::fflush(stdout);
  // New noise every frame until the parent writes to our standard input, then a plain colour
  // that changes every frame (what a game's stream carries at its bit rate), until the parent
  // closes it.
  std::atomic<bool> done{false};
  std::atomic<bool> plain{false};
  std::thread watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) plain = true;
    done = true;
  });
  auto next = Clock::now();
  for (std::uint32_t n = 0; !done; ++n) {
    // When the paint began, on the steady clock that the parent reads too.
    std::printf("%lld\n", static_cast<long long>(Clock::now().time_since_epoch().count()));
    if (plain) {
      fixture.repaint(zep::platform::FixtureColour{static_cast<std::uint8_t>(n * 7), static_cast<std::uint8_t>(n * 13),
                                                   static_cast<std::uint8_t>(n * 29)});
    } else {
      fixture.paintNoise(n);
    }
    std::fflush(stdout);
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  watch.join();
  return 0;
}

// What the benchmark's sessions answer alike: one window, 60 fps at one bit rate, no requests.
class FixedSession : public zep::VideoSession {
 public:
  FixedSession(std::uint64_t window, std::uint32_t bitrate) : window_(window), bitrate_(bitrate) {}
  bool takeKeyframeRequest() override { return false; }
  bool takeQualityChange() override { return false; }
  std::uint32_t fps() const override { return kFps; }
  std::uint32_t bitrate() const override { return bitrate_; }
  std::uint32_t maxWidth() const override { return 1920; }
  std::uint32_t maxHeight() const override { return 1080; }
  std::uint64_t gameWindow() const override { return window_; }

 private:
  std::uint64_t window_;
  std::uint32_t bitrate_;
};

// The session as the benchmark sees it: always open, the frame times recorded.
class BenchSession final : public FixedSession {
 public:
  using FixedSession::FixedSession;
  bool closed() const override { return closed_; }
  void setClosed() override { closed_ = true; }
  bool videoTrackOpen() const override { return true; }
  void sendVideoFrame(const std::string& h264, double timestamp) override {
    // The timestamp is the grab's start relative to the thread's start.
    const double at = std::chrono::duration<double>(Clock::now() - started).count();
    std::lock_guard lock(mutex);
    latencies.push_back((at - timestamp) * 1000);
    bytes += h264.size();
  }
  void sendStatus(const zep::StatusReport& report) override {
    std::lock_guard lock(mutex);
    encoder = report.encoder + " (" + report.encoderName + ")";
  }

  Clock::time_point started;
  std::mutex mutex;
  std::vector<double> latencies;
  std::size_t bytes = 0;
  std::string encoder;

 private:
  std::atomic<bool> closed_{false};
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Side {
  double wall = 0;
  double cpu = 0;
  std::size_t frames = 0;
};

// When each of the painter's frames began to be painted, read from its output for the whole run.
// The paint's beginning is the reference: the damage event can reach the capture before the
// painter's own round trip to the server ends, so the frame's appearance lies between the two.
class PaintLog {
 public:
  void add(Clock::time_point began) {
    std::lock_guard lock(mutex_);
    began_.push_back(began);
  }
  // The beginning of the last paint that began before `at`, if within a frame period and a half.
  std::optional<Clock::time_point> lastBefore(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    auto it = std::upper_bound(began_.begin(), began_.end(), at);
    if (it == began_.begin()) return std::nullopt;
    const Clock::time_point found = *std::prev(it);
    if (at - found > std::chrono::microseconds(1'500'000 / kFps)) return std::nullopt;
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> began_;
};

// Milliseconds of each stage of each frame.
struct Stages {
  std::vector<double> damage, pacing, capture, conversion, encode, total;
};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The video thread's turn taken apart: wait for the window's damage event, wait out the pacing
// interval since the last grab, grab, convert to NV12, encode (the encoder converts again: its
// own time less the conversion's is the encoding). `total` runs from the start of the grabbed
// frame's paint to the encoded picture.
Stages runStages(std::uint64_t window, std::uint32_t bitrate, int seconds, PaintLog& paints) {
  Stages stages;
  zep::WindowCapture capture;
  capture.start(window);
  zep::H264Encoder encoder;
  zep::CaptureFrame frame;
  std::vector<std::uint8_t> nv12;
  Clock::time_point last = Clock::now() - 100ms;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    capture.waitFrame(25ms);
    const Clock::time_point woken = Clock::now();
    std::this_thread::sleep_until(last + std::chrono::microseconds(zep::pacingInterval(kFps)));
    const Clock::time_point grab = Clock::now();
    if (!capture.grabFrame(frame, nullptr, 1920, 1080, true)) continue;
    const Clock::time_point grabbed = Clock::now();
    last = grab;
    if (!encoder.hasTransform()) {
      encoder.configure(frame.width, frame.height, kFps, bitrate, true);
      encoder.requestKeyFrame();
    }
    nv12.resize(zep::nv12Size(frame.width, frame.height));
    zep::writeNv12(frame, nv12);
    const Clock::time_point converted = Clock::now();
    const std::string h264 = encoder.encode(frame);
    const Clock::time_point encoded = Clock::now();
    const auto damaged = paints.lastBefore(woken);
    const auto pictured = paints.lastBefore(grab);
    if (h264.empty() || !damaged || !pictured) continue;
    stages.damage.push_back(msBetween(*damaged, woken));
    stages.pacing.push_back(msBetween(woken, grab));
    stages.capture.push_back(msBetween(grab, grabbed));
    stages.conversion.push_back(msBetween(grabbed, converted));
    stages.encode.push_back(std::max(0.0, msBetween(converted, encoded) - msBetween(grabbed, converted)));
    // The bench's own conversion is left out: the encoder converts for itself.
    stages.total.push_back(msBetween(*pictured, grabbed) + msBetween(converted, encoded));
  }
  encoder.close();
  return stages;
}

Side runOurs(std::uint64_t window, std::uint32_t bitrate, int seconds, BenchSession& session) {
  const double cpu0 = tarnell::bench::cpu_seconds(RUSAGE_SELF);
  session.started = Clock::now();
  {
    std::jthread video([&](std::stop_token stop) { zep::runVideo(stop, session); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  Side side;
  side.wall = std::chrono::duration<double>(Clock::now() - session.started).count();
  side.cpu = tarnell::bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  side.frames = session.latencies.size();
  (void)window;
  (void)bitrate;
  return side;
}

Side runGstreamer(std::uint64_t window, std::uint32_t bitrate, std::size_t frames, const std::string& threads) {
  // clang-format off
  const std::vector<std::string> args = {
      "gst-launch-1.0", "-q", "ximagesrc", "xid=" + std::to_string(window), "use-damage=false", "show-pointer=false",
      "num-buffers=" + std::to_string(frames), "!", "video/x-raw,framerate=60/1", "!", "videoconvert", "!",
      "video/x-raw,format=I420", "!", "openh264enc", "bitrate=" + std::to_string(bitrate), "rate-control=bitrate",
      "enable-frame-skip=false", "complexity=low", "gop-size=120", "multi-thread=" + threads,
      "slice-mode=auto", "!", "fakesink", "sync=false"};
  // clang-format on
  std::printf("reference: ");
  for (const auto& a : args) std::printf("%s ", a.c_str());
  std::printf("\n");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "gst-launch-1.0 could not start\n");
    return {};
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Side side;
  side.wall = std::chrono::duration<double>(Clock::now() - start).count();
  side.cpu = tarnell::bench::seconds_of(usage.ru_utime) + tarnell::bench::seconds_of(usage.ru_stime);
  side.frames = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? frames : 0;
  return side;
}

// Hands the host's offer and candidates to the receiver and the receiver's answer and candidates
// to the host, as the coordinator would.
void pumpWire(zep::Peer& peer, tarnell::bench::WireReceiver& receiver) {
  for (const nlohmann::json& signal : peer.takeOutgoingSignals()) {
    const std::string kind = signal.value("kind", "");
    const std::string data = signal.value("data", "");
    if (kind == "offer") {
      peer.applyRemoteSignal({{"kind", "answer"}, {"data", receiver.answer(data)}});
    } else if (kind == "ice") {
      const auto ice = nlohmann::json::parse(data, nullptr, false);
      if (ice.is_object()) receiver.add_candidate(ice.value("candidate", ""));
    }
  }
  for (const std::string& candidate : receiver.take_candidates())
    peer.applyRemoteSignal(
        {{"kind", "ice"}, {"data", nlohmann::json{{"candidate", candidate}, {"sdpMid", "video"}}.dump()}});
}

// The video thread sending through the host's WebRTC peer, as the game media does; each frame
// handed over is noted with its RTP time, its grab and the moment it was handed over.
class WireSession final : public FixedSession {
 public:
  struct Sent {
    std::uint32_t ticks;
    Clock::time_point grabbed, handed;
  };
  WireSession(zep::Peer& peer, std::uint64_t window, std::uint32_t bitrate)
      : FixedSession(window, bitrate), peer_(peer) {}
  bool closed() const override { return peer_.closed(); }
  void setClosed() override {}
  bool videoTrackOpen() const override { return peer_.videoOpen(); }
  void sendVideoFrame(const std::string& h264, double timestamp) override {
    const auto ticks = static_cast<std::uint32_t>(std::llround(std::max(timestamp, 0.0) * 90'000.0));
    const Clock::time_point handed = Clock::now();
    if (!peer_.sendVideo(std::span(reinterpret_cast<const std::uint8_t*>(h264.data()), h264.size()), ticks)) return;
    const auto grabbed =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timestamp));
    std::lock_guard lock(mutex);
    sent.push_back({ticks, grabbed, handed});
  }
  void sendStatus(const zep::StatusReport&) override {}

  Clock::time_point started;
  std::mutex mutex;
  std::vector<Sent> sent;

 private:
  zep::Peer& peer_;
};

struct Wire {
  std::vector<double> paintToWire, handedToWire;
  std::size_t sent = 0;
};

// Moves the signals between the host's peer and the receiver until the peer is connected.
bool connectWire(zep::Peer& peer, tarnell::bench::WireReceiver& receiver, Clock::time_point until) {
  while (Clock::now() < until && !peer.closed()) {
    pumpWire(peer, receiver);
    if (peer.connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Wire runWire(std::uint64_t window, std::uint32_t bitrate, int seconds, PaintLog& paints) {
  Wire wire;
  std::unique_ptr<zep::Peer> peer = zep::createPeer(nlohmann::json::array(), nullptr);
  tarnell::bench::WireReceiver receiver;
  if (!connectWire(*peer, receiver, Clock::now() + 15s)) {
    std::fprintf(stderr, "the WebRTC peer did not connect on loopback\n");
    return wire;
  }
  WireSession session(*peer, window, bitrate);
  peer->startMediaClock();  // as the host's media start does
  session.started = Clock::now();
  {
    std::jthread video([&](std::stop_token stop) { zep::runVideo(stop, session); });
    // At most 4 s: the receiver sends the host nothing once connected, and the host takes a
    // phone silent for 5 s as gone.
    const auto end = Clock::now() + std::chrono::seconds(std::min(seconds, 4));
    while (Clock::now() < end) {
      pumpWire(*peer, receiver);
      std::this_thread::sleep_for(20ms);
    }
  }
  std::this_thread::sleep_for(200ms);  // the last packets on their way
  const auto arrivals = receiver.arrivals();
  std::lock_guard lock(session.mutex);
  wire.sent = session.sent.size();
  if (arrivals.empty() || session.sent.empty()) return wire;
  // The payloader's RTP times start at a random offset: the offset that matches the most
  // arrivals to frames handed over, trying the first arrival against each of the first frames
  // (the first frames can be lost while the transport settles).
  std::map<std::uint32_t, std::size_t> byTicks;
  for (std::size_t k = 0; k < session.sent.size(); ++k) byTicks.emplace(session.sent[k].ticks, k);
  std::uint32_t offset = 0;
  std::size_t best = 0;
  for (std::size_t j = 0; j < std::min<std::size_t>(30, session.sent.size()); ++j) {
    const std::uint32_t candidate = arrivals.front().rtp_time - session.sent[j].ticks;
    std::size_t matched = 0;
    for (const auto& arrival : arrivals) matched += byTicks.contains(arrival.rtp_time - candidate);
    if (matched > best) {
      best = matched;
      offset = candidate;
    }
  }
  for (const auto& arrival : arrivals) {
    const auto found = byTicks.find(arrival.rtp_time - offset);
    if (found == byTicks.end()) continue;
    const auto& frame = session.sent[found->second];
    wire.handedToWire.push_back(msBetween(frame.handed, arrival.at));
    if (const auto painted = paints.lastBefore(frame.grabbed))
      wire.paintToWire.push_back(msBetween(*painted, arrival.at));
  }
  return wire;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--noise-window") return noiseWindow();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto bitrate = static_cast<std::uint32_t>(argc > 2 ? std::atol(argv[2]) : 6'000'000);
  if (const std::string failed = tarnell::test::ensure_display(); !failed.empty()) {
    std::fprintf(stderr, "no display: %s\n", failed.c_str());
    return 1;
  }
  // The painter in a process of its own, so that neither side pays for it.
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  char self[] = "/proc/self/exe";
  char mode[] = "--noise-window";
  char* child_argv[] = {self, mode, nullptr};
  pid_t painter = 0;
  if (posix_spawn(&painter, self, &actions, nullptr, child_argv, environ) != 0) return 1;
  close(to_child[0]);
  close(from_child[1]);
  FILE* painted = fdopen(from_child[0], "r");
  char line[64] = {};
  const std::uint64_t window =
      painted != nullptr && std::fgets(line, sizeof line, painted) != nullptr ? std::strtoull(line, nullptr, 10) : 0;
  if (window == 0) {
    std::fprintf(stderr, "the noise window did not start\n");
    return 1;
  }
  // The painter's frame times, until it ends.
  PaintLog paints;
  std::thread paintReader([&paints, painted] {
    char text[64];
    while (std::fgets(text, sizeof text, painted) != nullptr)
      paints.add(Clock::time_point(Clock::duration(std::strtoll(text, nullptr, 10))));
  });
  std::printf("window 0x%llx %dx%d, new noise every frame at %d fps; %d s per side, %u bit/s, load %.2f\n",
              static_cast<unsigned long long>(window), kWidth, kHeight, kFps, seconds, bitrate,
              tarnell::bench::load_average());

  BenchSession session(window, bitrate);
  const Side ours = runOurs(window, bitrate, seconds, session);
  const unsigned cores = std::thread::hardware_concurrency();
  const std::string threads = std::to_string(std::clamp(cores / 2, 1u, 4u));
  const Side gst = runGstreamer(window, bitrate, static_cast<std::size_t>(seconds) * kFps, threads);
  // The stages and the wire for each content: noise first, then the plain colour.
  struct Content {
    const char* name;
    double load = 0;
    Stages stages;
    Wire wire;
  };
  std::vector<Content> contents = {{"new noise every frame"}, {"a plain colour changing every frame"}};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const char plain = 'p';
    if (i == 1 && write(to_child[1], &plain, 1) != 1) break;
    contents[i].load = tarnell::bench::load_average();
    contents[i].stages = runStages(window, bitrate, seconds, paints);
    contents[i].wire = runWire(window, bitrate, seconds, paints);
  }
  close(to_child[1]);
  waitpid(painter, nullptr, 0);
  paintReader.join();
  std::fclose(painted);

  const double our_fps = static_cast<double>(ours.frames) / ours.wall;
  const double gst_fps = gst.wall > 0 ? static_cast<double>(gst.frames) / gst.wall : 0;
  std::printf("video thread   %s: %zu frames in %.2f s = %.1f fps, %zu bytes, CPU %.2f s (%.1f ms/frame)\n",
              session.encoder.c_str(), ours.frames, ours.wall, our_fps, session.bytes, ours.cpu,
              ours.frames ? ours.cpu * 1000 / static_cast<double>(ours.frames) : 0.0);
  std::printf("gst reference : %zu frames in %.2f s = %.1f fps, CPU %.2f s (%.1f ms/frame)\n", gst.frames, gst.wall,
              gst_fps, gst.cpu, gst.frames ? gst.cpu * 1000 / static_cast<double>(gst.frames) : 0.0);
  std::printf("ratios (ours / reference): fps %.2f (goal >= 1), CPU per frame %.2f (goal <= 1)\n",
              gst_fps > 0 ? our_fps / gst_fps : 0.0,
              gst.frames && ours.frames
                  ? (ours.cpu / static_cast<double>(ours.frames)) / (gst.cpu / static_cast<double>(gst.frames))
                  : 0.0);
  std::printf("capture-to-encoded latency: p50 %.2f ms (goal < 20), p99 %.2f ms; load %.2f\n",
              percentile(session.latencies, 0.5), percentile(session.latencies, 0.99), tarnell::bench::load_average());
  for (const Content& content : contents) {
    const Stages& stages = content.stages;
    std::printf("%s, stages of %zu frames, then the wire, ms p50 / p99 (load %.2f):\n", content.name,
                stages.total.size(), content.load);
    for (const auto& [name, values] :
         {std::pair{"  paint to damage event", &stages.damage}, std::pair{"  pacing wait", &stages.pacing},
          std::pair{"  capture", &stages.capture}, std::pair{"  conversion", &stages.conversion},
          std::pair{"  encode", &stages.encode}, std::pair{"  paint to encoded", &stages.total},
          std::pair{"  handed to peer to last packet", &content.wire.handedToWire},
          std::pair{"  paint to last packet", &content.wire.paintToWire}})
      std::printf("%-32s %7.2f / %7.2f\n", name, percentile(*values, 0.5), percentile(*values, 0.99));
    std::printf("  (%zu of %zu frames handed to the peer arrived; goal paint to last packet p50 < 16.7, p99 < 33.3)\n",
                content.wire.handedToWire.size(), content.wire.sent);
  }
  return 0;
}
