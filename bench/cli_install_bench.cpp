// `Tarnell.Launcher update` (the real program: a first install of a signed release, durable when
// it ends) from the HTTP double on loopback, against six parallel
// `curl | zstd -dc | tee <file> | openssl dgst -sha256` pipelines over the same blocks followed
// by a `sync` of what they wrote, in alternating rounds; wall and CPU time of each side, the
// load average, and the launcher's phases as its progress lines show them.
//
//   cli_install_bench [--lognormal] [MiB, default 2048] [files, default 600] [rounds, default 3]
//                     [folder] [pause s, default 5]
// `--lognormal` spreads the file sizes as a real client's (median about 1 MiB, a few of tens
// of MiB) instead of evenly about the mean.
// The release is made of blocks of 4 MiB (zstd, stored in a little over half their size); each
// side starts after a pause and a `sync`, so that neither pays for the other's writeback.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "cli_release_bench.hpp"
#include "client_release.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

using namespace tarnell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The files of a benchmark client (bench/client_release.hpp), cut into blocks of 4 MiB stored
// with zstd below `store`/client/chunks.
release::Manifest make_release(const fs::path& store, std::uint64_t total, std::size_t count,
                               bench::SizeLayout layout) {
  release::Manifest m = bench::empty_release();
  // The fixed seed gives each run the same sequence of random numbers, so runs with the same
  // arguments start from the same state.
  std::mt19937_64 random(20261227);
  const auto sizes = bench::file_sizes(layout, total, count, random);
  struct Piece {
    std::size_t file;
    std::size_t size;
  };
  // One entry per block, in file order; its index also serves as the chunk index and as the seed
  // of its contents. With 4 MiB blocks a file of 10 MiB gives pieces of 4, 4 and 2 MiB, and an
  // empty file gives none.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < count; ++i)
    for (std::uint64_t at = 0; at < sizes[i]; at += bench::kClientBlockBytes)
      pieces.push_back({i, static_cast<std::size_t>(std::min(bench::kClientBlockBytes, sizes[i] - at))});
  // Sized before the workers start: each of them then writes only the elements whose index it
  // drew, so no lock is needed and the vector never reallocates under them.
  m.chunks.resize(pieces.size());
  std::atomic<std::size_t> next_piece{0};
  std::vector<std::thread> workers;
  // Half the processors, but at least two: 8 give four workers, and a count of 0 (unknown) still
  // gives two.
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency() / 2); ++t)
    workers.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker; a worker stops at the first
      // index past the end.
      for (std::size_t i; (i = next_piece++) < pieces.size();) {
        const std::string bytes = bench::half_compressible_block(pieces[i].size, i);
        // Room for the worst case first, then cut to the length that the compressor returns, which
        // becomes the chunk's packed size.
        std::string frame(ZSTD_compressBound(bytes.size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3));
        // The hash is of the uncompressed bytes, and names the stored file below a folder of its
        // first two digits. The pipelines build their addresses the same way and compare the
        // digest after decompression.
        const std::string hash = sha256_hex(bytes);
        bench::write_whole_file(store / "client" / "chunks" / hash.substr(0, 2) / hash, frame);
        m.chunks[i] = {hash, bytes.size(), frame.size(), release::Codec::zstd};
      }
    });
  for (auto& w : workers) w.join();
  // Runs on across the files rather than restarting: pieces lie in file order, so each file takes
  // up where the one before it stopped.
  std::size_t piece = 0;
  for (std::size_t i = 0; i < count; ++i) {
    release::File file;
    file.path = bench::client_file_path(i);
    file.size = sizes[i];
    Sha256 whole;
    for (; piece < pieces.size() && pieces[piece].file == i; ++piece) {
      file.chunks.push_back(static_cast<std::uint32_t>(piece));
      // The block is generated again from the same size and index instead of being kept from the
      // workers, which saves holding the whole release in memory. The file's digest is right only
      // as long as the generator repeats itself.
      whole.update(bench::half_compressible_block(pieces[piece].size, piece));
    }
    const auto digest = whole.finish();
    file.sha256 = to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
    m.files.push_back(std::move(file));
  }
  return m;
}

// Result of one launcher run. A negative `timed.wall` marks a failure, and the caller must check
// it before using the other figures.
struct Install {
  bench::Timed timed;
  std::map<std::string, double> phase_start;  // seconds from the start to each phase's first line
};

