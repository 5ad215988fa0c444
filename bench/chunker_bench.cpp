// Throughput of the content-defined chunker over a 1 GiB file, next to `openssl dgst -sha256`
// of the same file and `casync make` with blocks of 256K:1M:4M. The three alternate within each
// round (chunker, openssl, casync, chunker, openssl, ...) so that each ratio compares runs that saw
// the same machine state. The file stays in the page cache: every run reads it from memory, so
// the figures compare hashing and cutting, not the disk. Wall and CPU time are both reported
// (the chunker's CPU time includes its helper thread), with the load average before and after:
// on a loaded machine the wall-time ratio of a two-thread program suffers first.
//
//   chunker_bench [file] [rounds] [helper|caller]
// Without a file (or with ""), a 1 GiB pseudo-random file is made in the temporary folder and
// removed after. Three rounds unless given. `caller` hashes on the calling thread only.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "client/chunker_pipeline.hpp"
#include "support/random.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tarnell::bench::median;
using tarnell::client::ChunkSource;
using tarnell::client::detail::HashThread;

class FileSource : public ChunkSource {
 public:
  explicit FileSource(const fs::path& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~FileSource() override {
    if (f_) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  tarnell::Status seek(std::uint64_t offset) override {
    if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) return tarnell::fail_os(errno);
    return {};
  }
  tarnell::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::fread(out.data(), 1, out.size(), f_);
    if (n == 0 && std::ferror(f_)) return tarnell::fail_os(errno);
    return n;
  }

 private:
  std::FILE* f_;
};

struct Timing {
  double wall = -1;  // seconds; negative when the run failed
  double cpu = 0;    // user + system seconds
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }  // paths made here only

Timing run_command(const std::string& command) {
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  Timing t;
  t.wall = rc == 0 ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  return t;
}

Timing run_chunker(const fs::path& path, std::uint64_t size, HashThread threads, std::size_t& blocks) {
  FileSource file(path);
  if (!file.ok()) return {};
  blocks = 0;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto status = tarnell::client::detail::verify_file_chunks(
      file, size, std::nullopt,
      [&](const auto&) -> tarnell::Status {
        ++blocks;
        return {};
      },
      threads);
  Timing t;
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  if (!status) {
    std::fprintf(stderr, "chunker: %s\n", status.error().full_text().c_str());
    t.wall = -1;
  }
  return t;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void make_input(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 1024 && f; ++i) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    std::fwrite(block.data(), 1, block.size(), f);
  }
  if (f) std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::temp_directory_path() / ("chunker-bench-" + tarnell::random_hex_token());
  fs::create_directories(work);
  const bool given = argc > 1 && argv[1][0] != 0;
  const fs::path path = given ? fs::path(argv[1]) : work / "input.bin";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const HashThread threads =
      argc > 3 && std::strcmp(argv[3], "caller") == 0 ? HashThread::caller : HashThread::helper_for_large_files;
  if (!given) make_input(path);
  const std::uint64_t size = fs::file_size(path);
  const double mib = static_cast<double>(size) / (1 << 20);
  const bool have_casync = std::system("command -v casync >/dev/null 2>&1") == 0;
  std::printf("load average before: %s (%u processors)\n", load_average().c_str(),
              std::max(1u, std::thread::hardware_concurrency()));

  std::vector<double> wall_ratio, cpu_ratio, casync_ratio, ours_wall, ours_cpu, openssl_wall, openssl_cpu;
  std::size_t blocks = 0;
  run_command("cat " + quoted(path));  // into the page cache
  for (int r = 0; r < rounds; ++r) {
    const Timing ours = run_chunker(path, size, threads, blocks);
    const Timing openssl = run_command("openssl dgst -sha256 " + quoted(path));
    Timing casync;
    if (have_casync) {
      fs::remove_all(work / "store");
      fs::remove(work / "index.caibx");
      casync = run_command("casync make --chunk-size=256K:1M:4M --store=" + quoted(work / "store") + " " +
                           quoted(work / "index.caibx") + " " + quoted(path));
    }
    if (ours.wall <= 0 || openssl.wall <= 0) {
      std::fprintf(stderr, "round %d failed\n", r + 1);
      fs::remove_all(work);
      return 1;
    }
    ours_wall.push_back(ours.wall);
    ours_cpu.push_back(ours.cpu);
    openssl_wall.push_back(openssl.wall);
    openssl_cpu.push_back(openssl.cpu);
    wall_ratio.push_back(openssl.wall / ours.wall);
    cpu_ratio.push_back(openssl.cpu / ours.cpu);
    if (casync.wall > 0) casync_ratio.push_back(casync.wall / ours.wall);
    std::printf("round %d: chunker %.3f s (CPU %.3f s), openssl %.3f s (CPU %.3f s), ratio %.2f; casync %s\n", r + 1,
                ours.wall, ours.cpu, openssl.wall, openssl.cpu, wall_ratio.back(),
                casync.wall > 0 ? (std::to_string(casync.wall) + " s").c_str() : "absent or failed");
  }
  std::printf("load average after:  %s\n", load_average().c_str());
  std::printf("file %.0f MiB, %zu blocks (mean %.2f MiB), hashing on %s\n", mib, blocks, blocks ? mib / blocks : 0,
              threads == HashThread::caller ? "the calling thread" : "a helper thread");
  std::printf("chunker (content-defined): %8.1f MiB/s wall, %8.1f MiB/s of CPU   (medians)\n", mib / median(ours_wall),
              mib / median(ours_cpu));
  std::printf("openssl dgst -sha256:      %8.1f MiB/s wall, %8.1f MiB/s of CPU\n", mib / median(openssl_wall),
              mib / median(openssl_cpu));
  std::printf("chunker/openssl over %d alternating rounds: wall %.2f (median; goal >= 0.80), CPU %.2f\n", rounds,
              median(wall_ratio), median(cpu_ratio));
  if (!casync_ratio.empty())
    std::printf("chunker/casync wall: %.2f (median; goal >= 5)\n", median(casync_ratio));
  else
    std::printf("casync: not installed or failed\n");
  fs::remove_all(work);
  return 0;
}
