// The video thread against a recording session and a fixture window on a virtual display: its
// pictures and status cadence, quality and key-frame requests, a hidden and a closed window,
// a closed track, and an error that closes the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/xvfb.hpp"
#include "platform/capture_fixture.hpp"
#include "stream_host/deadline.hpp"
#include "stream_host/h264_helpers.hpp"
#include "video_session.hpp"

namespace zep {
namespace {

using namespace std::chrono_literals;
using platform::CaptureFixture;
using platform::FixtureColour;

// Runs runVideo on a thread of its own against a real window and a session that records what it is
// handed. The session's settings are atomics the test changes while the thread runs; frames and
// reports are collected under one mutex, and a condition variable wakes the waiting test. The
// usual pattern is to note how many frames or reports there are, change something, then wait for
// an entry past that count. Two plain tests check the pacing arithmetic and the report text
// without a thread.
struct Sent {
  std::string h264;
  double timestamp;
};

// The peer's side as the thread sees it, recording what is sent.
class RecordingSession final : public VideoSession {
 public:
  std::atomic<bool> closedFlag{false};
  std::atomic<bool> keyframe{false};
  std::atomic<bool> quality{false};
  std::atomic<std::uint32_t> fpsValue{60};
  std::atomic<std::uint32_t> bitrateValue{6'000'000};
  std::atomic<std::uint32_t> maxW{1920};
  std::atomic<std::uint32_t> maxH{1080};
  std::atomic<std::uint64_t> window{0};
  std::atomic<bool> trackOpen{true};
  std::atomic<bool> controlOpen{true};
  std::atomic<bool> failSend{false};

  bool closed() const override { return closedFlag; }
  void setClosed() override { closedFlag = true; }
  // Reading and clearing are one step, so a request is taken once and one set at the same moment
  // is not lost.
  bool takeKeyframeRequest() override { return keyframe.exchange(false); }
  bool takeQualityChange() override { return quality.exchange(false); }
  std::uint32_t fps() const override { return fpsValue; }
  std::uint32_t bitrate() const override { return bitrateValue; }
  std::uint32_t maxWidth() const override { return maxW; }
  std::uint32_t maxHeight() const override { return maxH; }
  std::uint64_t gameWindow() const override { return window; }
  bool videoTrackOpen() const override { return trackOpen; }
  void sendVideoFrame(const std::string& h264, double timestamp) override {
    // Thrown before anything is recorded, so a refused frame does not show up in `frames`.
    if (failSend) throw std::runtime_error("video track refused the frame");
    std::lock_guard lock(mutex);
    frames.push_back({h264, timestamp});
    changed.notify_all();
  }
  void sendStatus(const StatusReport& report) override {
    if (!controlOpen) return;
    StatusReport full = report;
    // The audio mode is filled in on the session's side; the expected reports below contain this
    // value.
    full.audioMode = "none";
    std::lock_guard lock(mutex);
    reports.push_back(nlohmann::json::parse(statusReportText(full)));
    changed.notify_all();
  }

  // `done` runs with the mutex held, so it reads `frames` and `reports` directly. Calling
  // frameCount() or reportCount() in it would lock the same non-recursive mutex twice.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  std::size_t frameCount() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  std::size_t reportCount() {
    std::lock_guard lock(mutex);
    return reports.size();
  }

