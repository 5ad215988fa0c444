#pragma once
// Helpers of the staging and transaction tests: a client folder held under the exclusive update
// lock, and the fixture of the crash tests: an installed old release with its
// index, a staged new release that adds, replaces and removes files and turns a file into a
// folder and a folder into a file, the transaction runner started as a child process, and the
// check that a client folder holds exactly one of the two releases and nothing left over.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/updater_index.hpp"
#include "client/updater_lock.hpp"

namespace tarnell::test {

// A client folder (made when missing) under a held exclusive update lock.
class LockedClient {
 public:
  explicit LockedClient(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  const client::UpdateLock& lock() const { return *lock_; }
  const core::FileHandle& client() const { return lock_->client(); }
  const core::FileHandle& service() const { return lock_->service(); }
  // Files by client-relative path; `write` makes the folders on the way.
  void write(const std::string& relative, const std::string& bytes) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  void unlock() { lock_.reset(); }

 private:
  std::filesystem::path root_;
  std::optional<client::UpdateLock> lock_;
};

// Client-relative path -> content, files only.
using Tree = std::map<std::string, std::string>;

struct SwapFixture {
  std::string old_version = "1.0.0";
  std::string new_version = "2.0.0";
  std::size_t block = 0;  // release files are cut into blocks of this size (the last one shorter)
  Tree old_files;         // the installed release
  Tree new_files;         // the release the swap installs
  Tree player_files;      // belong to no release and stay as they are
  std::vector<std::string> written, deleted;
};

// The fixture described above, with blocks of `block` bytes. The large file that the swap
// replaces holds one block twice, and another new file holds that block too.
SwapFixture make_swap_fixture(std::size_t block = 1 << 20);

// A first installation into a folder that holds only the player's files: every file in a folder
// of its own, so the service folder is made by the update itself.
SwapFixture make_fresh_install_fixture(std::size_t block = 1 << 20);

// The block sizes of a release file of `size` bytes.
std::vector<std::uint64_t> block_sizes(std::size_t size, std::size_t block);

// Writes the old release, the player's files and the old index (nothing of the service folder
// when there is no old release). Returns the index as stored.
client::ClientIndex install_fixture(const std::filesystem::path& root, const SwapFixture& fixture);

// The runner's plan of the update, with the content of every written file in "content" beside it.
void write_plan(const std::filesystem::path& file, const SwapFixture& fixture);

// Every file beneath `root`, the service folder included.
Tree read_tree(const std::filesystem::path& root);

// Empty when `root` holds exactly the old release (with `old_index`) or the new one (with an
// index of it), the player's files unchanged, and no staging file, backup, journal or temporary
// file; otherwise what is wrong. `which` gets "old" or "new".
std::string check_outcome(const std::filesystem::path& root, const SwapFixture& fixture,
                          const client::ClientIndex& old_index, std::string* which = nullptr);

struct RunnerOutcome {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  long steps = -1;     // as reported, when it ended on its own
  std::string errors;  // its standard error
};

// Runs the transaction runner: `arguments` after the program, killed with SIGKILL just before
// change `stop_at` when given, or by this process `kill_after_us` microseconds after the start.
RunnerOutcome run_runner(const std::vector<std::string>& arguments, std::optional<long> stop_at = std::nullopt,
                         std::optional<long> kill_after_us = std::nullopt);

// A folder for crash runs on a file system in memory (/dev/shm when it is one), so that the many
// flushes of a run cost nothing; removed with its content at the end.
class RamFolder {
 public:
  RamFolder();
  ~RamFolder();
  RamFolder(const RamFolder&) = delete;
  RamFolder& operator=(const RamFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnell::test
