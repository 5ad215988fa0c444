#pragma once
// The engine behind verify_file_chunks: reads a file into a ring buffer and cuts it into blocks on
// the caller's thread while a helper thread hashes the blocks already cut.
//
// Cutting and hashing are independent once a cut is known, and each alone runs at about the speed
// of SHA-256, so the two halves of one file run side by side: the caller reads and finds the cut
// of block k+1 (and further ahead, while the ring has room) while the helper hashes block k. The
// caller hands each digest to the consumer, in file order, on its own thread. When it must wait
// for a block that the helper has not started (the helper gets no processor on a loaded
// machine), the caller hashes that block itself.
//
// Memory: one ring of kChunkRingBytes (8 MiB: the largest block being hashed plus the largest
// window being cut) per call, fewer for smaller files, and kChunkJobSlots block records.
// Threads: one helper per call, only for files above kChunkHelperFromBytes; it is started by the
// call and joined before the call returns, on every path (errors and exceptions included).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "client/chunk_source.hpp"

namespace tarnell::client::detail {

inline constexpr std::size_t kChunkRingBytes = 2 * kMaxChunkBytes;
inline constexpr std::uint64_t kChunkHelperFromBytes = kMaxChunkBytes + 1;
inline constexpr std::size_t kChunkJobSlots = 64;

// How a file is cut into blocks.
class BlockCutter {
 public:
  virtual ~BlockCutter() = default;
  // How many bytes from `offset` on the block that starts there looks at: 1 to kMaxChunkBytes,
  // never past the end of the file.
  virtual std::size_t window(std::uint64_t offset) = 0;
  // The block's length, 1 to the window's size, given the window as two consecutive pieces (the
  // second empty unless the window wraps around the end of the ring).
  virtual std::size_t cut(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) = 0;
};

enum class HashThread {
  helper_for_large_files,  // a helper thread hashes when the file is above kChunkHelperFromBytes
  caller,                  // everything on the caller's thread
};

// Reads `file` from its current position to `file_size` bytes, block after block as `cutter`
// decides, and hands each block's span to `consume` in file order on the calling thread.
// Each block's window is read completely before the block is cut; a window that cannot be read
// (an I/O error, or the end of the file before file_size: "Файл короче ожидаемого размера") ends
// the call with that error after every block before it has been reported. A failure of
// `consume` ends the call at once: nothing more is read or reported. Bytes past the window of
// the block being cut are never read; at most kChunkRingBytes past the oldest block not yet
// reported are held.
Status run_chunk_pipeline(ChunkSource& file, std::uint64_t file_size, BlockCutter& cutter, const ChunkConsumer& consume,
                          HashThread threads = HashThread::helper_for_large_files);

// verify_file_chunks with a choice of threads (the public one passes helper_for_large_files);
// tests compare the two.
Status verify_file_chunks(ChunkSource& file, std::uint64_t file_size,
                          std::optional<std::span<const std::uint64_t>> layout, const ChunkConsumer& consume,
                          HashThread threads);

}  // namespace tarnell::client::detail
