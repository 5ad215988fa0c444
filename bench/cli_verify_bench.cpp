// `Tarnell.Launcher verify` (the real program, full verification of an installed client against
// a signed release served by the HTTP double on loopback) against
// `find | xargs -0 -P<processors> -n16 openssl dgst -sha256` over the same files, in alternating
// rounds with the page cache warm; wall and CPU time of each side and the load average.
//
//   cli_verify_bench [--lognormal] [MiB, default 2048] [files, default 600] [rounds, default 3]
//                    [folder] [files per openssl, default 16]
// Many small files: `cli_verify_bench 2048 600`; a few large ones: `cli_verify_bench 6144 3`;
// sizes spread as a real client's (median about 1 MiB, a few of tens of MiB):
// `cli_verify_bench --lognormal 2048 600`.
// The client lies in a new folder under `folder` (default $TMPDIR or /tmp), removed at the end.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cli_release_bench.hpp"
#include "client_release.hpp"

using namespace tarnell;
namespace fs = std::filesystem;

namespace {

bench::Timed run_reference(const fs::path& root, int per_call, const fs::path& log) {
  const std::string command = "find " + bench::shell_quote(root.string()) +
                              " -type f ! -path '*/.tarnell/*' -print0 | xargs -0 -P" +
                              std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " -n" +
                              std::to_string(per_call) + " openssl dgst -sha256";
  return bench::run_timed({"sh", "-c", command}, {}, log);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::SizeLayout layout = bench::take_layout_option(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 600;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base =
      argc > 4 && argv[4][0] != '\0' ? fs::path(argv[4]) : fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp");
  const int per_call = argc > 5 ? std::atoi(argv[5]) : 16;
  if (mib == 0 || count == 0 || rounds <= 0 || per_call <= 0) {
    std::fprintf(stderr, "usage: cli_verify_bench [--lognormal] [MiB] [files] [rounds] [folder] [files per openssl]\n");
    return 2;
  }
  const fs::path work = base / ("tarnell-cli-verify-bench-" + std::to_string(::getpid()));
  const fs::path game = work / "Client";
  fs::create_directories(game);
  std::printf("client: %s, %llu MiB in %zu files, %u processors, load %.2f\n", game.c_str(),
              static_cast<unsigned long long>(mib), count, std::max(1u, std::thread::hardware_concurrency()),
              bench::load_average());
  std::fflush(stdout);
  const release::Manifest manifest = bench::write_client_tree(game, mib << 20, count, layout);
  std::vector<std::uint64_t> sizes;
  for (const auto& file : manifest.files) sizes.push_back(file.size);
  std::printf("%s: %s\n", bench::layout_name(layout), bench::describe_sizes(sizes).c_str());
  bench::publish_release(work / "store", manifest);
  ::sync();  // written back, so that no flush of the client runs beside the timed rounds

  int failures = 0;
  {
    bench::DoubleProcess server({"--files", (work / "store" / "client").string(), "/client"});
    const bench::LauncherBox box(work / "launcher",
                                 "http://127.0.0.1:" + std::to_string(server.port()) + "/client/latest.json");
    const fs::path log = work / "run.log";
    // One untimed pass of each: the page cache holds the client and both sides find it whole.
    if (box.run("verify", game, log).wall < 0 || run_reference(game, per_call, "/dev/null").wall < 0) {
      std::fprintf(stderr, "the warm-up failed; the launcher's output is in %s\n", log.c_str());
      return 1;
    }
    std::vector<double> own_wall, own_cpu, ref_wall, ref_cpu, wall_ratio, cpu_ratio;
    for (int round = 0; round < rounds; ++round) {
      bench::Timed ours, theirs;
      const double load_before = bench::load_average();
      if (round % 2 == 0) {
        ours = box.run("verify", game, log);
        theirs = run_reference(game, per_call, "/dev/null");
      } else {
        theirs = run_reference(game, per_call, "/dev/null");
        ours = box.run("verify", game, log);
      }
      if (ours.wall < 0 || theirs.wall < 0) {
        std::fprintf(stderr, "round %d failed; the launcher's output is in %s\n", round + 1, log.c_str());
        ++failures;
        continue;
      }
      own_wall.push_back(ours.wall);
      own_cpu.push_back(ours.cpu);
      ref_wall.push_back(theirs.wall);
      ref_cpu.push_back(theirs.cpu);
      wall_ratio.push_back(theirs.wall / ours.wall);
      cpu_ratio.push_back(theirs.cpu / ours.cpu);
      std::printf(
          "round %d: verify %.3f s (%.0f MiB/s, CPU %.2f s, %.1f cores), xargs openssl %.3f s (%.0f MiB/s,"
          " CPU %.2f s, %.1f cores), load %.2f -> %.2f\n",
          round + 1, ours.wall, static_cast<double>(mib) / ours.wall, ours.cpu, ours.cpu / ours.wall, theirs.wall,
          static_cast<double>(mib) / theirs.wall, theirs.cpu, theirs.cpu / theirs.wall, load_before,
          bench::load_average());
      std::fflush(stdout);
    }
    if (!own_wall.empty()) {
      std::printf("verify of %llu MiB in %zu files (%s), %zu rounds:\n", static_cast<unsigned long long>(mib), count,
                  bench::layout_name(layout), own_wall.size());
      bench::print_row("verify wall", own_wall, "s", 34);
      bench::print_row("verify CPU", own_cpu, "s", 34);
      bench::print_row("xargs openssl wall", ref_wall, "s", 34);
      bench::print_row("xargs openssl CPU", ref_cpu, "s", 34);
      bench::print_row("speed verify/openssl (wall)", wall_ratio, "(goal >= 1.00)", 34);
      bench::print_row("CPU openssl/verify", cpu_ratio, "", 34);
    }
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
