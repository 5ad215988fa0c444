// Throughput of the content-defined chunker over a 1 GiB file, next to `openssl dgst -sha256`
// of the same file and `casync make` with blocks of 256K:1M:4M, the three alternating in one run
// so that they see the same machine state. The file stays in the page cache: every run reads it
// from memory, so the figures compare hashing and cutting, not the disk.
//
//   chunker_bench [file] [rounds]
// Without a file (or with ""), a 1 GiB pseudo-random file is made in the temporary folder and removed after.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/chunker.hpp"
#include "support/random.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tarnell::client::ChunkSource;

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

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }  // paths made here only

double run_command(const std::string& command) {
  const auto start = Clock::now();
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? seconds : -1;
}

double run_chunker(const fs::path& path, std::uint64_t size, std::size_t& blocks) {
  FileSource file(path);
  if (!file.ok()) return -1;
  blocks = 0;
  const auto start = Clock::now();
  auto status = tarnell::client::verify_file_chunks(file, size, std::nullopt, [&](const auto&) -> tarnell::Status {
    ++blocks;
    return {};
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status) {
    std::fprintf(stderr, "chunker: %s\n", status.error().full_text().c_str());
    return -1;
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = fs::temp_directory_path() / ("chunker-bench-" + tarnell::random_hex_token());
  fs::create_directories(work);
  const bool given = argc > 1 && argv[1][0] != 0;
  fs::path path = given ? fs::path(argv[1]) : work / "input.bin";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!given) {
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
  const std::uint64_t size = fs::file_size(path);
  const double mib = static_cast<double>(size) / (1 << 20);
  const bool have_casync = std::system("command -v casync >/dev/null 2>&1") == 0;

  std::vector<double> chunker, openssl, casync;
  std::size_t blocks = 0;
  run_command("cat " + quoted(path));  // into the page cache
  for (int r = 0; r < rounds; ++r) {
    chunker.push_back(run_chunker(path, size, blocks));
    openssl.push_back(run_command("openssl dgst -sha256 " + quoted(path)));
    if (have_casync) {
      fs::remove_all(work / "store");
      fs::remove(work / "index.caibx");
      casync.push_back(run_command("casync make --chunk-size=256K:1M:4M --store=" + quoted(work / "store") + " " +
                                   quoted(work / "index.caibx") + " " + quoted(path)));
    }
    std::printf("round %d: chunker %.3f s, openssl %.3f s, casync %s\n", r + 1, chunker.back(), openssl.back(),
                have_casync ? (std::to_string(casync.back()) + " s").c_str() : "absent");
  }
  const double c = median(chunker), o = median(openssl), k = median(casync);
  std::printf("file %.0f MiB, %zu blocks (mean %.2f MiB)\n", mib, blocks, blocks ? mib / blocks : 0);
  std::printf("chunker (content-defined): %8.1f MiB/s\n", mib / c);
  std::printf("openssl dgst -sha256:      %8.1f MiB/s   chunker/openssl = %.2f (goal >= 0.80)\n", mib / o, o / c);
  if (have_casync && k > 0)
    std::printf("casync make 256K:1M:4M:    %8.1f MiB/s   chunker/casync  = %.2f (goal >= 5)\n", mib / k, k / c);
  else
    std::printf("casync: not installed or failed\n");
  fs::remove_all(work);
  return 0;
}
