// The media self-test modes run as the host program on a virtual display: each PASS line, the
// encoded file decodable at its size, and the failures of a missing fixture and an unwritable path.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "stream_host/h264_helpers.hpp"
#include "stream_host/host_helpers.hpp"

namespace zep {
namespace {

struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the host with fixed arguments; standard output and error are kept apart.
Output runHost(const std::string& args, const std::filesystem::path& dir) {
  const std::string err_file = (dir / "stderr").string();
  const std::string command = test::real_host_program() + " " + args + " 2>" + err_file;
  Output result;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file);
  result.err.assign(std::istreambuf_iterator<char>(err), {});
  return result;
}

struct MediaSelfTests : ::testing::Test {
  void SetUp() override { ASSERT_EQ(tarnell::test::ensure_display(), ""); }
  tarnell::test::TempDir dir;
};

TEST_F(MediaSelfTests, EachModePrintsItsPassLine) {
  struct Case {
    std::string args;
    std::string pattern;
  } cases[] = {
      {"--test-capture", "PASS WGC capture of owned 640x360 test window\n"},
      // The conversion runs through libyuv on the processor, and the line says so.
      {"--test-gpu-nv12", R"(PASS NV12 libyuv \(CPU\) 1920x1080 BGRA -> 1280x720 NV12 avg=[0-9.e+-]+ms/frame\n)"},
      {"--test-resize",
       R"(PASS H264 live resize \(640x360->800x450->1280x720\) encoder=sw \(Microsoft H\.264 Software MFT\) total=[0-9]+ bytes\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Output run = runHost(c.args, dir.path());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.pattern))) << run.out;
    // The accelerated path works here: no fallback warning, and the encoder library says nothing.
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(MediaSelfTests, EncodeWritesADecodableStream) {
  const auto path = dir.path() / "out.h264";
  const Output run = runHost("--test-encode " + path.string(), dir.path());
  ASSERT_EQ(run.code, 0) << run.err;
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(run.out, match,
                       std::regex(R"(PASS H264 60 frames \(1280x720 NV12\), ([0-9]+) bytes, avg=[0-9.e+-]+ms/frame, )"
                                  R"(encoder=sw \(Microsoft H\.264 Software MFT\)\n)")))
      << run.out;
  std::ifstream file(path, std::ios::binary);
  const std::string stream{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(std::to_string(stream.size()), match[1].str());
  EXPECT_EQ(test::spsProfile(stream), 66);
  test::TestDecoder decoder;
  ASSERT_TRUE(decoder.feed(stream));
  EXPECT_EQ(decoder.width, 1280);
  EXPECT_EQ(decoder.height, 720);
}

TEST_F(MediaSelfTests, FailuresEndWithTheirText) {
  const Output missing = runHost("--test-encode " + (dir.path() / "no" / "such" / "out.h264").string(), dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Zep Stream: Cannot open test output\n");

  tarnell::test::EnvGuard no_display{"DISPLAY", ""};
  const Output capture = runHost("--test-capture", dir.path());
  EXPECT_EQ(capture.code, 1);
  EXPECT_EQ(capture.err, "Zep Stream: Capture fixture unavailable\n");
}

}  // namespace
}  // namespace zep
