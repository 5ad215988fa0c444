// Downloads a release over loopback from the HTTP double with the client update job (a fresh
// install, six blocks at a time), against six parallel `curl | zstd -dc | openssl dgst -sha256`
// pipelines fetching and checking the same blocks, in alternating rounds of the same run; then
// runs the job once more under a speed limit and prints the received rate of each 10 s window.
//   release_download_bench [MiB] [block KiB] [limit MiB/s] [limit seconds] [rounds] [folder] [pause s]
//   (defaults: 2048 MiB in blocks of 2048 KiB, 50 MiB/s for 40 s, 3 rounds, the temporary folder,
//   a pause of 5 s before each side)
// The job's figures are up to the end of its download (every block proved and written to its
// staging file); the whole job, with the swap that checks every file again, is printed beside.
// CPU time is what each side spends: this process for the job, the pipelines' processes for the
// reference; the double serving both runs in a process of its own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "client_release.hpp"
#include "client/updater_job.hpp"
#include "support/rfc3339.hpp"
#include "support/sha256.hpp"

using namespace tarnell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Release {
  release::Manifest zstd, raw;  // the same files: blocks stored compressed, or as they are
  std::uint64_t bytes = 0;
};

// Blocks of `block` bytes, `per_file` to a file; each stored under zstd/ and raw/ of `store`.
Release make_release(const fs::path& store, std::uint64_t total, std::size_t block) {
  const std::size_t count = static_cast<std::size_t>((total + block - 1) / block);
  std::vector<release::Chunk> chunks(count);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency() / 2); ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(block, total - i * block));
        const std::string bytes = bench::half_compressible_block(size, i);
        std::string frame(ZSTD_compressBound(size), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), size, 3));
        const std::string hash = sha256_hex(bytes);
        const std::string name = "chunks/" + hash.substr(0, 2) + "/" + hash;
        write_file(store / "zstd" / name, frame);
        write_file(store / "raw" / name, bytes);
        chunks[i] = {hash, size, frame.size(), release::Codec::zstd};
      }
    });
  for (auto& w : workers) w.join();

  Release r;
  r.zstd.format = 2;
  r.zstd.version = "1.0.0";
  r.zstd.gameExecutable = "data/file-0000.bin";
  r.zstd.chunks = chunks;
  constexpr std::size_t kPerFile = 32;
  for (std::size_t first = 0; first < count; first += kPerFile) {
    release::File file;
    file.path = "data/file-" + std::to_string(10000 + first / kPerFile).substr(1) + ".bin";
    Sha256 digest;
    for (std::size_t i = first; i < std::min(count, first + kPerFile); ++i) {
      file.chunks.push_back(static_cast<std::uint32_t>(i));
      file.size += chunks[i].size;
      digest.update(bench::half_compressible_block(chunks[i].size, i));
    }
    const auto d = digest.finish();
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t byte : d) {
      file.sha256 += kHex[byte >> 4];
      file.sha256 += kHex[byte & 15];
    }
    r.zstd.files.push_back(std::move(file));
    r.bytes += r.zstd.files.back().size;
  }
  r.raw = r.zstd;
  for (auto& c : r.raw.chunks) {
    c.packed = c.size;
    c.codec = release::Codec::raw;
  }
  return r;
}

struct Sample {
  double wall = 0, cpu = 0;          // to the end of the download
  double system = 0;                 // of `cpu`, the kernel's part
  double job_wall = 0, job_cpu = 0;  // the whole job
};

