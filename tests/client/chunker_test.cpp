#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/chunker.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

void PrintTo(const ChunkSpan& s, std::ostream* os) { *os << "{" << s.offset << ", " << s.size << ", " << s.sha256 << "}"; }

namespace {

// --- An independent, literal rendering of the cutting rule, for comparison -------------------

std::string hex_of(const std::uint8_t* digest) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += d[digest[i] >> 4];
    s += d[digest[i] & 15];
  }
  return s;
}

std::string reference_sha(const Bytes& data, std::size_t offset, std::size_t n) {
  std::uint8_t digest[32];
  SHA256(data.data() + offset, n, digest);
  return hex_of(digest);
}

std::vector<std::uint64_t> reference_gear() {
  std::vector<std::uint64_t> gear(256);
  for (int k = 0; k < 256; ++k) {
    const unsigned char msg[4] = {static_cast<unsigned char>(k), 'Q', 'v', 'T'};
    unsigned char digest[32];
    SHA256(msg, 4, digest);
    std::uint64_t v = 0;
    std::memcpy(&v, digest, 8);  // little-endian machine
    gear[k] = v;
  }
  return gear;
}

// Every block of `data`: a window of up to 4 MiB taken afresh at each block's offset, the hash
// started from zero at position 262,144 of the window.
std::vector<ChunkSpan> reference_chunks(const Bytes& data) {
  static const auto gear = reference_gear();
  std::vector<ChunkSpan> out;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t w = std::min<std::size_t>(data.size() - offset, 4194304);
    std::size_t n = w;
    if (w > 262144) {
      std::uint64_t h = 0;
      for (std::size_t i = 262144; i < w; ++i) {
        h = (h << 1) + gear[data[offset + i]];
        const std::uint64_t threshold = i < 1048576 ? 1023 : 16383;
        if ((h >> 32) <= threshold) {
          n = i + 1;
          break;
        }
      }
    }
    out.push_back({offset, n, reference_sha(data, offset, n)});
    offset += n;
  }
  return out;
}

Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// --- Sources -----------------------------------------------------------------------------------

// Bytes in memory, handed out at most `piece` bytes per read; counts what was read.
class MemorySource : public ChunkSource {
 public:
  explicit MemorySource(const Bytes& data, std::size_t piece = SIZE_MAX) : data_(data), piece_(piece) {}
  Status seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (pos_ >= data_.size()) return 0;
    const std::size_t n = std::min({out.size(), piece_, static_cast<std::size_t>(data_.size() - pos_)});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    bytes_read += n;
    return n;
  }
  std::uint64_t bytes_read = 0;

 private:
  const Bytes& data_;
  std::size_t piece_;
  std::uint64_t pos_ = 0;
};

// A real file on the disk.
class FileSource : public ChunkSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~FileSource() override {
    if (f_) std::fclose(f_);
  }
  Status seek(std::uint64_t offset) override {
    if (std::fseek(f_, static_cast<long>(offset), SEEK_SET) != 0) return fail_os(errno);
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::fread(out.data(), 1, out.size(), f_);
    if (n == 0 && std::ferror(f_)) return fail_os(errno);
    return n;
  }

 private:
  std::FILE* f_;
};