// The launcher's `update`, its progress lines read as they come to note when each phase begins.
Install run_install(const fs::path& program_folder, const fs::path& game) {
  const fs::path program = program_folder / "app" / "Tarnell.Launcher";
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("HOME=" + (program_folder / "home").string());
  env_text.push_back("TARNELL_NATIVE_DATA=" + (program_folder / "data").string());
  std::vector<char*> env_ptrs;
  for (auto& e : env_text) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = {program.string(), "update", "--game-dir", game.string()};
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  int err[2];
  // Close-on-exec keeps the launcher from inheriting the pipe's own descriptors; it gets only the
  // copy made as its standard error.
  if (pipe2(err, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  Install out;
  // Taken before the spawn, so that the program's start-up counts as part of the install.
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the stream.
  close(err[1]);
  if (spawned != 0) return out;
  std::string pending, last_error;
  char buffer[65536];
  // Reads to the end before waiting for the process; waiting first could leave the launcher
  // blocked on a full pipe. Lines that arrive in one read share one time.
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    pending.append(buffer, static_cast<std::size_t>(n));
    // A read may end in the middle of a line: complete lines are taken off the front, and the rest
    // stays in `pending` until its newline comes.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      // Parsing without exceptions turns plain text into a discarded value, which is no object;
      // such a line is kept as the last error instead. For phases, `emplace` ignores repeats, so
      // the first time stands.
      auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      if (line.is_object() && line.contains("phase") && line["phase"].is_string())
        out.phase_start.emplace(line["phase"].get<std::string>(), at);
      else
        last_error = pending.substr(0, end);
    }
  }
  close(err[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child and the descendants it waited for, so the double and
  // earlier rounds do not enter the figure.
  if (::wait4(pid, &status, 0, &usage) != pid) return out;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  out.timed.cpu = bench::seconds_of(usage.ru_utime) + bench::seconds_of(usage.ru_stime);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    out.timed.wall = wall;
  else
    std::fprintf(stderr, "the install failed: %s\n", last_error.c_str());
  // A closing mark, so that the last phase also has a following time to be measured against.
  out.phase_start.emplace("end", wall);
  return out;
}

// curl | zstd -dc | tee <file> | openssl dgst -sha256 for one block, started without a shell;
// true when the digest printed is the block's.
bool pipeline(const std::string& url, const std::string& hash, const fs::path& file) {
  // The pipes in order: curl to zstd, zstd to tee, tee to openssl, openssl to this process. Six
  // lanes spawn at once, so close-on-exec matters: a write end leaked into another lane's child
  // would hold back the end of input here.
  int a[2], b[2], c[2], d[2];
  if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0 || pipe2(c, O_CLOEXEC) != 0 || pipe2(d, O_CLOEXEC) != 0)
    return false;
  const pid_t p1 = bench::spawn_stage({"curl", "-sS", "--fail", url}, -1, a[1]);
  const pid_t p2 = bench::spawn_stage({"zstd", "-dc"}, a[0], b[1]);
  const pid_t p3 = bench::spawn_stage({"tee", file.string()}, b[0], c[1]);
  const pid_t p4 = bench::spawn_stage({"openssl", "dgst", "-sha256"}, c[0], d[1]);
  // Only d[0] stays open. Once the parent's copies are gone, each stage sees its input end when
  // the stage before it exits, even if that one never started.
  for (int fd : {a[0], a[1], b[0], b[1], c[0], c[1], d[1]}) close(fd);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = read(d[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  close(d[0]);
  bool ok = p1 > 0 && p2 > 0 && p3 > 0 && p4 > 0;
  // Every stage that started is waited for, even after a failure: this leaves no zombies, and
  // RUSAGE_CHILDREN counts a child's time only once it has been waited for.
  for (pid_t p : {p1, p2, p3, p4}) {
    int status = 0;
    if (p > 0 && (waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) ok = false;
  }
  return ok && printed.find("= " + hash) != std::string::npos;
}

// Six threads draw block indices from a shared counter, each running one pipeline at a time. A
// failed block does not stop the others, but leaves the wall time negative for the whole run.
bench::Timed run_pipelines(const release::Manifest& manifest, const std::string& base, const fs::path& out) {
  fs::create_directories(out);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // A difference of two readings, since the counter also holds earlier rounds. The double is a
  // child too, but is not waited for until it is destroyed, so its time stays out.
  const double cpu_start = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 6; ++lane)
    lanes.emplace_back([&] {
      for (std::size_t i; (i = next++) < manifest.chunks.size();) {
        const std::string hash = manifest.chunks[i].hash.str();
        if (!pipeline(base + "chunks/" + hash.substr(0, 2) + "/" + hash, hash, out / hash)) failed = true;
      }
    });
  for (auto& l : lanes) l.join();
  // Inside the timed span, because the update it is compared with also ends with its files
  // durable.
  const bool synced = std::system("sync") == 0;
  bench::Timed t;
  t.cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_start;
  if (!failed && synced) t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the positional arguments are read, since these count from argv[1].
  const bench::SizeLayout layout = bench::take_layout_option(argc, argv);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 600;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty folder argument counts as absent, so a pause can be given while keeping the default
  // folder.
  const fs::path base =
      argc > 4 && argv[4][0] != '\0' ? fs::path(argv[4]) : fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp");
  const int settle = argc > 5 ? std::atoi(argv[5]) : 5;
  // Text that is no number converts to 0 and ends here as well.
  if (mib == 0 || count == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: cli_install_bench [--lognormal] [MiB] [files] [rounds] [folder] [pause s]\n");
    return 2;
  }
  const fs::path work = base / ("tarnell-cli-install-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::printf("release: %llu MiB in %zu files, blocks of 4 MiB (zstd), in %s; load %.2f\n",
              static_cast<unsigned long long>(mib), count, work.c_str(), bench::load_average());
  std::fflush(stdout);
  const release::Manifest manifest = make_release(work / "store", mib << 20, count, layout);
  std::vector<std::uint64_t> sizes;
  for (const auto& file : manifest.files) sizes.push_back(file.size);
  std::printf("%s: %s\n", bench::layout_name(layout), bench::describe_sizes(sizes).c_str());
  bench::publish_release(work / "store", manifest);
  std::uint64_t packed = 0;
  for (const auto& c : manifest.chunks) packed += c.packed;
  std::printf("%zu blocks, %.0f MiB stored\n", manifest.chunks.size(), static_cast<double>(packed) / 1048576.0);

  int failures = 0;
  {
    // The inner block ends the double before the work folder it serves from is removed. Its six
    // threads match the six pipelines.
    bench::DoubleProcess server({"--threads", "6", "--files", (work / "store" / "client").string(), "/client"});
    const std::string source = "http://127.0.0.1:" + std::to_string(server.port()) + "/client/";
    const bench::LauncherBox box(work / "launcher", source + "latest.json");
    const fs::path game = work / "Client", copies = work / "pipelines";
    // Removing both outputs makes each run start from nothing; the sync and the pause then let the
    // deletions and the other side's writes reach the disk outside the timed span.
    auto settle_down = [&] {
      fs::remove_all(game);
      fs::remove_all(copies);
      ::sync();
      std::this_thread::sleep_for(std::chrono::seconds(settle));
    };
    std::vector<double> own_wall, own_cpu, ref_wall, ref_cpu, wall_ratio, cpu_ratio;
    std::map<std::string, std::vector<double>> phases;
    for (int round = 0; round < rounds; ++round) {
      Install ours;
      bench::Timed theirs;
      auto launcher_side = [&] {
        settle_down();
        ours = run_install(work / "launcher", game);
      };
      auto pipelines_side = [&] {
        settle_down();
        theirs = run_pipelines(manifest, source, copies);
      };
      const double load_before = bench::load_average();
      // The order swaps each round, so that neither side always gains or loses by going first.
      if (round % 2 == 0) {
        pipelines_side();
        launcher_side();
      } else {
        launcher_side();
        pipelines_side();
      }
      // A failed round enters none of the lists, which keeps them paired round by round, but it
      // makes the exit status 1.
      if (ours.timed.wall < 0 || theirs.wall < 0) {
        std::fprintf(stderr, "round %d failed\n", round + 1);
        ++failures;
        continue;
      }
      own_wall.push_back(ours.timed.wall);
      own_cpu.push_back(ours.timed.cpu);
      ref_wall.push_back(theirs.wall);
      ref_cpu.push_back(theirs.cpu);
      // Reference over own time, so above 1 the update is faster: 12 s against 10 s gives 1.20.
      wall_ratio.push_back(theirs.wall / ours.timed.wall);
      cpu_ratio.push_back(theirs.cpu / ours.timed.cpu);
      std::string line;
      std::vector<std::pair<double, std::string>> order;
      for (const auto& [phase, at] : ours.phase_start) order.emplace_back(at, phase);
      // The map is ordered by name, so the phases are sorted by start time here. Each lasts until
      // the next begins: starts at 0.2 and 6.2 with the end at 7.0 give 6.0 and 0.8 s. The time
      // before the first phase belongs to none.
      std::sort(order.begin(), order.end());
      for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        const double span = order[i + 1].first - order[i].first;
        phases[order[i].second].push_back(span);
        char text[64];
        std::snprintf(text, sizeof text, " %s %.2f", order[i].second.c_str(), span);
        line += text;
      }
      std::printf(
          "round %d: update %.2f s (CPU %.2f s; phases:%s), pipelines + sync %.2f s (CPU %.2f s), load %.2f -> %.2f\n",
          round + 1, ours.timed.wall, ours.timed.cpu, line.c_str(), theirs.wall, theirs.cpu, load_before,
          bench::load_average());
      std::fflush(stdout);
    }
    // print_row needs at least one value, so nothing is printed when every round failed.
    if (!own_wall.empty()) {
      std::printf("first install of %llu MiB in %zu files (%s), %zu rounds:\n", static_cast<unsigned long long>(mib),
                  count, bench::layout_name(layout), own_wall.size());
      bench::print_row("update wall", own_wall, "s", 34);
      bench::print_row("update CPU", own_cpu, "s", 34);
      for (const auto& [phase, spans] : phases) bench::print_row(("  phase " + phase).c_str(), spans, "s", 34);
      bench::print_row("6 pipelines + sync wall", ref_wall, "s", 34);
      bench::print_row("6 pipelines + sync CPU", ref_cpu, "s", 34);
      bench::print_row("speed update/pipelines (wall)", wall_ratio, "(goal >= 1.00)", 34);
      bench::print_row("CPU pipelines/update", cpu_ratio, "", 34);
    }
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
