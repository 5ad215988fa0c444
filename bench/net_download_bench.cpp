// Downloads a large body from a loopback double through the launcher's HTTP client and through
// the curl command line, in alternating rounds of the same run, and prints wall and CPU time of
// each, their ratios and the peak memory.
//   net_download_bench [bytes] [rounds]   (default 4 GiB, 5 rounds)
// CPU time is what the downloading side spends (all threads of this process for the launcher's
// client, the curl process for curl); the double serving both runs in a process of its own.
// Wall time on a busy machine follows the load; the CPU ratio stays readable.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/net.hpp"

using namespace tarnell;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::print_row;
using bench::seconds_of;

namespace {

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

double cpu_of(const rusage& u) { return seconds_of(u.ru_utime) + seconds_of(u.ru_stime); }

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Sample ours(Runtime& rt, const core::ApiClient& api, const std::string& url, std::uint64_t expected) {
  CancellationToken token;
  std::uint64_t received = 0;
  core::BodySink sink;
  sink.on_chunk = [&received](std::string_view chunk) -> Status {
    received += chunk.size();
    return {};
  };
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  auto status = rt.block_on(core::stream_api_request(api, url, std::nullopt, std::nullopt, token, std::move(sink),
                                                     {.time_limit = std::chrono::minutes(30)}));
  Sample s;
  s.wall = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  s.cpu = cpu_of(after) - cpu_of(before);
  if (!status || *status != 200 || received != expected) {
    std::fprintf(stderr, "our download failed: %s (%llu bytes)\n",
                 status ? "bad status or size" : status.error().full_text().c_str(),
                 static_cast<unsigned long long>(received));
    std::exit(1);
  }
  return s;
}

// The curl command, started without a shell; its CPU time comes from wait4.
Sample with_curl(const std::string& url, std::uint64_t expected) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawnp curl");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string printed;
  std::array<char, 64> buf{};
  for (ssize_t n; (n = read(out[0], buf.data(), buf.size())) > 0;)
    printed.append(buf.data(), static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Sample s;
  s.wall = std::chrono::duration<double>(Clock::now() - start).count();
  s.cpu = cpu_of(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::strtoull(printed.c_str(), nullptr, 10) != expected) {
    std::fprintf(stderr, "curl download failed (status %d, '%s')\n", status, printed.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (4ull << 30);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench::DoubleProcess server({"--generated", "/big", std::to_string(bytes)});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big";

  Runtime rt(4);
  auto api = core::build_http_client();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().full_text().c_str());
    return 1;
  }
  const long rss_before = peak_rss_kib();
  std::vector<double> our_wall, our_cpu, curl_wall, curl_cpu, wall_ratio, cpu_ratio;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, so that a drift of the machine's load hits both alike.
    Sample c, o;
    if (round % 2 == 0) {
      c = with_curl(url, bytes);
      o = ours(rt, *api, url, bytes);
    } else {
      o = ours(rt, *api, url, bytes);
      c = with_curl(url, bytes);
    }
    our_wall.push_back(o.wall);
    our_cpu.push_back(o.cpu);
    curl_wall.push_back(c.wall);
    curl_cpu.push_back(c.cpu);
    wall_ratio.push_back(o.wall / c.wall);
    cpu_ratio.push_back(o.cpu / c.cpu);
    std::printf("round %d: launcher %.3f s wall %.3f s CPU, curl %.3f s wall %.3f s CPU\n", round + 1, o.wall, o.cpu,
                c.wall, c.cpu);
  }
  const long rss_after = peak_rss_kib();
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("download of %.0f MiB over loopback, %d alternating rounds\n", mib, rounds);
  print_row("launcher client wall", our_wall, "s");
  print_row("launcher client CPU", our_cpu, "s");
  print_row("curl command wall", curl_wall, "s");
  print_row("curl command CPU", curl_cpu, "s");
  print_row("ratio launcher/curl wall", wall_ratio, "(goal <= 1.00)");
  print_row("ratio launcher/curl CPU", cpu_ratio, "");
  std::printf("  launcher client at its median: %.0f MiB/s\n", mib / median(our_wall));
  std::printf("  peak memory of the launcher client's process: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
  return 0;
}
