// Downloads a large body from a loopback double through the launcher's HTTP client and through
// the curl command line in the same run, and prints the time ratio and the peak memory.
//   net_download_bench [bytes]   (default 1 GiB)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/net.hpp"

using namespace tarnell;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double ours(Runtime& rt, const core::ApiClient& api, const std::string& url, std::uint64_t expected) {
  CancellationToken token;
  std::uint64_t received = 0;
  auto start = Clock::now();
  core::BodySink sink;
  sink.on_chunk = [&received](std::string_view chunk) -> Status {
    received += chunk.size();
    return {};
  };
  auto status = rt.block_on(
      core::stream_api_request(api, url, std::nullopt, std::nullopt, token, std::move(sink), {.time_limit = std::chrono::minutes(10)}));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status || *status != 200 || received != expected) {
    std::fprintf(stderr, "our download failed: %s (%llu bytes)\n",
                 status ? "bad status or size" : status.error().full_text().c_str(),
                 static_cast<unsigned long long>(received));
    std::exit(1);
  }
  return seconds;
}

double with_curl(const std::string& url, std::uint64_t expected) {
  std::string command = "curl -s -o /dev/null -w '%{size_download}' '" + url + "'";
  auto start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::perror("popen");
    std::exit(1);
  }
  std::array<char, 64> out{};
  std::size_t n = std::fread(out.data(), 1, out.size() - 1, pipe);
  int rc = pclose(pipe);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0 || std::strtoull(std::string(out.data(), n).c_str(), nullptr, 10) != expected) {
    std::fprintf(stderr, "curl download failed (exit %d, '%s')\n", rc, out.data());
    std::exit(1);
  }
  return seconds;
}

// The double runs as a process of its own, so that both clients meet the same outside server.
struct DoubleProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::uint16_t port = 0;

  DoubleProcess(const std::string& program, std::uint64_t bytes) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string size = std::to_string(bytes);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--generated"),
                    const_cast<char*>("/big"), size.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_fd = in[1];
    FILE* f = fdopen(out[0], "r");
    unsigned p = 0;
    if (std::fscanf(f, "port %u", &p) != 1) {
      std::fprintf(stderr, "the double did not start\n");
      std::exit(1);
    }
    port = static_cast<std::uint16_t>(p);
    std::fclose(f);
  }
  ~DoubleProcess() {
    close(stdin_fd);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  DoubleProcess server(TARNELL_BINARY_DIR "/tests/http_double", bytes);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/big";

  Runtime rt(4);
  auto api = core::build_http_client();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().full_text().c_str());
    return 1;
  }
  const long rss_before = peak_rss_kib();
  double best_ours = 1e9, best_curl = 1e9;
  for (int round = 0; round < 5; ++round) {
    best_curl = std::min(best_curl, with_curl(url, bytes));
    best_ours = std::min(best_ours, ours(rt, *api, url, bytes));
  }
  const long rss_after = peak_rss_kib();
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("download of %.0f MiB over loopback, best of 5\n", mib);
  std::printf("  launcher client: %.3f s (%.0f MiB/s)\n", best_ours, mib / best_ours);
  std::printf("  curl command:    %.3f s (%.0f MiB/s)\n", best_curl, mib / best_curl);
  std::printf("  ratio launcher/curl: %.3f (goal <= 1.10)\n", best_ours / best_curl);
  std::printf("  peak memory of the launcher client's process: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
  return 0;
}