Result<std::vector<ChunkSpan>> chunks_of(ChunkSource& source, std::uint64_t size,
                                         std::optional<std::span<const std::uint64_t>> layout = std::nullopt) {
  std::vector<ChunkSpan> out;
  auto status = verify_file_chunks(source, size, layout, [&](const ChunkSpan& s) -> Status {
    out.push_back(s);
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

std::vector<std::uint64_t> sizes_of(const std::vector<ChunkSpan>& spans) {
  std::vector<std::uint64_t> out;
  for (const auto& s : spans) out.push_back(s.size);
  return out;
}

// --- Tests -------------------------------------------------------------------------------------

TEST(ChunkGear, MatchesTheDefinitionAndIsBuiltOnce) {
  const auto expected = reference_gear();
  const ChunkGearTable& table = CHUNK_GEAR();
  for (int k = 0; k < 256; ++k) EXPECT_EQ(table[k], expected[k]) << k;
  EXPECT_EQ(&CHUNK_GEAR(), &table);
}

TEST(Chunker, ContentDefinedBlocksMatchTheStraightforwardRule) {
  // Long enough for cuts in the strict and the loose part, blocks cut at 4 MiB and a short tail.
  const Bytes data = pseudo_random(40 * 1024 * 1024 + 12345, 0x9E3779B97F4A7C15ull);
  const auto expected = reference_chunks(data);
  ASSERT_GT(expected.size(), 10u);
  bool strict_cut = false, loose_cut = false;
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    strict_cut |= expected[i].size <= 1048576;
    loose_cut |= expected[i].size > 1048576 && expected[i].size < 4194304;
  }
  EXPECT_TRUE(strict_cut && loose_cut) << "the stream should exercise both thresholds";

  MemorySource whole(data);
  EXPECT_EQ(*chunks_of(whole, data.size()), expected);
  EXPECT_LE(whole.bytes_read, data.size()) << "bytes past a cut are kept, not read again";

  MemorySource pieces(data, 100'003);  // short reads that wrap the ring buffer at odd places
  EXPECT_EQ(*chunks_of(pieces, data.size()), expected);

  tarnell::test::TempDir dir;
  const auto path = dir.write("client.bin", std::string(data.begin(), data.end()));
  FileSource file(path);
  EXPECT_EQ(*chunks_of(file, data.size()), expected);
}

TEST(Chunker, ContentDefinedBlocksSurviveAnInsertionBeforeThem) {
  const Bytes data = pseudo_random(16 * 1024 * 1024, 42);
  Bytes shifted = pseudo_random(777'777, 7);
  shifted.insert(shifted.end(), data.begin(), data.end());
  MemorySource a(data), b(shifted);
  auto original = *chunks_of(a, data.size());
  auto moved = *chunks_of(b, shifted.size());
  std::size_t shared = 0;
  for (const auto& s : original)
    for (const auto& t : moved) shared += s.sha256 == t.sha256;
  EXPECT_GE(shared + 2, original.size()) << "all but the blocks around the insertion reappear";
}

TEST(Chunker, SmallAndBoundaryFiles) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> blocks;
  };
  // Zero bytes never cut (checked against the reference below), so the 4 MiB cap shows.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {262144, {262144}},
      {262145, {262145}},
      {4194304, {4194304}},
      {4194305, {4194304, 1}},
      {2 * 4194304 + 262145, {4194304, 4194304, 262145}},
  };
  for (const auto& c : cases) {
    const Bytes zeros(c.size, 0);
    ASSERT_EQ(sizes_of(reference_chunks(zeros)), c.blocks) << c.size;
    MemorySource source(zeros);
    auto got = chunks_of(source, c.size);
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(*got, reference_chunks(zeros)) << c.size;
  }
  // 262,145 bytes are one block even when the byte at 262,144 would cut.
  ChunkGearTable cutting{};
  EXPECT_EQ(content_block_length(Bytes(262145, 0), cutting), 262145u);
  EXPECT_EQ(content_block_length(Bytes(262146, 0), cutting), 262145u);
}

TEST(Chunker, CutTestIsLessOrEqualOnTheUpperHalf) {
  // The gear of byte 0 keeps h at 2^63 (no cut); byte 1 then sets h to its own entry exactly.
  // The window ends 4 bytes after the marker, before the marker's bits could shift into a cut.
  auto length_with_marker = [](std::size_t position, std::uint64_t entry) {
    ChunkGearTable gear{};
    gear[0] = 1ull << 63;
    gear[1] = entry;
    Bytes window(position + 5, 0);
    window[position] = 1;
    return content_block_length(window, gear);
  };
  const std::size_t before = 1048575, after = 1048576;
  EXPECT_EQ(length_with_marker(before, (1023ull << 32) | 0xFFFFFFFF), before + 1);
  EXPECT_EQ(length_with_marker(before, 1024ull << 32), before + 5);
  EXPECT_EQ(length_with_marker(after, (16383ull << 32) | 0xFFFFFFFF), after + 1);
  EXPECT_EQ(length_with_marker(after, 16384ull << 32), after + 5);
  EXPECT_EQ(length_with_marker(before, (16383ull << 32)), before + 5);  // loose only from 1 MiB on
  EXPECT_EQ(length_with_marker(262144, 0), 262145u);  // the first byte hashed
  EXPECT_EQ(length_with_marker(262143, 0), 262148u);  // bytes before 256 KiB never cut
}

TEST(ChunkLayout, Bounds) {
  const std::vector<std::uint64_t> many(200000, 1), too_many(200001, 1);
  EXPECT_TRUE(check_chunk_layout(200000, many));
  EXPECT_FALSE(check_chunk_layout(200001, too_many));
  EXPECT_FALSE(check_chunk_layout(0, {}));
  const std::vector<std::uint64_t> zero{0}, empty_file{1};
  EXPECT_FALSE(check_chunk_layout(0, zero));
  EXPECT_FALSE(check_chunk_layout(0, empty_file));
  const std::vector<std::uint64_t> max{4194304, 4194304}, over{4194305};
  EXPECT_TRUE(check_chunk_layout(8388608, max));
  EXPECT_FALSE(check_chunk_layout(4194305, over));
  EXPECT_FALSE(check_chunk_layout(8388607, max));
  EXPECT_FALSE(check_chunk_layout(8388609, max));
}

TEST(Chunker, GivenLayoutReadsBackToBack) {
  const Bytes data = pseudo_random(5 * 1024 * 1024 + 3, 99);
  const std::vector<std::uint64_t> layout{1, 4194304, 1048576, 2};
  MemorySource source(data, 65536);
  auto got = chunks_of(source, data.size(), layout);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), layout.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    EXPECT_EQ((*got)[i], (ChunkSpan{offset, layout[i], reference_sha(data, offset, layout[i])}));
    offset += layout[i];
  }
}

