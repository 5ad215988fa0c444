// The WebRTC self-test modes of the shipped program: the in-process transport round trip, and
// the media mode driven by JSON lines on its standard streams.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace zep {
namespace {

struct HostRun {
  int code = -1;
  std::string out;
};

// Runs the host with `args` under the shell, `input` (text without single quotes) on its input.
HostRun runHost(const std::string& args, const std::string& input) {
  std::string command = "printf '%s' '" + input + "' | " + ZEP_STREAM_HOST + " " + args + " 2>/dev/null";
  HostRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(SelfTestModes, TransportRoundTripPasses) {
  HostRun run = runHost("--test-transport", "");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "PASS encrypted WebRTC data channel\n");
}

TEST(SelfTestModes, MediaModeWithoutInputPrintsNothing) {
  HostRun run = runHost("--test-media", "");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
}

TEST(SelfTestModes, MediaModePrintsTheOfferThenAStatusLinePerInputLine) {
  HostRun run = runHost("--test-media", "{\"kind\":\"poll\"}\n{\"kind\":\"bye\",\"data\":\"\"}\n");
  ASSERT_EQ(run.code, 0);
  std::istringstream lines(run.out);
  std::vector<nlohmann::json> parsed;
  for (std::string line; std::getline(lines, line);) parsed.push_back(nlohmann::json::parse(line));
  ASSERT_GE(parsed.size(), 3u);
  EXPECT_EQ(parsed[0]["kind"], "offer");
  int statuses = 0;
  for (const nlohmann::json& line : parsed) {
    if (line["kind"] != "status") continue;
    ++statuses;
    EXPECT_EQ(line,
              nlohmann::json::parse(R"({"closed":false,"connected":false,"controls":0,"inputs":0,"kind":"status"})"));
  }
  EXPECT_EQ(statuses, 2);
  // Members in ascending order, one compact object per line.
  EXPECT_NE(run.out.find(R"({"closed":false,"connected":false,"controls":0,"inputs":0,"kind":"status"})"),
            std::string::npos);
}

TEST(SelfTestModes, MediaModeEndsWithAnErrorOnAnUnusableAnswer) {
  HostRun run = runHost("--test-media", "{\"kind\":\"answer\",\"data\":\"x\"}\n");
  EXPECT_EQ(run.code, 1);
}

}  // namespace
}  // namespace zep
