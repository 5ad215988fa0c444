#pragma once
// The per-file work of the client inspection: checking each selected release file against the
// disk (the index fast path, whole-file digests or, for a file above 8 MiB, its blocks' signed
// digests in pieces of their own, the blocks of changed files), and scanning the staging files
// of an unfinished download for good blocks. Both spread their files over the blocking pool and
// hand the results back in manifest order.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/chunker.hpp"
#include "client/client_file_classes.hpp"
#include "client/updater_index.hpp"
#include "core/paths_beneath.hpp"
#include "platform/files.hpp"
#include "release/release_manifest.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// Files in flight at once in the staging scan and the swap's checks (queued, being read, or done
// and waiting for the ones before them): four per processor, counting at most 16 processors.
std::size_t inspection_window();

// What every check reads; shared, read-only, by all of them.
struct FileCheckContext {
  const core::FileHandle& client;
  const core::FileHandle& service;
  const release::Manifest& manifest;
  // The index entries by the path lowercased as Unicode text (release_path_key).
  const std::unordered_map<std::string, IndexEntry>& index;
  const FileClassContext& classes;
  bool launch = false;             // a game start is being prepared
  bool full_verification = false;  // never accept a file through the index
  const CancellationToken& cancel;
};

struct FileVerdict {
  enum class Kind {
    accepted,   // intact: through the index or its digest
    preserved,  // present and kept as it is, whatever it holds
    fetch,      // missing or changed
  };
  Kind kind = Kind::fetch;
  bool exists = false;
  platform::FileTime last_write;  // when it exists
  std::vector<ChunkSpan> blocks;  // a changed file's blocks, in file order
};

// Checks the release files `selected` (manifest indexes, in order) and calls `apply(position,
// verdict)` for each, in order, on the calling thread. A thread per processor (the caller's among
// them) takes the next file, or the next piece of a large one, whether or not the verdicts before
// it have been applied; each reads through a buffer of kReadBufferBytes, and while a changed file
// is cut into blocks, the chunker's ring of up to 8 MiB and its helper thread. Verdicts wait for
// the ones before them: a few dozen bytes each, besides a changed file's blocks. The token is
// checked before each file ("Операция отменена"), and inside the reading of each. A changed file
// is cut at the sizes its index entry records when they still fit its size, else by content.
// The first failure, of a check or of `apply`, ends the run.
Status check_selected_files(const FileCheckContext& context, std::span<const std::uint32_t> selected,
                            const std::function<Status(std::size_t, FileVerdict&)>& apply);

// The good blocks of one staging file: where it lies and the offsets of the blocks whose bytes
// hash to the release block of that place.
struct StagedBlocks {
  std::string path;                                             // client-relative; empty when there is no staging file
  std::vector<std::pair<std::uint32_t, std::uint64_t>> blocks;  // (block index, offset)
};

// For each file to fetch (manifest indexes, in order), its staging file's good blocks: walked
// in the file's block order from offset 0 for as long as a whole block fits in the staging
// file; a block whose bytes differ is skipped. The token is checked before every block.
Status scan_staging_files(const core::FileHandle& client, const core::FileHandle& service,
                          const release::Manifest& manifest, std::span<const std::uint32_t> to_fetch,
                          const CancellationToken& cancel,
                          const std::function<Status(std::size_t, StagedBlocks&)>& apply);

}  // namespace tarnell::client
