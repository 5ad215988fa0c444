#pragma once
// The marks that a read-only verification leaves for the next update: the index's word taken
// back for the files it found damaged, written only by the exclusive holder of the update lock.

#include <cstdint>
#include <string>
#include <vector>

#include "client/updater_index.hpp"
#include "client/updater_lock.hpp"

namespace tarnell::client {

// A file the verification found damaged, with what the index recorded for it when it was read.
struct RepairMark {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::string sha256;
};

RepairMark repair_mark(const std::string& path, const IndexEntry& recorded);

// Trades the shared lock `held` for the exclusive one without waiting, reads the index again
// and records each marked file as of an unknown time where the index still holds it as the
// verification read it, so that the next update hashes it instead of taking its size and time
// on trust. Nothing is written when the exclusive lock or the write cannot be had (another
// holder, a folder the player may not write); the verification's result stands either way.
void write_repair_marks(UpdateLock held, const std::vector<RepairMark>& marks);

}  // namespace tarnell::client
