// A full check of a client folder without an index (every file hashed, spread over the blocking
// pool, and the index written) against
// `find ... | xargs -P<processors> -n16 openssl dgst -sha256` over the same tree, in alternating
// rounds; then the quick checks that a warm client index allows (no file read), which must take
// under a second. The tree is written once and stays in the page cache, so the figures compare
// hashing, not the disk. Wall and CPU time of each side, the load average before and after.
//
//   client_inspection_bench [MiB, default 4096] [files, default 2000] [folder] [rounds, default 3]
// The tree lies in a new folder under `folder` (default $TMPDIR or /tmp) and is removed after.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "client/updater_inspection.hpp"
#include "client_release.hpp"
#include "release/release_publication.hpp"
#include "support/async.hpp"
#include "support/sha256.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tarnell;
using bench::median;

constexpr std::uint64_t kBlockBytes = 4'194'304;

struct Timing {
  double wall = -1;  // seconds; negative when the run failed
  double cpu = 0;    // user + system seconds of this process or of the children
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Timing run_reference(const fs::path& root) {
  const std::string command =
      "find " + shell_quote(root.string()) + " -type f ! -path '*/.tarnell/*' -print0 | xargs -0 -P" +
      std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " -n16 openssl dgst -sha256 > /dev/null";
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  Timing t;
  t.wall = status == 0 ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  return t;
}

struct Check {
  Timing timing;
  std::size_t to_fetch = 0;
  std::string error;
};

Check run_check(Runtime& rt, const fs::path& root, const release::VerifiedRelease& release, bool full,
                bool launch = false, bool read_only = false) {
  client::InspectionRequest request;
  if (read_only) request.mode = client::InspectionMode::read_only;
  request.client_folder = root;
  request.release = release;
  request.full_verification = full;
  request.language = "ru";
  if (launch) request.launch = client::LaunchCheck{release.manifest.gameExecutable, {}};
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto plan = rt.block_on(run_blocking([&request] { return client::inspect_client_folder(std::move(request)); }));
  Check check;
  check.timing.wall = std::chrono::duration<double>(Clock::now() - start).count();
  check.timing.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  if (!plan) {
    check.error = plan.error().full_text();
    check.timing.wall = -1;
  } else {
    check.to_fetch = plan->files_to_fetch.size();
  }
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base =
      argc > 3 && argv[3][0] != '\0' ? fs::path(argv[3]) : fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp");
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (mib == 0 || count == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: client_inspection_bench [MiB] [files] [folder] [rounds]\n");
    return 2;
  }
  const fs::path root = base / ("tarnell-inspection-bench-" + std::to_string(::getpid())) / "Client";
  fs::create_directories(root);
  std::printf("tree: %s, %llu MiB in %zu files, %u processors\n", root.c_str(), static_cast<unsigned long long>(mib),
              count, std::max(1u, std::thread::hardware_concurrency()));
  auto start = Clock::now();
  release::VerifiedRelease release;
  release.manifest = bench::write_client_tree(root, mib << 20, count);
  ::sync();  // written back, so that no flush of the tree runs beside the timed rounds
  std::printf("written in %.1f s; every file stays in the page cache (%llu MiB)\n",
              std::chrono::duration<double>(Clock::now() - start).count(), static_cast<unsigned long long>(mib));

  Runtime rt;  // as the launcher makes it: its blocking pool has a thread per processor
  int failures = 0;
  // One untimed pass of each: the page cache holds the tree, and both sides agree it is intact.
  auto warm = run_check(rt, root, release, true);
  if (!warm.error.empty() || warm.to_fetch != 0 || run_reference(root).wall < 0) {
    std::fprintf(stderr, "warm-up failed: %s (%zu files to fetch)\n", warm.error.c_str(), warm.to_fetch);
    fs::remove_all(root.parent_path());
    return 1;
  }

  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<double> own_wall, own_cpu, ref_wall, ref_cpu;
  for (int round = 0; round < rounds; ++round) {
    // Without an index every file is looked at (a current one would excuse all but the game
    // executable and "system..." files, full verification or not); the check writes it anew.
    fs::remove(root / ".tarnell" / "state.json");
    auto ours = run_check(rt, root, release, /*full=*/true);
    auto theirs = run_reference(root);
    if (ours.timing.wall < 0 || theirs.wall < 0 || ours.to_fetch != 0) {
      std::fprintf(stderr, "round %d failed: %s\n", round + 1, ours.error.c_str());
      ++failures;
      continue;
    }
    own_wall.push_back(ours.timing.wall);
    own_cpu.push_back(ours.timing.cpu);
    ref_wall.push_back(theirs.wall);
    ref_cpu.push_back(theirs.cpu);
    std::printf(
        "round %d: full check %.3f s (%.0f MiB/s, cpu %.2f s), find | xargs openssl %.3f s (%.0f MiB/s, cpu %.2f s)\n",
        round + 1, ours.timing.wall, static_cast<double>(mib) / ours.timing.wall, ours.timing.cpu, theirs.wall,
        static_cast<double>(mib) / theirs.wall, theirs.cpu);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  if (!own_wall.empty()) {
    std::printf("median: full check %.3f s (cpu %.2f s), reference %.3f s (cpu %.2f s)\n", median(own_wall),
                median(own_cpu), median(ref_wall), median(ref_cpu));
    std::printf("ratio (reference time / full check time): wall %.2f, cpu %.2f (goal: at least 1.00)\n",
                median(ref_wall) / median(own_wall), median(ref_cpu) / median(own_cpu));
  }

  // Quick checks on the index that the full checks left: the index is current (only the game
  // executable and "system..." files are looked at, through the index), and a new release with
  // the same files (every file looked at, each through the index), and a check before a start
  // (the "system..." files hashed). Read-only, so that no round records the release in the
  // index for the next one.
  auto newer = release;
  newer.manifest.version = "1.0.1";
  const struct {
    const char* name;
    const release::VerifiedRelease* release;
    bool launch;
  } quick[] = {{"current index", &release, false},
               {"new release, same files", &newer, false},
               {"before a start (system files hashed)", &release, true}};
  for (const auto& q : quick) {
    std::vector<double> walls;
    for (int round = 0; round < std::max(rounds, 3); ++round) {
      auto check = run_check(rt, root, *q.release, /*full=*/false, q.launch, /*read_only=*/true);
      if (check.timing.wall < 0 || check.to_fetch != 0) {
        std::fprintf(stderr, "quick check (%s) failed: %s\n", q.name, check.error.c_str());
        ++failures;
        break;
      }
      walls.push_back(check.timing.wall);
    }
    std::printf("quick check, %s: median %.3f s%s\n", q.name, median(walls),
                q.launch              ? ""
                : median(walls) < 1.0 ? " (goal: under 1 s, met)"
                                      : " (goal: under 1 s, MISSED)");
  }
  fs::remove_all(root.parent_path());
  return failures == 0 ? 0 : 1;
}
