/*
 * Builds client folders in a known state and judges what an update left in them. A fixture holds
 * the old and new release as maps from path to content; install_fixture puts the old one on disk
 * with its index, and write_plan writes the new one out as a plan with content files. run_runner
 * executes a separate program, which can be told to stop at a step or be killed after a delay.
 * check_outcome then reads the folder back and accepts only a complete old or a complete new
 * release, with the matching index and no leftovers.
 */
#include "updater_transaction_helpers.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "client/updater_files.hpp"
#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "platform/process.hpp"
#include "support/sha256.hpp"
#include "updater_test_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

// The generator is seeded, so equal arguments give equal bytes in every run, and different seeds
// keep the contents apart.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

platform::FileTime mtime_of(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined gives the zero time. In check_outcome this surfaces as a wrong
  // index entry.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

client::IndexEntry entry_of(const std::string& content, platform::FileTime time, std::size_t block) {
  client::IndexEntry entry;
  entry.size = content.size();
  entry.modified = client::index_modified(time);
  entry.sha256 = sha256_hex(content);
  entry.chunkSizes = block_sizes(content.size(), block);
  return entry;
}

// Insertion keeps existing keys, so on a shared path the content of the first tree wins.
Tree with(Tree files, const Tree& more) {
  files.insert(more.begin(), more.end());
  return files;
}

// The first paths where two trees differ.
std::string difference(const Tree& have, const Tree& want) {
  std::string out;
  for (const auto& [path, content] : want) {
    auto found = have.find(path);
    if (found == have.end())
      out += " missing " + path + ";";
    else if (found->second != content)
      out += " changed " + path + ";";
  }
  for (const auto& [path, content] : have)
    if (!want.contains(path)) out += " extra " + path + ";";
  return out;
}

}  // namespace

LockedClient::LockedClient(fs::path root) : root_(std::move(root)) {
  // The root must exist before the lock is taken in it. A failure throws, because a constructor
  // has no result to return.
  fs::create_directories(root_);
  auto lock = client::lock_client_update_exclusive(root_);
  if (!lock) throw std::runtime_error(lock.error().full_text());
  lock_.emplace(std::move(*lock));
}

void LockedClient::write(const std::string& relative, const std::string& bytes) const {
  write_file(root_ / relative, bytes);
}

std::string LockedClient::read(const std::string& relative) const { return read_file(root_ / relative); }

bool LockedClient::exists(const std::string& relative) const {
  std::error_code ec;
  // The status of the entry itself is asked for, so a link whose target is gone still counts as
  // existing.
  return fs::symlink_status(root_ / relative, ec).type() != fs::file_type::not_found;
}

std::vector<std::uint64_t> block_sizes(std::size_t size, std::size_t block) {
  std::vector<std::uint64_t> sizes;
  // Size 10 with block 4 gives 4, 4, 2. Size 0 gives an empty list. The block must be greater than
  // 0, or the loop would not advance.
  for (std::size_t at = 0; at < size; at += block) sizes.push_back(std::min(block, size - at));
  return sizes;
}

SwapFixture make_swap_fixture(std::size_t block) {
  SwapFixture f;
  f.block = block;
  // This block occurs once in maps/new/area.bin and twice in big.pak, so the new release has one
  // block with several places.
  const std::string repeated = noise(block, 2);
  f.old_files = {
      {"bin/game.exe", "old game program"},
      {"system/config.ini", "unchanged by the release"},
      {"old/remove-me.txt", "removed by the release"},
      {"data", "a file that becomes a folder"},
      {"tex/pack/a.tex", "a folder that becomes a file (1)"},
      {"tex/pack/b.tex", "a folder that becomes a file (2)"},
      {"big.pak", noise(3 * block, 1)},
  };
  // Against the old files this covers a changed file, an unchanged one, additions, a file that
  // becomes a folder ("data"), a folder that becomes a file ("tex"), an empty file, and a last
  // block that need not be full.
  f.new_files = {
      {"bin/game.exe", "new game program, longer than the old one"},
      {"system/config.ini", "unchanged by the release"},
      {"system/new.dat", "added beside an old file"},
      {"maps/new/area.bin", repeated},
      {"data/file", "inside the folder that was a file"},
      {"data/sub/deep.bin", "deeper inside it"},
      {"tex", "the file that was a folder"},
      {"empty.bin", ""},
      {"big.pak", repeated + repeated + noise(block, 3) + noise(4096, 4)},
  };
  f.player_files = {{"user.cfg", "the player's own settings"}, {"screens/shot.png", "a screenshot"}};
  // The new files without system/config.ini, which is the same in both releases and must be left
  // alone. A new or changed file added above has to be listed here too.
  f.written = {"bin/game.exe", "system/new.dat", "maps/new/area.bin", "data/file", "data/sub/deep.bin", "tex",
               "empty.bin",    "big.pak"};
  // "ghost.txt" is in neither release, so the plan also deletes a file that is not there.
  f.deleted = {"old/remove-me.txt", "data", "tex/pack/a.tex", "tex/pack/b.tex", "ghost.txt"};
  return f;
}