TEST(Chunker, BadLayoutFailsBeforeReading) {
  const Bytes data(10, 7);
  const std::vector<std::vector<std::uint64_t>> layouts{
      {}, std::vector<std::uint64_t>(200001, 1), {0, 10}, {4194305}, {9}, {11}, {5, 4}};
  for (const auto& layout : layouts) {
    MemorySource source(data);
    int calls = 0;
    auto status = verify_file_chunks(source, data.size(), std::span<const std::uint64_t>(layout),
                                     [&](const ChunkSpan&) -> Status {
                                       ++calls;
                                       return {};
                                     });
    ASSERT_FALSE(status) << layout.size();
    EXPECT_EQ(status.error().message, "Неверная раскладка блоков");
    EXPECT_EQ(source.bytes_read, 0u);
    EXPECT_EQ(calls, 0);
  }
}

TEST(Chunker, ShortFileEndsAfterTheBlocksThatCouldBeRead) {
  const Bytes data = pseudo_random(9 * 1024 * 1024, 5);
  const auto expected = reference_chunks(data);
  ASSERT_GE(expected.size(), 3u);
  // The file on the disk lost its last block after its size was taken.
  const Bytes truncated(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(expected.back().offset));
  MemorySource source(truncated, 300'000);
  std::vector<ChunkSpan> seen;
  auto status = verify_file_chunks(source, data.size(), std::nullopt, [&](const ChunkSpan& s) -> Status {
    seen.push_back(s);
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Файл короче ожидаемого размера");
  // Every block whose 4 MiB window was whole came through before the failure.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]);
  EXPECT_FALSE(seen.empty());

  const std::vector<std::uint64_t> layout{4194304, 4194304, 1048576};
  const Bytes short_layout(data.begin(), data.begin() + 5000000);
  MemorySource given(short_layout);
  auto r = chunks_of(given, 9437184, layout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Файл короче ожидаемого размера");
}

TEST(Chunker, ConsumerFailureStopsAtOnce) {
  const Bytes data = pseudo_random(12 * 1024 * 1024, 11);
  for (bool given : {false, true}) {
    MemorySource source(data);
    const std::vector<std::uint64_t> layout(3, 4194304);
    int calls = 0;
    auto status = verify_file_chunks(source, data.size(),
                                     given ? std::optional<std::span<const std::uint64_t>>(layout) : std::nullopt,
                                     [&](const ChunkSpan&) -> Status {
                                       ++calls;
                                       return fail(cancelled_error());
                                     });
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is_cancelled());
    EXPECT_EQ(calls, 1);
    EXPECT_LE(source.bytes_read, 4194304u);
  }
}

}  // namespace
}  // namespace tarnell::client
