// The update job killed with SIGKILL in the middle of its download, then run again: every block
// that the first run had finished writing comes from the staging files, and the request counts
// of the release-server double show that none of them is downloaded again.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/temp_dir.hpp"
#include "platform/process.hpp"
#include "update_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

struct Runner {
  platform::ChildProcess child;
  std::string pending;  // stdout not yet split into lines

  // The next line of its output; empty when it ended.
  std::string line() {
    for (;;) {
      if (auto end = pending.find('\n'); end != std::string::npos) {
        std::string out = pending.substr(0, end);
        pending.erase(0, end + 1);
        return out;
      }
      char buffer[4096];
      auto n = child.stdout_pipe().read(buffer);
      if (!n || *n == 0) return {};
      pending.append(buffer, *n);
    }
  }
};

Runner start_runner(const fs::path& client, const fs::path& data, std::uint64_t rate, const std::string& source) {
  platform::ProcessRequest to_spawn;
  to_spawn.program = TARNELL_UPDATE_RUNNER;
  to_spawn.arguments = {client.string(), data.string(),
                        std::string(TARNELL_SOURCE_DIR) + "/tests/release/keys/test-release-public.pem",
                        std::to_string(rate), source};
  to_spawn.environment = platform::current_environment();
  to_spawn.stdin_mode = platform::StreamMode::null;
  to_spawn.stdout_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(to_spawn);
  if (!child) throw std::runtime_error(child.error().full_text());
  return Runner{std::move(*child), {}};
}

TEST(UpdateJobKilled, NoBlockFinishedBeforeTheKillIsDownloadedAgain) {
  // 24 blocks of 256 KiB that do not compress, fetched at 3 MiB/s: the download lasts about
  // two seconds, and the first run is killed at a quarter, half and three quarters of it.
  constexpr std::size_t kBlock = 256 * 1024;
  test::ReleaseBuilder release("1.0.0");
  release.add("system/L2.exe", test::seeded_bytes(8 * kBlock, 1, false), kBlock, release::Codec::raw);
  release.add("data/a.bin", test::seeded_bytes(10 * kBlock, 2, false), kBlock, release::Codec::zstd);
  release.add("data/b.bin", test::seeded_bytes(6 * kBlock, 3, false), kBlock, release::Codec::raw);
  const std::uint64_t total = 24 * kBlock;
  for (int quarter : {1, 2, 3}) {
    SCOPED_TRACE("killed at " + std::to_string(quarter) + "/4");
    test::TempDir dir;
    test::ReleaseServer server(false);
    server.publish(release.publish(1));
    test::serve_blocks(server.http(), release);

    Runner first = start_runner(dir / "Game", dir / "data", 3 * 1'048'576, server.source());
    bool killed = false;
    for (std::string line = first.line(); !line.empty(); line = first.line()) {
      if (line.starts_with("written ") && std::stoull(line.substr(8)) * 4 >= total * quarter) {
        ASSERT_TRUE(first.child.send_signal(SIGKILL));
        killed = true;
        break;
      }
      ASSERT_FALSE(line.starts_with("done") || line.starts_with("error")) << line;
    }
    ASSERT_TRUE(killed);
    ASSERT_TRUE(first.child.wait());
    const auto staged = test::staged_blocks(dir / "Game", release);
    EXPECT_GE(staged.size() * 4, release.blocks().size() * quarter - 4) << "the kill came late enough";
    ASSERT_FALSE(staged.empty());

    server.http().clear_requests();
    Runner second = start_runner(dir / "Game", dir / "data", 0, server.source());
    std::string last;
    for (std::string line = second.line(); !line.empty(); line = second.line()) last = line;
    auto status = second.child.wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->success()) << last;
    EXPECT_EQ(last, "done");
    EXPECT_EQ(test::client_files(dir / "Game"), release.files());
    std::size_t fetched = 0;
    for (const auto& [hash, block] : release.blocks()) {
      const auto n = test::block_requests(server.http(), hash);
      if (staged.contains(hash))
        EXPECT_EQ(n, 0u) << "finished before the kill: " << hash;
      else
        EXPECT_EQ(n, 1u) << hash;
      fetched += n;
    }
    EXPECT_EQ(fetched, release.blocks().size() - staged.size());
  }
}

}  // namespace
}  // namespace tarnell::client