client::UpdatePlan plan_of(const release::Manifest& manifest, const fs::path& client) {
  client::UpdatePlan plan;
  plan.release.manifest = manifest;
  release::Pointer& pointer = plan.release.pointer;  // as the release check hands it on
  pointer.format = release::kPointerFormat;
  pointer.version = manifest.version;
  pointer.manifestSha256 = std::string(64, '0');
  pointer.manifest = "releases/" + pointer.manifestSha256 + ".json";
  pointer.created = format_rfc3339(utc_now().plus_seconds(-3600));
  pointer.expires = format_rfc3339(utc_now().plus_seconds(86'400));
  pointer.sequence = 1;
  pointer.purpose = std::string(release::kClientPurpose);
  plan.client_folder = client;
  for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
    plan.files_to_fetch.push_back(i);
    plan.write_bytes += manifest.files[i].size;
  }
  for (const auto& c : manifest.chunks) plan.download_bytes += c.packed;
  return plan;
}

// One fresh install; `on_record` sees every progress record (on the producing thread).
Sample run_job(Runtime& rt, const core::ApiClient& api, const release::Manifest& manifest, const fs::path& client,
               const std::string& source, std::uint64_t rate,
               std::function<void(const client::TransferProgress&)> on_record = {}) {
  fs::remove_all(client);
  client::UpdateChannel channel;
  channel.http = api;
  channel.sources = {source};
  channel.rate = rate;
  Sample s;
  std::once_flag download_over;
  const auto start = Clock::now();
  const double cpu_start = bench::cpu_seconds(RUSAGE_SELF);
  const double system_start = bench::system_seconds(RUSAGE_SELF);
  client::ProgressSink sink = [&](const client::TransferProgress& record) {
    if (record.phase == "apply")
      std::call_once(download_over, [&] {
        s.wall = std::chrono::duration<double>(Clock::now() - start).count();
        s.cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_start;
        s.system = bench::system_seconds(RUSAGE_SELF) - system_start;
      });
    if (on_record) on_record(record);
  };
  auto done = rt.block_on(client::run_client_update(plan_of(manifest, client), sink, channel, CancellationToken{}));
  s.job_wall = std::chrono::duration<double>(Clock::now() - start).count();
  s.job_cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_start;
  if (!done) {
    std::fprintf(stderr, "the update failed: %s\n", done.error().full_text().c_str());
    std::exit(1);
  }
  fs::remove_all(client);
  return s;
}

// curl | zstd -dc | openssl dgst -sha256 for one block, started without a shell; true when the
// digest printed is the block's.
bool pipeline(const std::string& url, const std::string& hash) {
  int a[2], b[2], c[2];
  if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0 || pipe2(c, O_CLOEXEC) != 0) return false;
  const pid_t p1 = bench::spawn_stage({"curl", "-sS", "--fail", url}, -1, a[1]);
  const pid_t p2 = bench::spawn_stage({"zstd", "-dc"}, a[0], b[1]);
  const pid_t p3 = bench::spawn_stage({"openssl", "dgst", "-sha256"}, b[0], c[1]);
  for (int fd : {a[0], a[1], b[0], b[1], c[1]}) close(fd);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = read(c[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  close(c[0]);
  bool ok = p1 > 0 && p2 > 0 && p3 > 0;
  for (pid_t p : {p1, p2, p3}) {
    int status = 0;
    if (p > 0 && (waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) ok = false;
  }
  return ok && printed.find("= " + hash) != std::string::npos;
}

Sample run_pipelines(const release::Manifest& manifest, const std::string& base) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const double cpu_start = bench::cpu_seconds(RUSAGE_CHILDREN);
  const double system_start = bench::system_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 6; ++lane)
    lanes.emplace_back([&] {
      for (std::size_t i; (i = next++) < manifest.chunks.size();) {
        const std::string hash = manifest.chunks[i].hash.str();
        if (!pipeline(base + "chunks/" + hash.substr(0, 2) + "/" + hash, hash)) failed = true;
      }
    });
  for (auto& l : lanes) l.join();
  Sample s;
  s.wall = s.job_wall = std::chrono::duration<double>(Clock::now() - start).count();
  s.cpu = s.job_cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
  s.system = bench::system_seconds(RUSAGE_CHILDREN) - system_start;
  if (failed) {
    std::fprintf(stderr, "a pipeline failed\n");
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::size_t block = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048) * 1024;
  const std::uint64_t limit_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
  const double limit_seconds = argc > 4 ? std::atof(argv[4]) : 40;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
  const fs::path folder = argc > 6 ? fs::path(argv[6]) : fs::temp_directory_path();
  const int settle = argc > 7 ? std::atoi(argv[7]) : 5;
  if (block == 0 || block > 4'194'304) {
    std::fprintf(stderr, "a block holds 1 to 4096 KiB\n");
    return 2;
  }
  std::string pattern = (folder / "tarnell-release-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  std::printf("load average %.2f at the start; making %llu MiB of blocks of %zu KiB in %s\n", bench::load_average(),
              static_cast<unsigned long long>(mib), block / 1024, work.c_str());
  std::fflush(stdout);
  const Release release = make_release(work / "store", mib << 20, block);
  std::uint64_t packed = 0;
  for (const auto& c : release.zstd.chunks) packed += c.packed;
  std::printf("%zu blocks, %zu files, %.0f MiB stored with zstd\n", release.zstd.chunks.size(),
              release.zstd.files.size(), static_cast<double>(packed) / 1048576.0);

  {
    // The stored blocks under /z and /r.
    const fs::path store = work / "store";
    bench::DoubleProcess server(
        {"--threads", "6", "--files", (store / "zstd").string(), "/z", "--files", (store / "raw").string(), "/r"});
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    Runtime rt;
    auto api = core::build_http_client();
    if (!api) return 1;
    std::vector<double> job_wall, job_cpu, ref_wall, ref_cpu, whole_wall, whole_cpu, wall_ratio, cpu_ratio;
    for (int round = 0; round < rounds; ++round) {
      Sample ours, ref;
      // Each side starts after a pause, so that neither pays for what the other left behind
      // (writeback of the staging files, the kernel's clean-up after thousands of processes).
      auto job = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        ours = run_job(rt, *api, release.zstd, work / "client", base + "/z/latest.json", 0);
      };
      auto pipelines = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        ref = run_pipelines(release.zstd, base + "/z/");
      };
      if (round % 2 == 0) {
        pipelines();
        job();
      } else {
        job();
        pipelines();
      }
      job_wall.push_back(ours.wall);
      job_cpu.push_back(ours.cpu);
      whole_wall.push_back(ours.job_wall);
      whole_cpu.push_back(ours.job_cpu);
      ref_wall.push_back(ref.wall);
      ref_cpu.push_back(ref.cpu);
      wall_ratio.push_back(ours.wall / ref.wall);
      cpu_ratio.push_back(ours.cpu / ref.cpu);
      std::printf(
          "round %d: job %.2f s wall %.2f s CPU (%.2f s system; whole job %.2f s, %.2f s CPU), pipelines %.2f s"
          " wall %.2f s CPU (%.2f s system), load %.2f\n",
          round + 1, ours.wall, ours.cpu, ours.system, ours.job_wall, ours.job_cpu, ref.wall, ref.cpu, ref.system,
          bench::load_average());
      std::fflush(stdout);
    }
    std::printf("release of %llu MiB over loopback, %d alternating rounds\n", static_cast<unsigned long long>(mib),
                rounds);
    bench::print_row("job download wall", job_wall, "s", 34);
    bench::print_row("job download CPU", job_cpu, "s", 34);
    bench::print_row("whole job wall (with the swap)", whole_wall, "s", 34);
    bench::print_row("whole job CPU (with the swap)", whole_cpu, "s", 34);
    bench::print_row("6 pipelines wall", ref_wall, "s", 34);
    bench::print_row("6 pipelines CPU", ref_cpu, "s", 34);
    bench::print_row("ratio job/pipelines wall", wall_ratio, "(goal <= 1.00)", 34);
    bench::print_row("ratio job/pipelines CPU", cpu_ratio, "(goal <= 1.00)", 34);
    std::fflush(stdout);

    // The speed limit: the raw blocks (received bytes = stored bytes) for about `limit_seconds`.
    const std::uint64_t rate = limit_mib * 1'048'576;
    release::Manifest limited = release.raw;
    std::uint64_t wanted = static_cast<std::uint64_t>(static_cast<double>(rate) * limit_seconds);
    std::uint64_t kept = 0;
    std::size_t files = 0;
    while (files < limited.files.size() && kept < wanted) kept += limited.files[files++].size;
    limited.files.resize(files);
    std::mutex mutex;
    std::vector<std::pair<double, std::uint64_t>> samples;  // seconds since the first byte, bytes received
    std::optional<Clock::time_point> first;
    run_job(rt, *api, limited, work / "client", base + "/r/latest.json", rate,
            [&](const client::TransferProgress& record) {
              if (record.phase != "download") return;
              std::lock_guard lock(mutex);
              const auto now = Clock::now();
              if (!first) first = now;
              samples.emplace_back(std::chrono::duration<double>(now - *first).count(), record.networkBytes);
            });
    std::printf("speed limit %llu MiB/s, %.0f MiB received in %.1f s; 10 s windows:\n",
                static_cast<unsigned long long>(limit_mib), static_cast<double>(kept) / 1048576.0,
                samples.empty() ? 0.0 : samples.back().first);
    auto bytes_at = [&](double t) {  // received by instant t (the last record at or before it)
      std::uint64_t b = 0;
      for (const auto& [when, bytes] : samples)
        if (when <= t) b = bytes;
      return b;
    };
    double worst = 0;
    int windows = 0;
    for (double from = 0; from + 10 <= (samples.empty() ? 0 : samples.back().first); from += 10, ++windows) {
      const double r = static_cast<double>(bytes_at(from + 10) - bytes_at(from)) / 10.0;
      const double off = (r - static_cast<double>(rate)) / static_cast<double>(rate);
      worst = std::max(worst, std::abs(off));
      std::printf("  %5.0f-%5.0f s: %8.2f MiB/s (%+.2f %%)\n", from, from + 10, r / 1048576.0, off * 100);
    }
    std::printf("  %d full windows, largest deviation %.2f %% (goal <= 5 %%); load average %.2f at the end\n", windows,
                worst * 100, bench::load_average());
  }
  fs::remove_all(work);
  return 0;
}
