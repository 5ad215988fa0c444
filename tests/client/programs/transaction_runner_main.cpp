// The last part of a client update in a process of its own, for the crash tests: it stages a
// new release in a client folder and swaps it in (or recovers), and can end itself with SIGKILL
// just before its Nth change to the disk.
//
//   transaction_runner apply <client folder> <plan file>
//   transaction_runner recover <client folder>
//
// apply does what the update job does from the lock on, without the network: exclusive lock,
// recovery of an older journal, the download journal, a staging file for every written file,
// every block written to its places, begin, apply (and commit), clearing the download journal.
// recover discards an unfinished update: recovery, then the download journal with its staging
// files. The plan file has one line per item: "version <text>", "language <number>|none",
// "write <size> <sha256> <block sizes, comma-separated, or -> <content file> <path>" and
// "delete <path>".
//
// Environment: TARNELL_STOP_AT_STEP=N raises SIGKILL just before change N (from 1). A change is
// each call of the file layer that alters the disk or flushes it: a write, positioned write,
// size change, allocation, folder creation, rename, removal, flush, or an open that creates.
// The program prints "steps <count>" on its standard output when it ends on its own, and
// exits 0, or 1 with the error on its standard error.

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/updater_files.hpp"
#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "client/updater_transaction.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace {

long g_steps = 0;
long g_stop_at = -1;

void step() {
  if (++g_steps == g_stop_at) ::kill(::getpid(), SIGKILL);
}

}  // namespace

// The file layer's calls reach these through the linker's --wrap; each counts as one step.
extern "C" {
ssize_t __real_write(int, const void*, size_t);
ssize_t __wrap_write(int fd, const void* data, size_t size) {
  step();
  return __real_write(fd, data, size);
}
ssize_t __real_pwrite(int, const void*, size_t, off_t);
ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset) {
  step();
  return __real_pwrite(fd, data, size, offset);
}
int __real_ftruncate(int, off_t);
int __wrap_ftruncate(int fd, off_t size) {
  step();
  return __real_ftruncate(fd, size);
}
int __real_fallocate(int, int, off_t, off_t);
int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  step();
  return __real_fallocate(fd, mode, offset, length);
}
int __real_fsync(int);
int __wrap_fsync(int fd) {
  step();
  return __real_fsync(fd);
}
int __real_mkdirat(int, const char*, mode_t);
int __wrap_mkdirat(int dir, const char* name, mode_t mode) {
  step();
  return __real_mkdirat(dir, name, mode);
}
int __real_mkdir(const char*, mode_t);
int __wrap_mkdir(const char* name, mode_t mode) {
  step();
  return __real_mkdir(name, mode);
}
int __real_renameat2(int, const char*, int, const char*, unsigned);
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  step();
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}
int __real_unlinkat(int, const char*, int);
int __wrap_unlinkat(int dir, const char* name, int flags) {
  step();
  return __real_unlinkat(dir, name, flags);
}
long __real_syscall(long, ...);
long __wrap_syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (long& value : a) value = va_arg(args, long);
  va_end(args);
  if (number == SYS_openat2) {
    const auto* how = reinterpret_cast<const struct open_how*>(a[2]);
    if (how != nullptr && (how->flags & O_CREAT) != 0) step();
  }
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
}

namespace {

using namespace tarnell;

struct Plan {
  std::string version;
  std::optional<std::uint8_t> language;
  std::vector<client::ReleaseFileFacts> files;
  std::vector<std::string> sources;  // content of each written file
  std::vector<std::string> written, deleted;
};

Result<Plan> read_plan(const std::string& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read the plan " + file);
  Plan plan;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "version") {
      words >> plan.version;
    } else if (kind == "language") {
      std::string value;
      words >> value;
      if (value != "none") plan.language = static_cast<std::uint8_t>(std::stoi(value));
    } else if (kind == "write") {
      client::ReleaseFileFacts facts;
      std::string sizes, source;
      words >> facts.size >> facts.sha256 >> sizes >> source;
      for (std::size_t at = 0; sizes != "-" && at < sizes.size();) {
        std::size_t comma = sizes.find(',', at);
        if (comma == std::string::npos) comma = sizes.size();
        facts.chunk_sizes.push_back(std::stoull(sizes.substr(at, comma - at)));
        at = comma + 1;
      }
      words.get();
      std::getline(words, facts.path);
      plan.written.push_back(facts.path);
      plan.sources.push_back(source);
      plan.files.push_back(std::move(facts));
    } else if (kind == "delete") {
      std::string path;
      words.get();
      std::getline(words, path);
      plan.deleted.push_back(path);
    } else if (!kind.empty()) {
      return fail("unknown plan line: " + line);
    }
  }
  return plan;
}

