/*
 * Keeps the running totals of one update. The constructor fills them from the planned sizes, then
 * each add_written call, under the mutex, adds one block and may complete a file.
 */
#include "client/updater_counters.hpp"

namespace tarnell::client {
namespace {

void advance_current_file(UpdateCounts& counts) {
  const auto n = static_cast<std::uint32_t>(counts.files.size());
  // Files can complete out of order: with sizes 4, 0, 8 the index stays 0 until file 0 has 4
  // bytes, then jumps to 2.
  while (counts.currentFile < n && counts.files[counts.currentFile].done >= counts.files[counts.currentFile].size)
    ++counts.currentFile;
}

}  // namespace

UpdateCounters::UpdateCounters(std::span<const std::uint64_t> sizes, std::uint64_t download_total) {
  counts_.files.reserve(sizes.size());
  for (std::uint64_t size : sizes) {
    counts_.files.push_back({size, 0});
    counts_.totalBytes += size;
    if (size == 0) ++counts_.filesDone;
  }
  counts_.downloadTotal = download_total;
  advance_current_file(counts_);
}

void UpdateCounters::add_written(std::uint32_t ordinal, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  counts_.diskBytes += length;
  if (ordinal >= counts_.files.size()) return;
  FileCount& file = counts_.files[ordinal];
  file.done += length;
  if (file.done == file.size) {
    ++counts_.filesDone;
    advance_current_file(counts_);
  }
}

}  // namespace tarnell::client
