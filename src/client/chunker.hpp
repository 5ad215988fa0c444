#pragma once
// Cuts one local file into blocks and reports each block's SHA-256, either at block sizes
// recorded earlier for the file or at content-defined cut points (a gear rolling hash), so that
// the same content yields the same blocks wherever it lies in a file.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "client/chunk_source.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::uint64_t kMinChunkBytes = 262'144;       // no cut before this many bytes
inline constexpr std::uint64_t kChunkSwitchPoint = 1'048'576;  // strict threshold before, loose after
inline constexpr std::uint32_t kChunkStrictThreshold = 0x3FF;
inline constexpr std::uint32_t kChunkLooseThreshold = 0x3FFF;
inline constexpr std::size_t kMaxChunksPerFile = 200'000;

using ChunkGearTable = std::array<std::uint64_t, 256>;

// Entry k: the first 8 bytes, little-endian, of SHA-256 over the bytes {k, 'Q', 'v', 'T'}.
void build_chunk_gear_table(ChunkGearTable& table);

// The gear table, built once per process on first use (thread-safe), read-only afterwards.
const ChunkGearTable& CHUNK_GEAR();

// The length of the block that starts `window` (at most 4 MiB: the bytes from the block's offset
// on) under the content-defined rule with the given gear table. The chunker uses CHUNK_GEAR();
// another table serves to test the rule itself.
std::size_t content_block_length(std::span<const std::uint8_t> window, const ChunkGearTable& gear);

// True when the layout has 1 to 200,000 sizes, each 1 to 4 MiB, summing exactly to file_size.
bool check_chunk_layout(std::uint64_t file_size, std::span<const std::uint64_t> layout);

// Reports the blocks of a file of `file_size` bytes to `consume`, in file order, on the calling
// thread. With a layout: the file must be positioned at 0; it is read once, block after block,
// and a layout that check_chunk_layout refuses fails with "Неверная раскладка блоков" before
// anything is read. Without one: content-defined cut points; the file is read once from 0.
// A block is reported only once its whole window (its size with a layout, else up to 4 MiB from
// its offset) has been read. A file shorter than file_size fails with "Файл короче ожидаемого
// размера" after the blocks before the first window it cuts short; read errors and a failure of
// `consume` end the call and are returned unchanged, and after a failure of `consume` nothing more
// is read.
// Memory and threads: a ring of up to 8 MiB per call, in which reading runs ahead of the consumer
// by at most 8 MiB. For a file above 4 MiB the call starts one helper thread that hashes blocks
// while the caller reads and cuts the next ones; the helper touches only the call's own memory
// (never `file` or `consume`) and has ended when the call returns, however it returns. A thread
// of its own per call (a start costs tens of microseconds, under 1% of hashing 4 MiB) rather than
// a shared pool: calls never wait on each other's work, and nothing outlives a call.
Status verify_file_chunks(ChunkSource& file, std::uint64_t file_size,
                          std::optional<std::span<const std::uint64_t>> layout, const ChunkConsumer& consume);

}  // namespace tarnell::client
