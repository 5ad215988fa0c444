// The sound of the Windows test game run by Wine, played through Wine's PulseAudio driver on a
// sound server of the test's own, recorded by the stream host's capture as a native game's is.
// As root the test runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio_capture.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "common/xvfb.hpp"
#include "stream_host/sound_helpers.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;

TEST(WineGameSound, TheHostRecordsTheWindowsGamesToneFromItsProcess) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program()})) return;
  const SharedPrefix& prefix = shared_windowed_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  ASSERT_EQ(ensure_display(), "");
  zep::test::SoundServer server;
  if (!server.error().empty()) GTEST_SKIP() << server.error();
  TempDir dir;
  WindowedWineGame running(dir.path(), prefix.path, {"WINE_GAME_TONE=1"});
  ASSERT_TRUE(running.shown());

  // Wine's sound stream belongs to the game's own Unix process.
  zep::LoopbackCapture capture;
  ASSERT_EQ(capture.open(running.pid(), 48'000, 2), 0u);
  std::vector<float> samples;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (samples.size() < 48'000u * 2 * 2 && std::chrono::steady_clock::now() < deadline)
    if (capture.read(samples, 50ms) == zep::LoopbackCapture::Read::failed) break;
  ASSERT_GE(samples.size(), 48'000u * 2 * 2);
  // The second second: the game's 440 Hz square wave of amplitude 8000/32768, after the start.
  // Wine's sound thread may miss its turn on a loaded machine and leave gaps of silence: the
  // level is read over the samples that sound (a loaded run kept a third of the second), and a
  // fifth of the second must sound.
  const float* tail = samples.data() + 48'000 * 2;
  const std::size_t count = 48'000 * 2;
  std::vector<float> sounding;
  for (std::size_t i = 0; i < count; ++i)
    if (std::fabs(tail[i]) > 0.01f) sounding.push_back(tail[i]);
  EXPECT_GT(sounding.size(), count / 5) << "the second is nearly silent";
  EXPECT_NEAR(zep::test::rms(sounding.data(), sounding.size()), 8000.0 / 32768, 0.03);
  // The pitch is read from the spacing of the sign changes, which gaps of silence leave as it is.
  EXPECT_NEAR(zep::test::medianCrossingsPerSecond(tail, count), 880.0, 60.0);
  capture.close();
  EXPECT_TRUE(running.stop());
}

}  // namespace
}  // namespace tarnell::test
