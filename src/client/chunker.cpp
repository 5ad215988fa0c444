#include "client/chunker.hpp"

#include <algorithm>

#include "client/chunker_pipeline.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

// Examines data[0..len) with the rolling hash `h`, one byte after another; returns the index of
// the first byte after which the hash cuts (h below `limit`), or len. A plain loop: the hash's
// chain is one shift and one addition per byte, and splitting the scan into lanes that run side
// by side measured slower than this.
std::size_t scan_for_cut(const std::uint8_t* data, std::size_t len, std::uint64_t& h, std::uint64_t limit,
                         const ChunkGearTable& gear) {
  std::uint64_t hash = h;
  for (std::size_t i = 0; i < len; ++i) {
    hash = (hash << 1) + gear[data[i]];
    if (hash < limit) {
      h = hash;
      return i;
    }
  }
  h = hash;
  return len;
}

// The content-defined length of the block that starts a window held as two consecutive pieces.
std::size_t cut_by_content(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                           const ChunkGearTable& gear) {
  // (h >> 32) <= threshold  <=>  h < (threshold + 1) << 32
  constexpr std::uint64_t kStrictLimit = (std::uint64_t{kChunkStrictThreshold} + 1) << 32;
  constexpr std::uint64_t kLooseLimit = (std::uint64_t{kChunkLooseThreshold} + 1) << 32;
  const std::size_t w = first.size() + second.size();
  std::uint64_t h = 0;
  std::size_t pos = kMinChunkBytes;
  while (pos < w) {
    // The stretch from pos on that has one threshold and lies within one piece.
    std::size_t end = w;
    if (pos < kChunkSwitchPoint) end = std::min<std::size_t>(end, kChunkSwitchPoint);
    if (pos < first.size()) end = std::min(end, first.size());
    const std::uint8_t* p = pos < first.size() ? first.data() + pos : second.data() + (pos - first.size());
    const std::uint64_t limit = pos < kChunkSwitchPoint ? kStrictLimit : kLooseLimit;
    const std::size_t i = scan_for_cut(p, end - pos, h, limit, gear);
    if (i < end - pos) return pos + i + 1;
    pos = end;
  }
  return w;
}

// Content-defined: each block looks at up to 4 MiB from its offset.
class ContentCutter : public detail::BlockCutter {
 public:
  ContentCutter(std::uint64_t file_size, const ChunkGearTable& gear) : file_size_(file_size), gear_(gear) {}
  std::size_t window(std::uint64_t offset) override {
    return static_cast<std::size_t>(std::min<std::uint64_t>(file_size_ - offset, kMaxChunkBytes));
  }
  std::size_t cut(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
    return cut_by_content(first, second, gear_);
  }

 private:
  std::uint64_t file_size_;
  const ChunkGearTable& gear_;
};

// A given layout: each block is its recorded size, read back to back.
class LayoutCutter : public detail::BlockCutter {
 public:
  explicit LayoutCutter(std::span<const std::uint64_t> layout) : layout_(layout) {}
  std::size_t window(std::uint64_t) override { return static_cast<std::size_t>(layout_[next_++]); }
  std::size_t cut(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
    return first.size() + second.size();
  }

 private:
  std::span<const std::uint64_t> layout_;
  std::size_t next_ = 0;
};

}  // namespace

void build_chunk_gear_table(ChunkGearTable& table) {
  for (unsigned k = 0; k < 256; ++k) {
    const std::uint8_t message[4] = {static_cast<std::uint8_t>(k), 'Q', 'v', 'T'};
    const Sha256Digest d = sha256(std::span<const std::uint8_t>(message));
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | d[static_cast<std::size_t>(b)];
    table[k] = v;
  }
}

const ChunkGearTable& CHUNK_GEAR() {
  static const ChunkGearTable table = [] {
    ChunkGearTable t{};
    build_chunk_gear_table(t);
    return t;
  }();
  return table;
}

std::size_t content_block_length(std::span<const std::uint8_t> window, const ChunkGearTable& gear) {
  return cut_by_content(window, {}, gear);
}

bool check_chunk_layout(std::uint64_t file_size, std::span<const std::uint64_t> layout) {
  if (layout.empty() || layout.size() > kMaxChunksPerFile) return false;
  std::uint64_t sum = 0;
  for (const std::uint64_t size : layout) {
    if (size < 1 || size > kMaxChunkBytes) return false;
    sum += size;  // at most 200,000 * 4 MiB: no overflow in 64 bits
  }
  return sum == file_size;
}

Status verify_file_chunks(ChunkSource& file, std::uint64_t file_size,
                          std::optional<std::span<const std::uint64_t>> layout, const ChunkConsumer& consume) {
  return detail::verify_file_chunks(file, file_size, layout, consume, detail::HashThread::helper_for_large_files);
}

Status detail::verify_file_chunks(ChunkSource& file, std::uint64_t file_size,
                                  std::optional<std::span<const std::uint64_t>> layout, const ChunkConsumer& consume,
                                  HashThread threads) {
  if (layout) {
    // Checked before anything is read; the file is already at offset 0.
    if (!check_chunk_layout(file_size, *layout)) return fail("Неверная раскладка блоков");
    LayoutCutter cutter(*layout);
    return detail::run_chunk_pipeline(file, file_size, cutter, consume, threads);
  }
  if (file_size == 0) return {};
  TARNELL_TRY(file.seek(0));
  ContentCutter cutter(file_size, CHUNK_GEAR());
  return detail::run_chunk_pipeline(file, file_size, cutter, consume, threads);
}

}  // namespace tarnell::client