  // Guards `frames` and `reports`; the settings above are atomics and need no lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Sent> frames;
  std::vector<nlohmann::json> reports;
};

struct VideoThread : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(tarnell::test::ensure_display(), "");
    session.window = fixture.start(FixtureColour{}, 0, 0, 640, 360);
    ASSERT_NE(session.window.load(), 0u);
  }
  // Only asks the video thread to stop; the join happens when the jthread member is destroyed.
  void TearDown() override {
    stopPainting();
    if (thread.joinable()) thread.request_stop();
  }

  void startThread() {
    // Usable again in one test: assigning to a jthread that still runs first requests its stop and
    // joins it.
    thread = std::jthread([this](std::stop_token stop) { runVideo(stop, session); });
  }
  // Keeps the window drawing: a new colour every 20 ms.
  void startPainting() {
    painter = std::jthread([this](std::stop_token stop) {
      // The counter wraps from 255 to 0, so two successive colours differ however long a test
      // paints.
      for (std::uint8_t n = 0; !stop.stop_requested(); ++n) {
        fixture.repaint(FixtureColour{n, 100, 210});
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // Joins as well, so no repaint is under way when a test hides or closes the window next. A
  // second call does nothing.
  void stopPainting() {
    if (painter.joinable()) {
      painter.request_stop();
      painter.join();
    }
  }
  // Frames sent from index `from` on, once at least `count` of them came.
  std::vector<Sent> framesFrom(std::size_t from, std::size_t count) {
    EXPECT_TRUE(session.waitFor([&] { return session.frames.size() >= from + count; })) << "frames did not come";
    std::lock_guard lock(session.mutex);
    // More frames may have come since the wait, so the result can be longer than `count`. The
    // minimum keeps the range valid when the wait ran out before index `from` was reached.
    return {session.frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, session.frames.size())),
            session.frames.end()};
  }
  nlohmann::json reportAt(std::size_t index) {
    EXPECT_TRUE(session.waitFor([&] { return session.reports.size() > index; })) << "report did not come";
    std::lock_guard lock(session.mutex);
    // After a timeout this is a null JSON value, so the caller's comparison fails instead of
    // reading past the end.
    return index < session.reports.size() ? session.reports[index] : nlohmann::json();
  }

  // Members are destroyed in reverse order: both threads are joined before the window and the
  // session they use go away.
  RecordingSession session;
  CaptureFixture fixture;
  std::jthread painter;
  std::jthread thread;
};

TEST(VideoPacing, IntervalIsTheFramePeriodLessOneAndAHalfMilliseconds) {
  // 1,000,000 / 60 = 16,666 microseconds, less 1,500. For 10 and 0 the result matches 15 fps
  // (66,666 - 1,500), so low rates are raised to that.
  EXPECT_EQ(pacingInterval(60), 15'166);
  EXPECT_EQ(pacingInterval(30), 31'833);
  EXPECT_EQ(pacingInterval(10), 65'166);
  EXPECT_EQ(pacingInterval(0), 65'166);
}

TEST(StatusReports, AreCompactWithTheirMembersInOrder) {
  // The fields are given in declaration order, width before height and rate before bit rate, while
  // the text is sorted by member name.
  const StatusReport report{"sw", "Microsoft H.264 Software MFT", 1280, 720, 60, 6000, false, "loopback"};
  EXPECT_EQ(statusReportText(report),
            R"({"audioMode":"loopback","bitrateKbps":6000,"encoder":"sw","encoderName":"Microsoft H.264 Software MFT",)"
            R"("fps":60,"height":720,"minimized":false,"type":"status","width":1280})");
}

TEST_F(VideoThread, SendsDecodablePicturesAndReportsAtTheStart) {
  // Pictures come only after drawing, so without the painter the ten frames would not arrive.
  startPainting();
  startThread();
  const std::vector<Sent> frames = framesFrom(0, 10);
  ASSERT_GE(frames.size(), 10u);
  // A decoder can start only at an IDR picture, so the first frame sent has to be one.
  EXPECT_TRUE(test::hasIdr(frames[0].h264));
  test::TestDecoder decoder;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(decoder.feed(frames[i].h264)) << i;
    if (i > 0) {
      EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
      // Paced: never two pictures within the interval at 60 fps.
      EXPECT_GE(frames[i].timestamp - frames[i - 1].timestamp, 0.015);
    }
  }
  EXPECT_EQ(decoder.width, 640);
  EXPECT_EQ(decoder.height, 360);
  EXPECT_EQ(reportAt(0), nlohmann::json::parse(R"({"audioMode":"none","bitrateKbps":6000,"encoder":"sw",
      "encoderName":"Microsoft H.264 Software MFT","fps":60,"height":360,"minimized":false,"type":"status","width":640})"));
  // While pictures flow, a report at least every 2 seconds.
  const std::size_t before = session.reportCount();
  EXPECT_TRUE(session.waitFor([&] { return session.reports.size() > before; }, 3s));
  thread.request_stop();
  thread.join();
  // A stop request ends the thread but does not mark the session closed.
  EXPECT_FALSE(session.closed());
}

TEST_F(VideoThread, QualityChangesReconfigureOnlyForANewRateOrSize) {
  startPainting();
  startThread();
  framesFrom(0, 3);
  ASSERT_EQ(reportAt(0)["bitrateKbps"], 6000);

  // Bit rate only: one report, the running encoder keeps going without a key frame.
  std::size_t reports = session.reportCount();
  std::size_t seen = session.frameCount();
  // The value is stored before the flag. The other way round, the thread could take the change and
  // still read the old bit rate.
  session.bitrateValue = 2'000'000;
  session.quality = true;
  const nlohmann::json bitrate = reportAt(reports);
  EXPECT_EQ(bitrate["bitrateKbps"], 2000);
  EXPECT_EQ(bitrate["fps"], 60);
  std::vector<Sent> after = framesFrom(seen, 3);
  // A restarted encoder would begin with a key frame, so its absence shows that the running one
  // was kept.
  for (const Sent& s : after) EXPECT_FALSE(test::hasIdr(s.h264));

  // A new frame rate: reconfigured, a key frame and a report.
  reports = session.reportCount();
  seen = session.frameCount();
  session.fpsValue = 30;
  session.quality = true;
  const nlohmann::json rate = reportAt(reports);
  EXPECT_EQ(rate["fps"], 30);
  // The bit rate of the previous step still holds, as the settings add up through this test.
  EXPECT_EQ(rate["bitrateKbps"], 2000);
  after = framesFrom(seen, 2);
  bool keyed = false;
  // Frames from before the change may be among these, so one key frame anywhere is enough.
  for (const Sent& s : after) keyed = keyed || test::hasIdr(s.h264);
  EXPECT_TRUE(keyed);

  // A smaller maximum size changes the picture: reconfigured at the new size. The new size's
  // key frame can leave before its report is read, so the frames are taken from before the
  // change and decoded from the last key frame on.
  reports = session.reportCount();
  seen = session.frameCount();
  // The quality flag is not set here: the new limits alone have to bring about the new size.
  session.maxW = 320;
  session.maxH = 180;
  // A report at the old size may come first, so the new reports are searched instead of taking the
  // next one.
  ASSERT_TRUE(session.waitFor([&] {
    for (std::size_t i = reports; i < session.reports.size(); ++i) {
      if (session.reports[i]["width"] == 320) return true;
    }
    return false;
  }));
  // Waits for two frames beyond those already sent: with seen = 50 and 56 frames now, the count is
  // 8 and the wait is for 58.
  after = framesFrom(seen, session.frameCount() - seen + 2);
  auto key = std::find_if(after.rbegin(), after.rend(), [](const Sent& s) { return test::hasIdr(s.h264); });
  ASSERT_NE(key, after.rend()) << "no key frame after the size change";
  test::TestDecoder decoder;
  // base() points one past the element a reverse iterator refers to, hence the step back to the
  // key frame itself.
  for (auto s = key.base() - 1; s != after.end(); ++s) decoder.feed(s->h264);
  EXPECT_EQ(decoder.width, 320);
  EXPECT_EQ(decoder.height, 180);
}

TEST_F(VideoThread, KeyFrameRequestWithoutNewPicturesResendsTheLastOne) {
  startThread();
  framesFrom(0, 1);
  // Nothing draws now; wait until the thread is idle.
  std::this_thread::sleep_for(200ms);
  const std::size_t seen = session.frameCount();
  std::this_thread::sleep_for(100ms);
  // Shows that the thread is idle, so that the next frame can only be the answer to the request.
  ASSERT_EQ(session.frameCount(), seen);
  session.keyframe = true;
  const std::vector<Sent> again = framesFrom(seen, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(test::hasIdr(again[0].h264));
  EXPECT_FALSE(session.keyframe);
}

TEST_F(VideoThread, HiddenWindowReportsMinimizedAndRestoredWindowResumes) {
  startPainting();
  startThread();
  framesFrom(0, 2);
  // The painter is joined first, so it does not draw while the window is being hidden.
  stopPainting();
  std::size_t reports = session.reportCount();
  fixture.hide();
  nlohmann::json hidden = reportAt(reports);
  EXPECT_EQ(hidden["minimized"], true);
  // The last known size is still reported while the window is hidden.
  EXPECT_EQ(hidden["width"], 640);
  // Leaves time for a picture already on its way before the count is taken.
  std::this_thread::sleep_for(150ms);
  const std::size_t seen = session.frameCount();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(session.frameCount(), seen);  // no video while hidden

  reports = session.reportCount();
  fixture.show();
  startPainting();
  const nlohmann::json shown = reportAt(reports);
  EXPECT_EQ(shown["minimized"], false);
  framesFrom(seen, 2);
}

TEST_F(VideoThread, WindowHiddenAtTheStartReportsAndWaits) {
  fixture.hide();
  startThread();
  const nlohmann::json first = reportAt(0);
  EXPECT_EQ(first["minimized"], true);
  // No picture has been taken yet, so there is no earlier size to report, unlike for a window
  // hidden later on.
  EXPECT_EQ(first["width"], 0);
  EXPECT_EQ(first["height"], 0);
  fixture.show();
  startPainting();
  framesFrom(0, 1);
  EXPECT_EQ(reportAt(1)["minimized"], false);
}

TEST_F(VideoThread, ClosedTrackDropsPicturesAndAClosedWindowEndsTheThread) {
  session.trackOpen = false;
  startPainting();
  startThread();
  // The window is painted about 15 times in this span, so the silence comes from the closed track
  // and not from a lack of pictures.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session.frameCount(), 0u);
  EXPECT_EQ(session.reportCount(), 0u);
  session.trackOpen = true;
  framesFrom(0, 1);

  stopPainting();
  fixture.stop();
  // join() has no time limit of its own; the helper turns a thread that hangs into a failure after
  // 5 seconds.
  test::finishWithin(5s, "the video thread did not end after its window closed", [&] { thread.join(); });
  // A closed window ends only the thread; an error, as in the next test, closes the session as
  // well.
  EXPECT_FALSE(session.closed());
}

TEST_F(VideoThread, AnErrorIsPrintedAndClosesTheSession) {
  session.failSend = true;
  startPainting();
  ::testing::internal::CaptureStderr();
  startThread();
  ASSERT_TRUE(session.waitFor([&] { return session.closed(); }));
  // Joined before the captured text is read, so the thread can write nothing more to it.
  thread.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Zep video: video track refused the frame\n");
}

TEST_F(VideoThread, ClosedSessionOrStopEndsTheThread) {
  startThread();
  session.closedFlag = true;
  test::finishWithin(5s, "the video thread did not end after the session closed", [&] { thread.join(); });
  // Has to be cleared, or the second thread would see a closed session and end before sending a
  // frame.
  session.closedFlag = false;
  startThread();
  // One frame proves that the loop is running, so the stop request meets a working thread and not
  // one still starting.
  framesFrom(0, 1);
  thread.request_stop();
  test::finishWithin(5s, "the video thread did not end after a stop request", [&] { thread.join(); });
}

}  // namespace
}  // namespace zep
