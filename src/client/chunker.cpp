#include "client/chunker.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

// The buffer of one call: 4 MiB, used as a ring in content-defined mode so that the bytes past a
// cut stay in memory for the next block instead of being read again.
constexpr std::size_t kBufferBytes = kMaxChunkBytes;

Error short_file() { return Error("Файл короче ожидаемого размера"); }

// Examines data[0..len) with the rolling hash `h`, one byte after another; returns the index of
// the first byte after which the hash cuts (its upper 32 bits at most `threshold`), or len.
std::size_t scan_serial(const std::uint8_t* data, std::size_t len, std::uint64_t& h, std::uint64_t limit,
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

// The same result as scan_serial, faster. Each bit of h leaves it after 64 shifts, so the hash
// after a byte depends only on that byte and the 63 before it (once 64 bytes have been hashed).
// A tile is therefore cut into four lanes hashed side by side, each lane but the first started
// 64 bytes early; the lanes give the exact hash at every position of the tile. A tile in which
// any lane meets the cut test is scanned again serially to find its first cut.
std::size_t scan_for_cut(const std::uint8_t* data, std::size_t len, std::uint64_t& h, std::uint32_t threshold,
                         const ChunkGearTable& gear) {
  // (h >> 32) <= threshold  <=>  h < (threshold + 1) << 32
  const std::uint64_t limit = (std::uint64_t{threshold} + 1) << 32;
  constexpr std::size_t kLane = 4096, kWarmUp = 64, kTile = 4 * kLane;
  std::size_t done = 0;
  while (len - done >= kTile) {
    const std::uint8_t* p = data + done;
    std::uint64_t h0 = h, h1 = 0, h2 = 0, h3 = 0;
    for (std::size_t j = kLane - kWarmUp; j < kLane; ++j) {
      h1 = (h1 << 1) + gear[p[j]];
      h2 = (h2 << 1) + gear[p[kLane + j]];
      h3 = (h3 << 1) + gear[p[2 * kLane + j]];
    }
    const std::uint8_t* p1 = p + kLane;
    const std::uint8_t* p2 = p + 2 * kLane;
    const std::uint8_t* p3 = p + 3 * kLane;
    bool hit = false;
    for (std::size_t j = 0; j < kLane; ++j) {
      h0 = (h0 << 1) + gear[p[j]];
      h1 = (h1 << 1) + gear[p1[j]];
      h2 = (h2 << 1) + gear[p2[j]];
      h3 = (h3 << 1) + gear[p3[j]];
      if ((h0 < limit) | (h1 < limit) | (h2 < limit) | (h3 < limit)) {
        hit = true;
        break;
      }
    }
    if (hit) {
      const std::size_t i = scan_serial(p, kTile, h, limit, gear);
      return done + i;  // a lane met the test, so the serial scan cuts inside the tile
    }
    h = h3;
    done += kTile;
  }
  const std::size_t i = scan_serial(data + done, len - done, h, limit, gear);
  return done + i;
}

class Ring {
 public:
  Ring() : data_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes)) {}

  std::size_t filled() const { return filled_; }

  // Reads from the file until `want` bytes are held.
  Status fill(ChunkSource& file, std::size_t want) {
    while (filled_ < want) {
      const std::size_t at = (start_ + filled_) % kBufferBytes;
      const std::size_t room = std::min(kBufferBytes - at, want - filled_);
      auto n = file.read({data_.get() + at, room});
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) return fail(short_file());
      filled_ += *n;
    }
    return {};
  }

  // The first `w` held bytes as two consecutive pieces (the second empty unless they wrap).
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> window(std::size_t w) const {
    const std::size_t first = std::min(w, kBufferBytes - start_);
    return {{data_.get() + start_, first}, {data_.get(), w - first}};
  }

  void consume(std::size_t n) {
    start_ = (start_ + n) % kBufferBytes;
    filled_ -= n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
};

// Cuts the block that starts a window held as two consecutive pieces and feeds its bytes to `sha` in steps right behind the scan, while they are still in the cache;
// returns the block's length.
std::size_t hash_block(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                       const ChunkGearTable& gear, Sha256& sha) {
  constexpr std::size_t kStep = 65'536;
  const std::size_t w = first.size() + second.size();
  // The logical range [from, to) of the window, which lies within one piece.
  auto bytes = [&](std::size_t from, std::size_t to) {
    return from < first.size() ? first.subspan(from, to - from) : second.subspan(from - first.size(), to - from);
  };
  auto hash_range = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      const std::size_t end = from < first.size() ? std::min(to, first.size()) : to;
      sha.update(bytes(from, end));
      from = end;
    }
  };
  if (w <= kMinChunkBytes) {
    hash_range(0, w);
    return w;
  }
  hash_range(0, kMinChunkBytes);
  std::uint64_t h = 0;
  std::size_t pos = kMinChunkBytes;
  while (pos < w) {
    std::size_t end = std::min(w, pos + kStep);
    if (pos < kChunkSwitchPoint) end = std::min<std::size_t>(end, kChunkSwitchPoint);
    if (pos < first.size()) end = std::min(end, first.size());
    const std::uint32_t threshold = pos < kChunkSwitchPoint ? kChunkStrictThreshold : kChunkLooseThreshold;
    const auto piece = bytes(pos, end);
    const std::size_t i = scan_for_cut(piece.data(), piece.size(), h, threshold, gear);
    if (i < piece.size()) {
      sha.update(piece.subspan(0, i + 1));
      return pos + i + 1;
    }
    sha.update(piece);
    pos = end;
  }
  return w;
}

Status chunk_by_content(ChunkSource& file, std::uint64_t file_size, const ChunkConsumer& consume) {
  if (file_size == 0) return {};
  TARNELL_TRY(file.seek(0));
  const ChunkGearTable& gear = CHUNK_GEAR();
  Ring ring;
  Sha256 sha;
  std::uint64_t offset = 0;
  while (offset < file_size) {
    const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(file_size - offset, kMaxChunkBytes));
    TARNELL_TRY(ring.fill(file, w));
    auto [first, second] = ring.window(w);
    const std::size_t n = hash_block(first, second, gear, sha);
    TARNELL_TRY(consume(ChunkSpan{offset, n, to_hex(sha.finish())}));
    ring.consume(n);
    offset += n;
  }
  return {};
}

Status chunk_by_layout(ChunkSource& file, std::uint64_t file_size, std::span<const std::uint64_t> layout,
                       const ChunkConsumer& consume) {
  if (!check_chunk_layout(file_size, layout)) return fail("Неверная раскладка блоков");
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
  Sha256 sha;
  std::uint64_t offset = 0;
  for (const std::uint64_t size : layout) {
    std::size_t got = 0;
    while (got < size) {
      auto n = file.read({buffer.get() + got, static_cast<std::size_t>(size) - got});
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) return fail(short_file());
      got += *n;
    }
    sha.update({buffer.get(), got});
    TARNELL_TRY(consume(ChunkSpan{offset, size, to_hex(sha.finish())}));
    offset += size;
  }
  return {};
}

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
  Sha256 unused;
  return hash_block(window, {}, gear, unused);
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
  if (layout) return chunk_by_layout(file, file_size, *layout, consume);
  return chunk_by_content(file, file_size, consume);
}

}  // namespace tarnell::client
