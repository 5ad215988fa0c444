#pragma once
// Staged file assembly: every file that an update writes is first assembled at full length in a
// staging file "<path>.qvpart" beside its target, block by block at the blocks' offsets, and only
// swapped in by the replacement transaction once it is whole and checked.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/updater_counters.hpp"
#include "client/updater_index.hpp"
#include "client/updater_service.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::size_t kMaxOpenStagingFiles = 32;
inline constexpr std::string_view kStagingSuffix = ".qvpart";
inline constexpr std::string_view kStagingFolder = "staging";    // in the service folder
inline constexpr std::uint64_t kMaxLocalBlockBytes = 4'194'304;  // a release block: 1 byte to 4 MiB

// What the swap and the client index need of one file record of a signed release.
struct ReleaseFileFacts {
  std::string path;  // client-relative
  std::uint64_t size = 0;
  std::string sha256;                      // 64 lowercase hex
  std::vector<std::uint64_t> chunk_sizes;  // the sizes of its blocks, in the file's order
  std::uint64_t language_mask = 0;

  bool operator==(const ReleaseFileFacts&) const = default;
};

// The facts of a release file record (`path`, `size`, `sha256`, `chunks` as indexes into the
// release's blocks, `languageMask`), given the release's blocks (each with its `size`).
template <class File, class Chunk>
ReleaseFileFacts release_file_facts(const File& file, std::span<const Chunk> chunks) {
  ReleaseFileFacts facts{file.path, file.size, file.sha256, {}, file.languageMask};
  facts.chunk_sizes.reserve(file.chunks.size());
  for (auto index : file.chunks) facts.chunk_sizes.push_back(chunks[index].size);
  return facts;
}

// "<path>.qvpart": the staging file of `path`, beside its target.
std::string staging_path(std::string_view path);
// ".tarnell/staging/<SHA-256 of path>.qvpart": where the staging file of `path` lies instead
// while a folder on the target's way is still a file of the installed client, which happens
// when a release turns that file into a folder: nothing can be made beneath a file, and the
// file goes only inside the transaction that installs the new folder.
std::string displaced_staging_path(std::string_view path);

// Makes the staging file of the release file `path` exactly `size` bytes long (made with its
// folders when missing, cut or extended with zeros when it is there) and reserves its disk
// space where the file system can, so that a full disk shows here and not in the middle of the
// download. Result: the staging file's client-relative path (beside the target, or displaced).
Result<std::string> prepare_staging_file(const core::FileHandle& client, const core::FileHandle& service,
                                         std::string_view path, std::uint64_t size);

// An existing staging file opened for reading, beside its target first, else displaced.
struct StagedFile {
  std::string path;         // client-relative path of the staging file
  core::FileHandle folder;  // the folder holding it
  std::string name;         // its name in that folder
  core::FileHandle file;
};
// None when neither exists; a link, a folder or a hard-linked file there is an error.
Result<std::optional<StagedFile>> open_staged_file(const core::FileHandle& client, const core::FileHandle& service,
                                                   std::string_view path);

struct PlannedFile {
  std::string_view path;
  std::uint64_t size = 0;
};
// The bytes already staged: the sum over the files of min(staging file length, size), an absent
// staging file counting 0; or the first error of opening one or reading its length.
Result<std::uint64_t> count_staged_bytes(const core::FileHandle& client, const core::FileHandle& service,
                                         std::span<const PlannedFile> files);

// The staging files of one update job with a cache of at most 32 open handles, least recently
// used first. Shared by the job and its download tasks; the cache is behind a mutex, and a
// write holds its handle itself, so positioned writes to different files run side by side (those
// to one file one after the other) and a handle that leaves the cache is closed when its last
// write ends.
class StagingFiles {
 public:
  // `staging_paths[k]`: the client-relative staging path of file ordinal k.
  StagingFiles(std::shared_ptr<const ServiceFolder> folder, std::vector<std::string> staging_paths);

  // Writes `bytes` at `offset` of the staging file of `ordinal`.
  Status write_at(std::uint32_t ordinal, std::uint64_t offset, std::string_view bytes);
  // Closes every cached handle (writes under way finish on their own handle first).
  void release();

  std::size_t open_count();

 private:
  Result<std::shared_ptr<core::FileHandle>> handle_of(std::uint32_t ordinal);

  std::shared_ptr<const ServiceFolder> folder_;
  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::deque<std::pair<std::uint32_t, std::shared_ptr<core::FileHandle>>> cache_;  // back: most recent
  std::array<std::mutex, 64> file_writes_;  // writes to file ordinal k hold lock k mod 64
};

// Writes one verified block (`bytes`, whose SHA-256 is `hash`) to every place of the block, in
// order, and counts each place in `counters`. No places: "Нет назначения блока". A cancelled
// token before a place: "Операция отменена" (places written so far stay written). Nothing is
// flushed here; the transaction flushes each staged file before it checks it.
Status write_verified_block(std::string_view hash, std::string_view bytes, StagingFiles& staging,
                            const BlockPlaces& places, UpdateCounters& counters, const CancellationToken& token);

// A place where a block was found on the disk: a client-relative path (a release file, or a
// staging file) and the byte offset.
struct LocalPlace {
  std::string path;
  std::uint64_t offset = 0;
};
// The `size` bytes at the place when their SHA-256 is still `hash`: an absent file is
// "Локальный файл отсутствует", other bytes "Локальный блок изменился", a file too short or a
// read failure the read's error.
Result<std::string> read_local_block(const core::FileHandle& client, const core::FileHandle& service,
                                     const LocalPlace& place, std::string_view hash, std::uint64_t size);

// The SHA-256 (64 lowercase hex) of what is left of the open file from its position, read
// through `buffer` (its length is the read size); the token is checked before every read.
Result<std::string> staged_file_digest(const core::FileHandle& file, std::span<char> buffer,
                                       const CancellationToken& token);

// The index entry of a file that now matches its release record: the record's size, digest,
// block sizes and language bits, and `modified` from the file's last-write time (a time before
// 1970 is recorded as kModifiedUnknown, so the file is hashed at the next check).
IndexEntry make_index_entry(const ReleaseFileFacts& file, platform::FileTime last_write);

}  // namespace tarnell::client