SwapFixture make_fresh_install_fixture(std::size_t block) {
  SwapFixture f;
  f.block = block;
  f.old_version.clear();
  const std::string repeated = noise(block, 5);
  f.new_files = {
      {"bin/game.exe", "the game program"},
      {"system/client.dat", repeated + noise(block / 2, 6)},
      {"maps/first/area.bin", repeated},
      {"system/empty.bin", ""},
  };
  f.player_files = {{"screens/shot.png", "a screenshot from before"}};
  // Nothing is installed beforehand, so every new file has to be written.
  for (const auto& [path, content] : f.new_files) f.written.push_back(path);
  return f;
}

client::ClientIndex install_fixture(const fs::path& root, const SwapFixture& fixture) {
  // The files go to disk first, because the index entries below record their modification times.
  for (const auto& [path, content] : with(fixture.old_files, fixture.player_files)) write_file(root / path, content);
  fs::create_directories(root);
  // A fresh install has player files but no index, so none is stored and an empty one is returned.
  if (fixture.old_files.empty()) return {};
  // Storing the index needs the service folder of a held lock. The lock is local and ends with
  // this function, leaving the folder free for the runner.
  auto lock = client::lock_client_update_exclusive(root);
  if (!lock) throw std::runtime_error(lock.error().full_text());
  client::ClientIndex index;
  index.version = fixture.old_version;
  for (const auto& [path, content] : fixture.old_files)
    index.files[path] = entry_of(content, mtime_of(root / path), fixture.block);
  auto stored = client::write_client_index(index, lock->service());
  if (!stored) throw std::runtime_error(stored.error().full_text());
  return index;
}

void write_plan(const fs::path& file, const SwapFixture& fixture) {
  const fs::path content = file.parent_path() / "content";
  fs::create_directories(content);
  std::ofstream out(file);
  out << "version " << fixture.new_version << "\nlanguage none\n";
  for (std::size_t k = 0; k < fixture.written.size(); ++k) {
    const std::string& path = fixture.written[k];
    const std::string& bytes = fixture.new_files.at(path);
    // Content files are named by their position in the list, so release paths that clash with each
    // other or contain folders need no care here.
    write_file(content / std::to_string(k), bytes);
    std::string sizes;
    // Sizes are joined by commas: 10 bytes with block 4 give "4,4,2". An empty file gets "-", so
    // the field does not vanish from the line.
    for (auto size : block_sizes(bytes.size(), fixture.block))
      sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    out << "write " << bytes.size() << ' ' << sha256_hex(bytes) << ' ' << (sizes.empty() ? "-" : sizes) << ' '
        << (content / std::to_string(k)).string() << ' ' << path << '\n';
  }
  for (const auto& path : fixture.deleted) out << "delete " << path << '\n';
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Folders are not recorded, so an empty folder left behind does not show up as a difference
    // between trees.
    if (!it->is_regular_file()) continue;
    tree[fs::relative(it->path(), root).generic_string()] = read_file(it->path());
  }
  return tree;
}

