#pragma once
// What the chunker and its pipeline share: the file they read, the block they report and the
// consumer it is reported to, with the largest block size that bounds every window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::uint64_t kMaxChunkBytes = 4'194'304;  // largest block, and the window

// One reported block.
struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters

  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// The file the chunker reads. Implemented over the platform's file handles by the caller.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Positions the next read at `offset` bytes from the start.
  virtual Status seek(std::uint64_t offset) = 0;
  // Reads up to out.size() bytes at the current position; 0 means the end of the file.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

using ChunkConsumer = std::function<Status(const ChunkSpan&)>;

}  // namespace tarnell::client
