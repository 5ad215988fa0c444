/*
 * Checks how a byte stream is cut into hashed blocks by working out the same blocks a second,
 * plainer way and comparing the two lists. reference_chunks applies the cutting rule to a buffer
 * in memory, while the chunker reads the same bytes through a ChunkSource double that can shorten
 * its reads, fail or throw. watched_chunks_of also checks, at each report, how far the source has
 * been read and on which thread the report arrives. Many cases run once with hashing on the
 * caller's thread and once with a helper, because both must report the same blocks in the same
 * order. The failure tests compare the process's thread count before and after, so a helper that
 * outlives its call shows up.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/chunker.hpp"
#include "client/chunker_pipeline.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it stands in tarnell::client itself and
// not in the unnamed namespaces before and after it. A failed comparison of spans then prints
// offset, size and hash.
void PrintTo(const ChunkSpan& s, std::ostream* os) {
  *os << "{" << s.offset << ", " << s.size << ", " << s.sha256 << "}";
}

namespace {

// --- An independent, literal rendering of the cutting rule, for comparison -------------------

std::string hex_of(const std::uint8_t* digest) {
  // Lower case matters, because the result is compared as text with ChunkSpan::sha256.
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    // The high half of the byte comes first, so 0xA5 becomes "a5" and 32 bytes become 64 digits.
    s += d[digest[i] >> 4];
    s += d[digest[i] & 15];
  }
  return s;
}

// The caller keeps offset + n within data; nothing is checked here.
std::string reference_sha(const Bytes& data, std::size_t offset, std::size_t n) {
  std::uint8_t digest[32];
  SHA256(data.data() + offset, n, digest);
  return hex_of(digest);
}

// Entry k holds the first eight bytes of the SHA-256 of the four bytes k, 'Q', 'v', 'T'. It is
// worked out here from that definition so that CHUNK_GEAR is not compared with itself.
std::vector<std::uint64_t> reference_gear() {
  std::vector<std::uint64_t> gear(256);
  for (int k = 0; k < 256; ++k) {
    const unsigned char msg[4] = {static_cast<unsigned char>(k), 'Q', 'v', 'T'};
    unsigned char digest[32];
    SHA256(msg, 4, digest);
    std::uint64_t v = 0;
    // digest[0] becomes the lowest byte of v, so a digest beginning 02 01 00 00 00 00 00 00 gives
    // 0x0102.
    std::memcpy(&v, digest, 8);  // little-endian machine
    gear[k] = v;
  }
  return gear;
}

// Every block of `data`: a window of up to 4 MiB taken afresh at each block's offset, the hash
// started from zero at position 262,144 of the window.
std::vector<ChunkSpan> reference_chunks(const Bytes& data) {
  // Built on the first call and then shared, which saves 256 hashes on each later call.
  static const auto gear = reference_gear();
  std::vector<ChunkSpan> out;
  std::size_t offset = 0;
  // Every round takes at least one byte, since w is at least 1 here and a cut gives i + 1, so the
  // loop ends. Empty data gives no blocks at all.
  while (offset < data.size()) {
    const std::size_t w = std::min<std::size_t>(data.size() - offset, 4194304);
    std::size_t n = w;
    // A window of 262,144 bytes or fewer is one block without any hashing. At 262,145 bytes
    // exactly one byte is tested, and the length is 262,145 whether it cuts or not.
    if (w > 262144) {
      std::uint64_t h = 0;
      for (std::size_t i = 262144; i < w; ++i) {
        // Unsigned overflow simply drops the top bits. Each byte's entry is shifted left once per
        // later byte, so after 64 more bytes it has left h and a cut depends only on the last 64
        // bytes hashed.
        h = (h << 1) + gear[data[offset + i]];
        // Only the upper 32 bits are tested. For evenly spread hashes, 1023 lets through 1,024 of
        // 2^32 values, about one position in 4,194,304, and 16383 about one in 262,144. Cuts thus
        // become sixteen times likelier from 1 MiB on.
        const std::uint64_t threshold = i < 1048576 ? 1023 : 16383;
        if ((h >> 32) <= threshold) {
          // The byte that triggers the cut belongs to the block it ends.
          n = i + 1;
          break;
        }
      }
    }
    out.push_back({offset, n, reference_sha(data, offset, n)});
    // The next window starts right behind the cut, so bytes already looked at beyond it are looked
    // at again.
    offset += n;
  }
  return out;
}

// A xorshift generator, repeatable from its seed, which the written-out hashes below depend on.
// The seed must not be 0, since x would then stay 0 and so would every byte. A longer buffer from
// the same seed begins with the shorter one.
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

// Bytes in memory, handed out at most `piece` bytes per read; counts what was read. From
// `fail_at` on, reads fail with EIO, or throw when `throw_at_failure` is set.
class MemorySource : public ChunkSource {
 public:
  // Only a reference to data is kept, so the buffer must outlive the source and must not be a
  // temporary. The default piece puts no limit of its own on a read.
  explicit MemorySource(const Bytes& data, std::size_t piece = SIZE_MAX) : data_(data), piece_(piece) {}
  Status seek(std::uint64_t offset) override {
    // The position is not checked; one past the end makes the next read return 0.
    pos_ = offset;
    ++seeks;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Tested before the end of the data, so with fail_at equal to the size the source fails where
    // it would otherwise report the end.
    if (pos_ >= fail_at) {
      if (throw_at_failure) throw std::runtime_error("source gone");
      return fail_os(EIO);
    }
    // Zero bytes means the end of the data, not an error.
    if (pos_ >= data_.size()) return 0;
    // The last limit stops a read exactly at fail_at, so the bytes before it are still delivered
    // and only the next read fails. With fail_at 10 and 64 bytes asked for at position 0, the
    // first read gives 10 bytes and the second fails.
    const std::size_t n = std::min(
        {out.size(), piece_, static_cast<std::size_t>(data_.size() - pos_), static_cast<std::size_t>(fail_at - pos_)});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    bytes_read += n;
    return n;
  }
  // A running total, so bytes read twice would count twice. The tests look at it inside report
  // callbacks without a lock, which holds only while the source is read on the reporting thread.
  std::uint64_t bytes_read = 0;
  int seeks = 0;
  // The largest value means that reads do not fail.
  std::uint64_t fail_at = UINT64_MAX;
  bool throw_at_failure = false;

 private:
  const Bytes& data_;
  std::size_t piece_;
  std::uint64_t pos_ = 0;
};

// A real file on the disk.
class FileSource : public ChunkSource {
 public:
  // The source owns the open file, and the destructor closes it.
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
    // fread gives a short count both at the end of the file and on an error, so only zero bytes
    // together with the error flag is a failure. Bytes that came before an error are still handed
    // on.
    if (n == 0 && std::ferror(f_)) return fail_os(errno);
    return n;
  }

 private:
  std::FILE* f_;
};

using detail::HashThread;
constexpr HashThread kBothModes[] = {HashThread::helper_for_large_files, HashThread::caller};

const char* name_of(HashThread threads) {
  return threads == HashThread::caller ? "hashed on the caller's thread" : "hashed on a helper thread";
}

// Collects the reported blocks. On an error the blocks gathered so far are dropped, which is why
// the failure tests call verify_file_chunks themselves and keep their own list.
Result<std::vector<ChunkSpan>> chunks_of(ChunkSource& source, std::uint64_t size,
                                         std::optional<std::span<const std::uint64_t>> layout = std::nullopt,
                                         HashThread threads = HashThread::helper_for_large_files) {
  std::vector<ChunkSpan> out;
  auto status = detail::verify_file_chunks(
      source, size, layout,
      [&](const ChunkSpan& s) -> Status {
        out.push_back(s);
        return {};
      },
      threads);
  if (!status) return std::unexpected(status.error());
  return out;
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  // On Linux this folder has one entry per thread of the process, the main thread included.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The same, once a thread that has just been joined has left the list (it may linger briefly).
std::size_t settled_thread_count(std::size_t expected) {
  std::size_t n = thread_count();
  // Polls for about a second at most, 200 rounds of 5 ms, and returns the last count even if it
  // never matched, so the caller's comparison decides.
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

// Like chunks_of, and checks at every report what the reader may have done by then: the block's
// whole window has been read, no more than the ring's worth past the block's offset, and the
// report comes on the calling thread.
Result<std::vector<ChunkSpan>> watched_chunks_of(MemorySource& source, std::uint64_t size,
                                                 std::optional<std::span<const std::uint64_t>> layout,
                                                 HashThread threads) {
  const auto caller = std::this_thread::get_id();
  // The bound counts from the offset of the block being reported: one largest block when the
  // caller hashes, the whole ring when a helper works behind the reader.
  const std::uint64_t ahead = threads == HashThread::caller ? kMaxChunkBytes : detail::kChunkRingBytes;
  std::vector<ChunkSpan> out;
  auto status = detail::verify_file_chunks(
      source, size, layout,
      [&](const ChunkSpan& s) -> Status {
        // With a given layout the block's own end is enough. Without one, the cut is known only
        // once the window is there: a first block of 1,239,757 bytes in a 16 MiB file is reported
        // after at least 4,194,304 bytes have been read.
        const std::uint64_t window_end = layout ? s.offset + s.size : std::min(size, s.offset + kMaxChunkBytes);
        // EXPECT and not ASSERT here, because ASSERT returns without a value and this lambda must
        // return a Status.
        EXPECT_GE(source.bytes_read, window_end) << "block at " << s.offset << " reported before its window was read";
        EXPECT_LE(source.bytes_read, s.offset + ahead) << "read too far ahead of the block at " << s.offset;
        EXPECT_EQ(std::this_thread::get_id(), caller) << "block at " << s.offset;
        out.push_back(s);
        return {};
      },
      threads);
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
  // The same address on a second call shows that the table is not built anew.
  EXPECT_EQ(&CHUNK_GEAR(), &table);
}

TEST(Chunker, ContentDefinedBlocksMatchTheStraightforwardRule) {
  // Long enough for cuts in the strict and the loose part, blocks cut at 4 MiB and a short tail.
  const Bytes data = pseudo_random(40 * 1024 * 1024 + 12345, 0x9E3779B97F4A7C15ull);
  const auto expected = reference_chunks(data);
  ASSERT_GT(expected.size(), 10u);
  bool strict_cut = false, loose_cut = false;
  // The last block is left out, since it may end where the data ends and not at a cut.
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    // A block of exactly 1,048,576 bytes counts as strict: its last byte is at position 1,048,575,
    // where the limit is still 1023.
    strict_cut |= expected[i].size <= 1048576;
    loose_cut |= expected[i].size > 1048576 && expected[i].size < 4194304;
  }
  EXPECT_TRUE(strict_cut && loose_cut) << "the stream should exercise both thresholds";

  for (const HashThread threads : kBothModes) {
    MemorySource whole(data);
    EXPECT_EQ(*watched_chunks_of(whole, data.size(), std::nullopt, threads), expected) << name_of(threads);
    EXPECT_EQ(whole.bytes_read, data.size()) << "bytes past a cut are kept, not read again";
    EXPECT_EQ(whole.seeks, 1);

    MemorySource pieces(data, 100'003);  // short reads that wrap the ring buffer at odd places
    EXPECT_EQ(*watched_chunks_of(pieces, data.size(), std::nullopt, threads), expected) << name_of(threads);
  }

  tarnell::test::TempDir dir;
  // Built from iterators, so zero bytes in the data do not end the string early.
  const auto path = dir.write("client.bin", std::string(data.begin(), data.end()));
  FileSource file(path);
  EXPECT_EQ(*chunks_of(file, data.size()), expected);
}

TEST(Chunker, FixedInputsKeepTheirBlocks) {
  // Written out once by a separate implementation of the rule, so that the chunker and the
  // reference above cannot change together unnoticed. Zeros never cut: only the 4 MiB cap shows.
  const std::string zeros_4m = "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8";
  const std::string zeros_2m = "5647f05ec18958947d32874eeb788fa396a05d0bab7c1b71f112ceb7e9b31eee";
  // 10 MiB is twice 4,194,304 plus 2,097,152. The first two blocks hold the same bytes and
  // therefore have the same hash.
  const std::vector<ChunkSpan> zeros{
      {0, 4194304, zeros_4m}, {4194304, 4194304, zeros_4m}, {8388608, 2097152, zeros_2m}};
  // 16 MiB of pseudo_random(seed 0x9E3779B97F4A7C15): cuts under 1 MiB (strict threshold) and
  // above it (loose), a tail shorter than 256 KiB, and more than the ring holds.
  const std::vector<ChunkSpan> stream{
      {0, 1239757, "0fa1a019fd9058ec4c347bfbd7284fbf0c2d169cd45fdeedc94735369f527229"},
      {1239757, 1191144, "1c4b3777f6c120726816cc2650dc5411ed16da77fb5aab8b653a7be1e504b5aa"},
      {2430901, 1083793, "2075b321ea61dfd299799ff0b8f8647db0b4d920959685d158f9fe72d4960656"},
      {3514694, 1002391, "d41b267670bfb57b1bef3af0c978bc3f6d7d97fa752abe919af5c4df9feaf67a"},
      {4517085, 1333132, "e37024467f4fee701cfae8a21a79cd525ea7bd1dfb1aa2257c64a03fc794ab3f"},
      {5850217, 302752, "6609a8a4c5c902e75bb553e921da88c10958d438283e608b53704cc795493753"},
      {6152969, 1407086, "6d7e0b9c1516e15218eca9bbd7f0b9d79723cacaa227716243cb84ac6a73b47e"},
      {7560055, 1215518, "e101cbbcf11f1037f2f955b681770b677a75b069ef328c069dfd3bb12fffb728"},
      {8775573, 701126, "ee0b6fc8da0422bdd357e09e52d1ab61a62847e1fa26c359410436bffe0f4128"},
      {9476699, 1301702, "6621fc5c953a21b4c83aacadc30258aaa053b1cbe2ce911153db6547c2a2be08"},
      {10778401, 784510, "b78d148760d24f070c994f78e862f1e5ad2b453b08d14a1d2d7b0ab1c920cd59"},
      {11562911, 1459594, "4389af43e6088cbb95f30db7ea1c35e218891dfb1ea2556f97d74350885f6210"},
      {13022505, 1263445, "520b24cdf0817774466934d72903f0ef0c8f39470f57737c75c83270d6d8f09d"},
      {14285950, 840448, "f6296cd4d405fca7a926bb0d19a90d145fbcd8e24a63ac8cd6642419f26335b3"},
      {15126398, 869793, "c114838c64476d918f5b2f0d61c8871b1f1f14e2621653c7cac3a9038d257515"},
      {15996191, 562277, "388b7704b604df9a9bbcbdb23532c93c65b5707c795e7eb0eb29aa4030aafe60"},
      {16558468, 218748, "9fceb1db66f682d7612f3753e70b7dc68bd9e97645a99b3916dc58b70d7d1ef8"},
  };
  // blocks is a reference to one of the tables above, so those must live as long as the cases.
  struct Case {
    const char* name;
    Bytes data;
    const std::vector<ChunkSpan>& blocks;
  };
  const Case cases[] = {{"10 MiB of zeros", Bytes(10 * 1024 * 1024, 0), zeros},
                        {"pseudo-random stream", pseudo_random(16 * 1024 * 1024, 0x9E3779B97F4A7C15ull), stream}};
  for (const auto& c : cases) {
    // The reference is held against the written-out blocks first, so a failure tells whether the
    // reference or the chunker has moved.
    EXPECT_EQ(reference_chunks(c.data), c.blocks) << c.name << ": the reference";
    for (const HashThread threads : kBothModes) {
      // Reads of 65,537 bytes end one byte further past a 64 KiB boundary each time, so block ends
      // and buffer ends meet them at changing places.
      for (const std::size_t piece : {SIZE_MAX, std::size_t{65'537}}) {
        MemorySource source(c.data, piece);
        EXPECT_EQ(*watched_chunks_of(source, c.data.size(), std::nullopt, threads), c.blocks)
            << c.name << ", " << name_of(threads) << ", reads of " << piece;
      }
    }
  }
}

TEST(Chunker, ContentDefinedBlocksSurviveAnInsertionBeforeThem) {
  const Bytes data = pseudo_random(16 * 1024 * 1024, 42);
  // 777,777 foreign bytes shift every later offset. Cuts follow content, so once both streams cut
  // at the same byte of data, the blocks after it are equal again.
  Bytes shifted = pseudo_random(777'777, 7);
  shifted.insert(shifted.end(), data.begin(), data.end());
  MemorySource a(data), b(shifted);
  auto original = *chunks_of(a, data.size());
  auto moved = *chunks_of(b, shifted.size());
  std::size_t shared = 0;
  // Blocks are matched by hash alone, because their offsets differ by the insertion.
  for (const auto& s : original)
    for (const auto& t : moved) shared += s.sha256 == t.sha256;
  // Two original blocks may be lost: of 17, at least 15 must reappear.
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
    // Checks the table against the reference before the chunker is judged by it.
    ASSERT_EQ(sizes_of(reference_chunks(zeros)), c.blocks) << c.size;
    for (const HashThread threads : kBothModes) {
      MemorySource source(zeros);
      auto got = watched_chunks_of(source, c.size, std::nullopt, threads);
      ASSERT_TRUE(got) << c.size;
      EXPECT_EQ(*got, reference_chunks(zeros)) << c.size << ", " << name_of(threads);
    }
  }
  // 262,145 bytes are one block even when the byte at 262,144 would cut.
  ChunkGearTable cutting{};
  EXPECT_EQ(content_block_length(Bytes(262145, 0), cutting), 262145u);
  // With an all-zero gear, h is 0 at the first byte tested, which is below either limit. The cut
  // falls after position 262,144 and leaves the last byte to the next block.
  EXPECT_EQ(content_block_length(Bytes(262146, 0), cutting), 262145u);
}

TEST(Chunker, CutTestIsLessOrEqualOnTheUpperHalf) {
  // The gear of byte 0 keeps h at 2^63 (no cut); byte 1 then sets h to its own entry exactly.
  // The window ends 4 bytes after the marker, before the marker's bits could shift into a cut.
  auto length_with_marker = [](std::size_t position, std::uint64_t entry) {
    ChunkGearTable gear{};
    // Shifting 2^63 left by one drops it, and adding the entry brings it back, so h stays 2^63
    // however many zero bytes come. Its upper half is 2^31, far above both limits.
    gear[0] = 1ull << 63;
    gear[1] = entry;
    // The marker is followed by four zero bytes, so a window without a cut has length position + 5
    // and one cut at the marker has position + 1.
    Bytes window(position + 5, 0);
    window[position] = 1;
    return content_block_length(window, gear);
  };
  const std::size_t before = 1048575, after = 1048576;
  // The upper half is exactly 1023 although the lower half is full, so the block ends at the
  // marker. With 1024 on the next line the window runs to its end.
  EXPECT_EQ(length_with_marker(before, (1023ull << 32) | 0xFFFFFFFF), before + 1);
  EXPECT_EQ(length_with_marker(before, 1024ull << 32), before + 5);
  EXPECT_EQ(length_with_marker(after, (16383ull << 32) | 0xFFFFFFFF), after + 1);
  EXPECT_EQ(length_with_marker(after, 16384ull << 32), after + 5);
  EXPECT_EQ(length_with_marker(before, (16383ull << 32)), before + 5);  // loose only from 1 MiB on
  EXPECT_EQ(length_with_marker(262144, 0), 262145u);                    // the first byte hashed
  EXPECT_EQ(length_with_marker(262143, 0), 262148u);                    // bytes before 256 KiB never cut
}

TEST(ChunkLayout, Bounds) {
  // Both layouts add up to their file size, so only the number of blocks tells them apart.
  const std::vector<std::uint64_t> many(200000, 1), too_many(200001, 1);
  EXPECT_TRUE(check_chunk_layout(200000, many));
  EXPECT_FALSE(check_chunk_layout(200001, too_many));
  EXPECT_FALSE(check_chunk_layout(0, {}));
  const std::vector<std::uint64_t> zero{0}, empty_file{1};
  // The sum is right here, yet a block of zero bytes is refused.
  EXPECT_FALSE(check_chunk_layout(0, zero));
  EXPECT_FALSE(check_chunk_layout(0, empty_file));
  const std::vector<std::uint64_t> max{4194304, 4194304}, over{4194305};
  EXPECT_TRUE(check_chunk_layout(8388608, max));
  EXPECT_FALSE(check_chunk_layout(4194305, over));
  // The sizes must add up exactly; one byte less or more in the file is refused.
  EXPECT_FALSE(check_chunk_layout(8388607, max));
  EXPECT_FALSE(check_chunk_layout(8388609, max));
}

TEST(Chunker, GivenLayoutReadsBackToBack) {
  std::vector<std::uint64_t> tiny;  // thousands of small blocks, then the largest: above 4 MiB
  // Sizes run from 1 to 1,999 in a scattered order: i = 0 gives 1, and i = 1 gives 1 + 7919 % 1999
  // = 1923.
  for (std::uint64_t i = 0; i < 5000; ++i) tiny.push_back(1 + (i * 7919) % 1999);
  tiny.push_back(4194304);
  const std::vector<std::vector<std::uint64_t>> layouts{{1, 4194304, 1048576, 2}, tiny, {5, 262144, 3}};
  for (const auto& layout : layouts) {
    std::uint64_t size = 0;
    for (const std::uint64_t s : layout) size += s;
    const Bytes data = pseudo_random(static_cast<std::size_t>(size), 99);
    for (const HashThread threads : kBothModes) {
      MemorySource source(data, 65536);
      auto got = watched_chunks_of(source, size, layout, threads);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), layout.size());
      std::uint64_t offset = 0;
      for (std::size_t i = 0; i < layout.size(); ++i) {
        // Offsets must be the running sum of the sizes: for {5, 262144, 3} they are 0, 5 and
        // 262,149.
        ASSERT_EQ((*got)[i], (ChunkSpan{offset, layout[i], reference_sha(data, offset, layout[i])}))
            << i << " of " << layout.size() << ", " << name_of(threads);
        offset += layout[i];
      }
      EXPECT_EQ(source.seeks, 0) << "the file is read from where it stands, block after block";
      EXPECT_EQ(source.bytes_read, size);
    }
  }
}

TEST(Chunker, BadLayoutFailsBeforeReading) {
  const Bytes data(10, 7);
  // For a file of 10 bytes: no blocks, too many, an empty block in a sum that fits, a block over 4
  // MiB, and sums of 9, 11 and 9.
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

TEST(Chunker, ReadFailureEndsAfterTheBlocksWhoseWindowWasRead) {
  const Bytes data = pseudo_random(20 * 1024 * 1024, 5);
  const auto expected = reference_chunks(data);
  ASSERT_GE(expected.size(), 10u);
  struct Case {
    const char* name;
    std::uint64_t readable;  // bytes before the end of the file or the failing read
    bool eof;                // the file ends there (it lost bytes after its size was taken)
  };
  const Case cases[] = {
      {"file cut short before its last block", expected.back().offset, true},
      {"file cut short in the middle", 11 * 1024 * 1024 + 17, true},
      {"read error in the middle", 11 * 1024 * 1024 + 17, false},
      {"read error at once", 0, false},
  };
  // Taken before any helper of this test starts, as the number to return to at the end.
  const std::size_t threads_before = thread_count();
  for (const auto& c : cases) {
    // A block is reported only when its whole window could be read: those come first, in order.
    std::size_t complete = 0;
    // A window ends 4 MiB past its block's offset or at the file's end. With 11 MiB + 17 bytes
    // readable, blocks at offsets up to 7,340,049 qualify. A block whose own bytes were all
    // readable does not count if its window reaches further. Offsets only grow, so the first miss
    // ends the count.
    while (complete < expected.size() &&
           std::min<std::uint64_t>(expected[complete].offset + kMaxChunkBytes, data.size()) <= c.readable)
      ++complete;
    const std::vector<ChunkSpan> before(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(complete));
    for (const HashThread threads : kBothModes) {
      // For a shortened file the buffer really ends early while the old size is still passed in;
      // for a read error the buffer stays whole and fail_at does the work.
      const Bytes shorter(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.eof ? c.readable : data.size()));
      MemorySource source(shorter, 300'000);
      if (!c.eof) source.fail_at = c.readable;
      std::vector<ChunkSpan> seen;
      auto status = detail::verify_file_chunks(
          source, data.size(), std::nullopt,
          [&](const ChunkSpan& s) -> Status {
            seen.push_back(s);
            return {};
          },
          threads);
      ASSERT_FALSE(status) << c.name;
      if (c.eof)
        EXPECT_EQ(status.error().message, "Файл короче ожидаемого размера") << c.name;
      else
        EXPECT_EQ(status.error().os_error, EIO) << c.name;
      EXPECT_EQ(seen, before) << c.name << ", " << name_of(threads);
    }
  }
  EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "a helper thread outlived its call";

  // The sizes add up to the 9,437,184 bytes announced below. The source holds 5,000,000, so the
  // first block is complete and the second breaks off after 805,696 bytes.
  const std::vector<std::uint64_t> layout{4194304, 4194304, 1048576};
  const Bytes short_layout(data.begin(), data.begin() + 5000000);
  for (const HashThread threads : kBothModes) {
    MemorySource given(short_layout);
    std::vector<ChunkSpan> seen;
    auto status = detail::verify_file_chunks(
        given, 9437184, layout,
        [&](const ChunkSpan& s) -> Status {
          seen.push_back(s);
          return {};
        },
        threads);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Файл короче ожидаемого размера");
    ASSERT_EQ(seen.size(), 1u) << name_of(threads);
    EXPECT_EQ(seen[0].sha256, reference_sha(data, 0, 4194304));
  }
}

TEST(Chunker, ConsumerFailureStopsAtOnce) {
  const Bytes data = pseudo_random(24 * 1024 * 1024, 11);
  // Six blocks of 4 MiB are exactly the 24 MiB of data, so the layout itself is accepted.
  const std::vector<std::uint64_t> layout(6, 4194304);
  const std::size_t threads_before = thread_count();
  for (const bool given : {false, true}) {
    for (const HashThread threads : kBothModes) {
      // Fails at the first report and at a later one. A fifth report is sure to come, since 24 MiB
      // needs at least six blocks of at most 4 MiB.
      for (const int failing_call : {1, 5}) {
        MemorySource source(data);
        int calls = 0;
        std::uint64_t read_when_failed = 0;
        auto status = detail::verify_file_chunks(
            source, data.size(), given ? std::optional<std::span<const std::uint64_t>>(layout) : std::nullopt,
            [&](const ChunkSpan&) -> Status {
              if (++calls < failing_call) return {};
              // A helper lets the reader run ahead of the reports, so the total is noted at the
              // moment of failure and not worked out from the block's offset.
              read_when_failed = source.bytes_read;
              return fail(cancelled_error());
            },
            threads);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().is_cancelled());
        EXPECT_EQ(calls, failing_call) << name_of(threads);
        EXPECT_EQ(source.bytes_read, read_when_failed) << "nothing is read after the consumer failed";
      }
    }
  }
  EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "a helper thread outlived its call";
}

TEST(Chunker, ExceptionsOfSourceOrConsumerLeaveNoThreadBehind) {
  const Bytes data = pseudo_random(24 * 1024 * 1024, 13);
  const std::size_t threads_before = thread_count();
  // Only one side throws in each round, so the exception that arrives has a known origin.
  for (const bool source_throws : {false, true}) {
    for (const HashThread threads : kBothModes) {
      MemorySource source(data, 1'000'000);
      if (source_throws) {
        source.fail_at = 10 * 1024 * 1024;
        source.throw_at_failure = true;
      }
      int calls = 0;
      auto run = [&] {
        return detail::verify_file_chunks(
            source, data.size(), std::nullopt,
            [&](const ChunkSpan&) -> Status {
              // Thrown from inside the report, in the middle of the run, with more data still to
              // come.
              if (++calls == 3 && !source_throws) throw std::runtime_error("consumer gone");
              return {};
            },
            threads);
      };
      // The exception itself must reach the caller in both modes, not an error status in its
      // place.
      EXPECT_THROW(run(), std::runtime_error) << (source_throws ? "source" : "consumer") << ", " << name_of(threads);
    }
  }
  EXPECT_EQ(settled_thread_count(threads_before), threads_before) << "a helper thread outlived its call";
}

}  // namespace
}  // namespace tarnell::client