// The staging of the update job: journal, staging files at full length, then every block
// written to all its places.
Status stage(const client::UpdateLock& lock, const std::filesystem::path& root, const Plan& plan,
             const std::set<std::string>& keep) {
  TARNELL_TRY(client::clear_download_journal(root, std::nullopt, keep, lock.client(), lock.service()));
  TARNELL_TRY(client::write_service_file_atomically(lock.service(), client::kDownloadJournalFile,
                                                    client::serialize_journal(plan.version, plan.written)));
  std::vector<std::string> staging_paths;
  std::vector<std::uint64_t> sizes;
  client::BlockPlaces places;
  std::vector<std::pair<std::string, std::string>> blocks;  // hash, bytes; each distinct hash once
  for (std::uint32_t k = 0; k < plan.files.size(); ++k) {
    const auto& facts = plan.files[k];
    staging_paths.push_back(
        TARNELL_TRY(client::prepare_staging_file(lock.client(), lock.service(), facts.path, facts.size)));
    sizes.push_back(facts.size);
    std::ifstream in(plan.sources[k], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string content = std::move(bytes).str();
    std::uint64_t offset = 0;
    for (std::uint64_t size : facts.chunk_sizes) {
      std::string bytes = content.substr(offset, size);
      std::string hash = sha256_hex(bytes);
      auto& list = places[hash];
      if (list.empty()) blocks.emplace_back(hash, std::move(bytes));
      list.push_back({k, offset});
      offset += size;
    }
  }
  client::StagingFiles staging(lock.shared_folder(), std::move(staging_paths));
  client::UpdateCounters counters(sizes, 0);
  CancellationToken token;
  for (const auto& [hash, bytes] : blocks)
    TARNELL_TRY(client::write_verified_block(hash, bytes, staging, places, counters, token));
  staging.release();
  return {};
}

Status apply(const std::filesystem::path& root, const Plan& plan) {
  auto lock = TARNELL_TRY(client::lock_client_update_exclusive(root));
  TARNELL_TRY(client::recover_client_transaction(root, std::nullopt, lock.client(), lock.service()));
  std::set<std::string> keep;
  for (const auto& path : plan.written) keep.insert(unicode_lower(path));
  TARNELL_TRY(stage(lock, root, plan, keep));
  auto transaction =
      TARNELL_TRY(client::begin_client_transaction(root, plan.written, plan.deleted, std::nullopt, lock));
  std::vector<char> buffer(1 << 20);
  client::ApplyRequest request{plan.files, plan.version, plan.language, CancellationToken(), {}, buffer};
  auto applied = client::apply_staged_files(transaction, request);
  if (!applied) {
    auto recovered = client::recover_client_transaction(root, std::nullopt, lock.client(), lock.service());
    return recovered ? applied : recovered;
  }
  return client::clear_download_journal(root, std::nullopt, keep, lock.client(), lock.service());
}

void say(int fd, const std::string& text) { (void)!__real_write(fd, text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (const char* stop = std::getenv("TARNELL_STOP_AT_STEP")) g_stop_at = std::atol(stop);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode == "apply" && argc < 4) || (mode != "apply" && mode != "recover")) {
    say(2, "usage: transaction_runner apply <client folder> <plan file> | recover <client folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[2];
  Status done;
  if (mode == "apply") {
    auto plan = read_plan(argv[3]);
    done = plan ? apply(root, *plan) : Status(std::unexpected(plan.error()));
  } else {
    done = client::discard_unfinished_client_update(root, std::nullopt);
  }
  say(1, "steps " + std::to_string(g_steps) + "\n");
  if (!done) {
    say(2, done.error().full_text() + "\n");
    return 1;
  }
  return 0;
}
