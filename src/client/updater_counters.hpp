#pragma once
// Where the blocks of one client update go and how far the update is: the block places built
// while staging, and the counters shared by the job, its downloads and its progress reports.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnell::client {

// One place of a block: the file's ordinal among the files to fetch (its position in the plan)
// and the byte offset in that file.
struct BlockPlace {
  std::uint32_t file = 0;
  std::uint64_t offset = 0;

  bool operator==(const BlockPlace&) const = default;
};

// Looks a block up by its digest text without building a string for the key.
struct BlockHashKey {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Block hash (64 lowercase hex) -> every place where that block goes: in file order and, within
// a file, in the order of the file's blocks. A block that occurs twice has two places.
using BlockPlaces = std::unordered_map<std::string, std::vector<BlockPlace>, BlockHashKey, std::equal_to<>>;

struct FileCount {
  std::uint64_t size = 0;
  std::uint64_t done = 0;  // bytes written so far, once per place
};

struct UpdateCounts {
  std::set<std::string> waiting;    // blocks waiting after a transient network failure
  std::uint64_t networkBytes = 0;   // every body byte received, failed attempts included
  std::uint64_t diskBytes = 0;      // every block length written, once per place
  std::uint64_t totalBytes = 0;     // sum of the sizes of the files to fetch
  std::uint64_t downloadTotal = 0;  // the inspection's estimate until the job sets its own
  std::uint32_t currentFile = 0;    // first file not complete (files.size() when none is left)
  std::uint32_t filesDone = 0;
  std::vector<FileCount> files;  // per file ordinal
};

// The counts behind one mutex. Every change and every read goes through `with`, so that a
// progress report is one consistent snapshot.
class UpdateCounters {
 public:
  // The files to fetch, with these sizes in plan order. Files of size 0 are done from the start.
  UpdateCounters(std::span<const std::uint64_t> sizes, std::uint64_t download_total);

  // Runs `fn(UpdateCounts&)` under the mutex and returns its result; `fn` must not use this
  // object again.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(counts_);
  }

  // A block of `length` bytes was written to file `ordinal`: its done count and diskBytes grow;
  // when the file is now complete, filesDone grows and currentFile moves past every complete
  // file from where it stands.
  void add_written(std::uint32_t ordinal, std::uint64_t length);

 private:
  std::mutex mutex_;
  UpdateCounts counts_;
};

}  // namespace tarnell::client