std::string check_outcome(const fs::path& root, const SwapFixture& fixture, const client::ClientIndex& old_index,
                          std::string* which) {
  Tree client_files;
  std::string problems;
  for (const auto& [path, content] : read_tree(root)) {
    const bool service = path.starts_with(".tarnell/");
    // Inside the service folder only the lock and the state file may remain; elsewhere any staging
    // file is a leftover. Service files are kept out of the comparison of trees.
    if (service ? path != ".tarnell/update.lock" && path != ".tarnell/state.json" : path.ends_with(".qvpart"))
      problems += " left over " + path + ";";
    else if (!service)
      client_files[path] = content;
  }
  const fs::path backups = root / ".tarnell/transactions";
  // The backup folder itself may stay, as long as it is empty.
  if (fs::exists(backups) && !fs::is_empty(backups)) problems += " backup folder left;";

  const Tree old_tree = with(fixture.old_files, fixture.player_files);
  const Tree new_tree = with(fixture.new_files, fixture.player_files);
  // Player files are part of both trees, so one that was lost or altered makes the client match
  // neither release.
  const bool is_old = client_files == old_tree;
  const bool is_new = client_files == new_tree;
  if (which) *which = is_old ? "old" : is_new ? "new" : "";
  if (!is_old && !is_new)
    return problems + " neither release; against the old:" + difference(client_files, old_tree) +
           " against the new:" + difference(client_files, new_tree);

  auto index = client::open_client_index(root);
  if (!index) return problems + " index unreadable: " + index.error().full_text();
  if (is_old) {
    if (*index != old_index) problems += " the index is not the old one;";
  } else {
    if (index->version != fixture.new_version) problems += " index version " + index->version.value_or("null") + ";";
    // The equal count, together with the lookup of each path below, rules out stale entries of the
    // old release.
    if (index->files.size() != fixture.new_files.size())
      problems += " index entries " + std::to_string(index->files.size()) + ";";
    // Each entry is built again from the expected content and the file's present time, so a file
    // touched after its index entry was made is reported.
    for (const auto& [path, content] : fixture.new_files) {
      auto entry = index->files.find(path);
      if (entry == index->files.end()) {
        problems += " not indexed " + path + ";";
      } else if (entry->second != entry_of(content, mtime_of(root / path), fixture.block)) {
        problems += " wrong index entry " + path + ";";
      }
    }
  }
  return problems;
}

RunnerOutcome run_runner(const std::vector<std::string>& arguments, std::optional<long> stop_at,
                         std::optional<long> kill_after_us) {
  platform::ProcessRequest request;
  request.program = TARNELL_TRANSACTION_RUNNER;
  request.arguments = arguments;
  request.environment = platform::current_environment();
  if (stop_at)
    platform::set_environment_variable(request.environment, "TARNELL_STOP_AT_STEP", std::to_string(*stop_at));
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::pipe;
  request.stderr_mode = platform::StreamMode::pipe;
  RunnerOutcome outcome;
  auto child = platform::spawn_process(request);
  if (!child) {
    outcome.errors = child.error().full_text();
    return outcome;
  }
  // The delay runs from the start of the process, in microseconds, so the kill lands wherever the
  // runner happens to be. It may also come after the runner has finished, and the outcome then
  // shows a normal exit.
  if (kill_after_us) {
    ::usleep(static_cast<useconds_t>(*kill_after_us));
    (void)child->send_signal(SIGKILL);
  }
  auto out = child->stdout_pipe().read_to_end(1 << 16);
  auto err = child->stderr_pipe().read_to_end(1 << 16);
  auto status = child->wait();
  if (status) {
    // A process ended by a signal has no exit code of its own; -1 marks that case and the signal
    // is kept beside it.
    outcome.exit_code = status->signal == 0 ? status->code : -1;
    outcome.signal = status->signal;
  }
  if (err) outcome.errors = *err;
  // "steps 12" gives 12. Without that line, as after a kill, steps keeps its initial value.
  if (out && out->starts_with("steps ")) outcome.steps = std::stol(out->substr(6));
  return outcome;
}

RamFolder::RamFolder() {
  struct statfs info {};
  // Shared memory is used only if it really is a tmpfs and writable; otherwise the ordinary
  // temporary folder serves.
  fs::path base = ::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0
                      ? fs::path("/dev/shm")
                      : fs::temp_directory_path();
  std::string pattern = (base / "tarnell-crash-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name only after the
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

RamFolder::~RamFolder() {
  std::error_code ec;
  // Errors go to ec and are dropped, because a destructor must not throw.
  fs::remove_all(path_, ec);
}

}  // namespace tarnell::test
