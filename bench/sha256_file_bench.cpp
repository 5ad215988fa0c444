// Hashing a large file: sha256_file_hex against `openssl dgst -sha256` on the same file, run in
// turns so that both see the same page cache and machine load. Prints each round and the ratio
// of the medians (above 1 means sha256_file_hex is faster).
//
//   sha256_file_bench [size in MiB, default 1024] [folder for the file, default $TMPDIR or /tmp]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnell::bench::median;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs openssl on the file and returns its digest (the first word of its output).
std::string openssl_digest(const std::filesystem::path& file) {
  std::string command = "openssl dgst -sha256 -r " + shell_quote(file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path folder = argc > 2 ? argv[2] : (tmpdir && *tmpdir ? tmpdir : "/tmp");
  std::filesystem::path file = folder / ("tarnell-sha256-bench-" + std::to_string(::getpid()) + ".bin");

  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20261221);
    std::vector<std::uint64_t> block((8u << 20) / sizeof(std::uint64_t));
    for (std::uint64_t written = 0; written < mib; written += 8) {
      for (auto& word : block) word = random();
      std::size_t bytes = std::min<std::uint64_t>(8, mib - written) << 20;
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }

  // One untimed run of each fills the page cache and checks that both agree.
  auto ours = tarnell::core::sha256_file_hex(file);
  std::string theirs = openssl_digest(file);
  if (!ours || *ours != theirs) {
    std::fprintf(stderr, "digests differ: %s / %s\n", ours ? ours->c_str() : ours.error().message.c_str(),
                 theirs.c_str());
    std::filesystem::remove(file);
    return 1;
  }

  const int rounds = 5;
  std::vector<double> own_times, openssl_times;
  std::printf("file: %s, %llu MiB\n", file.c_str(), static_cast<unsigned long long>(mib));
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto digest = tarnell::core::sha256_file_hex(file);
    double own = seconds_since(start);
    start = Clock::now();
    std::string other = openssl_digest(file);
    double openssl = seconds_since(start);
    if (!digest || *digest != other) {
      std::fprintf(stderr, "digests differ in round %d\n", round + 1);
      std::filesystem::remove(file);
      return 1;
    }
    own_times.push_back(own);
    openssl_times.push_back(openssl);
    std::printf("round %d: sha256_file_hex %.3f s (%.0f MiB/s), openssl dgst %.3f s (%.0f MiB/s)\n", round + 1, own,
                static_cast<double>(mib) / own, openssl, static_cast<double>(mib) / openssl);
  }
  std::filesystem::remove(file);
  double ratio = median(openssl_times) / median(own_times);
  std::printf("median: sha256_file_hex %.3f s, openssl dgst %.3f s\n", median(own_times), median(openssl_times));
  std::printf("ratio (openssl time / sha256_file_hex time): %.2f (goal: at least 1.00)\n", ratio);
  return 0;
}
