// Staged file assembly: staging files made at full length, counted, filled block by block through
// the cache of open handles, local blocks read back and checked, digests and index entries.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "client/updater_staging.hpp"
#include "common/temp_dir.hpp"
#include "support/sha256.hpp"
#include "updater_test_helpers.hpp"
#include "updater_transaction_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

std::uint64_t length_of(const fs::path& path) { return fs::file_size(path); }

// Client-relative paths of the staging files that this process holds open.
std::set<std::string> open_staging_files(const fs::path& root) {
  // A set keyed by path: two descriptors on one file give a single entry, so its size is the
  // number of distinct staging files held open.
  std::set<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // Reading the link reports failure through ec, so a descriptor whose target cannot be read is
    // passed over and does not throw.
    std::error_code ec;
    auto target = fs::read_symlink(fd.path(), ec);
    // The slash after the root keeps a neighbour such as "game2" from matching "game". The suffix
    // leaves out other files held open under the root.
    if (!ec && target.string().starts_with(root.string() + "/") && target.string().ends_with(".qvpart"))
      open.insert(fs::relative(target, root).generic_string());
  }
  return open;
}

TEST(PrepareStagingFile, MakesTheFileExactlyAsLongAsTheReleaseFileAndKeepsWhatItHolds) {
  test::TempDir dir;
  test::LockedClient c(dir / "game");
  // Ten bytes are cut to 4 in the cases below, and three bytes are extended to 6 with zeros. What
  // was already staged has to survive, since only the length is put right.
  c.write("kept/longer.bin.qvpart", "0123456789");
  c.write("kept/shorter.bin.qvpart", "abc");
  struct Case {
    const char* path;
    std::uint64_t size;
    std::string content;  // afterwards
  } cases[] = {
      {"new/folders/file.bin", 5, std::string(5, '\0')},
      {"kept/longer.bin", 4, "0123"},
      {"kept/shorter.bin", 6, std::string("abc") + std::string(3, '\0')},
      {"empty.bin", 0, ""},
  };
  for (const auto& item : cases) {
    auto staged = prepare_staging_file(c.client(), c.service(), item.path, item.size);
    ASSERT_TRUE(staged) << item.path << ": " << staged.error().full_text();
    EXPECT_EQ(*staged, std::string(item.path) + ".qvpart");
    EXPECT_EQ(c.read(*staged), item.content) << item.path;
  }
  // Prepared again with the same size, nothing changes.
  c.write("kept/longer.bin.qvpart", "9876");
  ASSERT_TRUE(prepare_staging_file(c.client(), c.service(), "kept/longer.bin", 4));
  // The bytes were changed but not the length, so a second preparation that cleared or rebuilt the
  // file would show here.
  EXPECT_EQ(c.read("kept/longer.bin.qvpart"), "9876");

  // A folder or a link in the way is an error, not followed or replaced.
  fs::create_directories(c.root() / "in/the/way.qvpart");
  EXPECT_FALSE(prepare_staging_file(c.client(), c.service(), "in/the/way", 3));
  // The link leads to the parent of the client root. If it were followed, the staging file would
  // be created outside the client.
  fs::create_symlink(dir.path(), c.root() / "linked");
  auto linked = prepare_staging_file(c.client(), c.service(), "linked/file", 3);
  ASSERT_FALSE(linked);
  // The exact message is compared so that some other failure, such as a missing folder, cannot
  // pass for the refusal of the link.
  EXPECT_EQ(linked.error().message, "Ссылки и junction не поддерживаются");
}

// With "data" still a file, no folder "data/sub" can exist, so the staging file cannot stand
// beside its final place. It gets a flat name made from the digest of the release path, and the
// old file stays untouched until the release is swapped in.
TEST(PrepareStagingFile, StagesInTheServiceFolderWhileAFolderOfThePathIsStillAFile) {
  test::TempDir dir;
  test::LockedClient c(dir / "game");
  c.write("data", "the old file that the release turns into a folder");
  auto staged = prepare_staging_file(c.client(), c.service(), "data/sub/file.bin", 7);
  ASSERT_TRUE(staged) << staged.error().full_text();
  EXPECT_EQ(*staged, ".tarnell/staging/" + sha256_hex("data/sub/file.bin") + ".qvpart");
  EXPECT_EQ(*staged, displaced_staging_path("data/sub/file.bin"));
  EXPECT_EQ(length_of(c.root() / *staged), 7u);
  EXPECT_EQ(c.read("data"), "the old file that the release turns into a folder");

  // The caller passes the release path, not the displaced one. The outer result tells of a
  // failure, the inner one whether a staging file exists.
  auto found = open_staged_file(c.client(), c.service(), "data/sub/file.bin");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, *staged);
  // This path is also blocked by the file "data", yet nothing was staged for it. That counts as
  // absent, not as an error.
  auto none = open_staged_file(c.client(), c.service(), "data/other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(CountStagedBytes, CountsWhatIsStagedUpToEachFilesSize) {
  test::TempDir dir;
  test::LockedClient c(dir / "game");
  c.write("a.bin.qvpart", std::string(10, 'x'));   // longer than planned: counts 4
  c.write("b/c.bin.qvpart", std::string(3, 'x'));  // shorter: counts 3
  c.write("d", "a file where a folder of the next path is");
  // The staging file has its full length at once, so it counts 6 although no block has been
  // written to it. The count goes by length and says nothing about verified content.
  ASSERT_TRUE(prepare_staging_file(c.client(), c.service(), "d/e.bin", 6));  // displaced: 6
  const PlannedFile files[] = {{"a.bin", 4}, {"b/c.bin", 8}, {"missing.bin", 100}, {"d/e.bin", 6}, {"zero", 0}};
  auto counted = count_staged_bytes(c.client(), c.service(), files);
  ASSERT_TRUE(counted) << counted.error().full_text();
  // min(10, 4) + min(3, 8) + 0 for the missing file + 6 + 0 = 13.
  EXPECT_EQ(*counted, 13u);

  // The link leads to a real staging file inside the client. It must still make the count fail,
  // not be followed or counted as 0.
  fs::create_symlink(c.root() / "a.bin.qvpart", c.root() / "linked.qvpart");
  const PlannedFile linked[] = {{"linked", 1}};
  EXPECT_FALSE(count_staged_bytes(c.client(), c.service(), linked));
}

// On a file system of 1 MiB: the staging file of a larger release file fails at once with a full
// disk, not later in the middle of the download.
TEST(PrepareStagingFileProbe, DISABLED_FullDisk) {
  const char* base = std::getenv("TARNELL_PROBE_DIR");
  if (base == nullptr) GTEST_SKIP() << "run by PrepareStagingFile.AFullDiskShowsAtOnce";
  const fs::path small = fs::path(base) / "small";
  fs::create_directories(small);
  // A refused mount is reported and the probe ends normally, which lets the parent skip the test
  // where the system does not allow it.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    test::report_line("cannot mount");
    return;
  }
  test::LockedClient c(small / "game");
  auto fits = prepare_staging_file(c.client(), c.service(), "fits.bin", 64 << 10);
  // 8 MiB on a disk of 1 MiB, whereas the 64 KiB before it fit. No data is written here, so the
  // failure must come from reserving the length.
  auto full = prepare_staging_file(c.client(), c.service(), "large.bin", 8 << 20);
  test::report_line(fits ? "fits" : "fits: " + fits.error().full_text());
  // The error number is reported, not the text, so that the parent can compare it with ENOSPC.
  test::report_line(full ? "large prepared" : "large: errno " + std::to_string(full.error().os_error));
}

TEST(PrepareStagingFile, AFullDiskShowsAtOnce) {
  test::TempDir dir;
  const auto lines = test::run_mount_probe("PrepareStagingFileProbe.DISABLED_FullDisk", dir.path());
  if (lines.empty() || lines.front() == "cannot mount") GTEST_SKIP() << "no mount namespace here";
  // The whole list is compared, so a missing, extra or reordered line fails too. The child's
  // stdout is discarded, which keeps the test framework's ordinary output out of the list.
  EXPECT_EQ(lines, (std::vector<std::string>{"fits", "large: errno " + std::to_string(ENOSPC)}));
}

// Staging files, counters and block places all refer to a file by its index: f2.bin is entry 2 in
// sizes_, in staging_, in counters_ and in the first number of a place. A test calls stage before
// it uses staging_ or counters_, which are empty until then.
class StagingWrites : public ::testing::Test {
 protected:
  // Files of the given sizes staged as f0.bin, f1.bin, ...
  void stage(std::initializer_list<std::uint64_t> sizes) {
    std::vector<std::string> paths;
    for (std::uint64_t size : sizes) {
      // The size is appended only after the file is staged, so sizes_.size() is the index of the
      // file being made, and its name agrees with that index.
      const std::string path = "files/f" + std::to_string(sizes_.size()) + ".bin";
      auto staged = prepare_staging_file(c_.client(), c_.service(), path, size);
      ASSERT_TRUE(staged);
      paths.push_back(*staged);
      sizes_.push_back(size);
    }
    staging_.emplace(c_.lock().shared_folder(), std::move(paths));
    counters_.emplace(sizes_, 0);
  }

  UpdateCounts counts() {
    // The lambda receives a reference but returns by value, so the caller gets a snapshot that
    // later writes do not change.
    return counters_->with([](UpdateCounts& c) { return c; });
  }

  // Members are destroyed in reverse order: the open staging files go first, then the client with
  // its lock, and the temporary folder last. Keep this order so that the folder is removed only
  // after its users are gone.
  test::TempDir dir_;
  test::LockedClient c_{dir_ / "game"};
  std::vector<std::uint64_t> sizes_;
  std::optional<StagingFiles> staging_;
  std::optional<UpdateCounters> counters_;
  CancellationToken token_;
};

TEST_F(StagingWrites, ABlockGoesToEveryPlaceAndIsCountedOncePerPlace) {
  stage({6, 3, 0});
  // One block of 3 bytes with three places, each a file index and an offset: file 0 at 0 and at 3,
  // file 1 at 0. One call thus writes 9 bytes and completes both files.
  BlockPlaces places{{sha256_hex("abc"), {{0, 0}, {0, 3}, {1, 0}}}};
  EXPECT_EQ(counts().filesDone, 1u);  // the empty file is done from the start
  EXPECT_EQ(counts().currentFile, 0u);
  ASSERT_TRUE(write_verified_block(sha256_hex("abc"), "abc", *staging_, places, *counters_, token_));
  EXPECT_EQ(c_.read("files/f0.bin.qvpart"), "abcabc");
  EXPECT_EQ(c_.read("files/f1.bin.qvpart"), "abc");
  auto after = counts();
  EXPECT_EQ(after.diskBytes, 9u);
  EXPECT_EQ(after.files[0].done, 6u);
  EXPECT_EQ(after.filesDone, 3u);
  // With every file complete, the current file is one past the last index, here 3 of 0 to 2.
  EXPECT_EQ(after.currentFile, 3u);

  // The digest fits its bytes, so only the missing entry in the places can be the reason for the
  // refusal.
  auto unknown = write_verified_block(sha256_hex("xyz"), "xyz", *staging_, places, *counters_, token_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Нет назначения блока");
  token_.cancel();
  // The bytes differ from those on disk, so a write that slipped past the cancellation would show
  // in the file. The counter must stay at 9 as well.
  auto cancelled = write_verified_block(sha256_hex("abc"), "zzz", *staging_, places, *counters_, token_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(c_.read("files/f1.bin.qvpart"), "abc");
  EXPECT_EQ(counts().diskBytes, 9u);
}

// The hashes here are plain keys: write_verified_block looks up the places by hash and accepts
// bytes that do not match it, so checking the digest is the caller's job.
TEST_F(StagingWrites, TheCurrentFileWaitsForTheFirstIncompleteOneAndThenJumps) {
  stage({2, 0, 2, 2});
  // Files 0, 2 and 3 have two bytes each. File 0 is filled by "a" and "d" at offsets 0 and 1, file
  // 2 by writing "b" twice.
  BlockPlaces places{{"a", {{0, 0}}}, {"b", {{2, 0}}}, {"c", {{3, 0}}}, {"d", {{0, 1}}}};
  auto write = [&](const char* hash) {
    ASSERT_TRUE(write_verified_block(hash, "x", *staging_, places, *counters_, token_));
  };
  write("b");
  // The same place is written twice and counted twice: 1 + 1 reaches the size of 2. The counters
  // add up bytes written and do not notice a repeated place, so a block must be written once in a
  // real run.
  write("b");  // file 2 complete out of order
  EXPECT_EQ(counts().currentFile, 0u);
  // The empty file 1 and the finished file 2. The current file nevertheless stays at 0, the first
  // one still incomplete.
  EXPECT_EQ(counts().filesDone, 2u);
  write("a");
  EXPECT_EQ(counts().currentFile, 0u);
  write("d");  // file 0 complete: past the empty file 1 and the complete file 2
  EXPECT_EQ(counts().currentFile, 3u);
  EXPECT_EQ(counts().filesDone, 3u);
}

TEST_F(StagingWrites, AtMost32FilesStayOpenAndTheLeastRecentlyUsedIsClosedFirst) {
  // 33 files, one more than the cache keeps open.
  stage({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  for (std::uint32_t k = 0; k < 32; ++k) ASSERT_TRUE(staging_->write_at(k, 0, "a"));
  EXPECT_EQ(staging_->open_count(), 32u);
  ASSERT_TRUE(staging_->write_at(0, 0, "b"));  // file 0 is the most recent now; file 1 the least
  ASSERT_TRUE(staging_->write_at(32, 0, "c"));
  EXPECT_EQ(staging_->open_count(), 32u);
  // Asks the system, not the cache, so a handle dropped from the cache but never closed would be
  // found.
  auto open = open_staging_files(c_.root());
  EXPECT_EQ(open.size(), 32u);
  EXPECT_TRUE(open.contains("files/f0.bin.qvpart"));
  EXPECT_FALSE(open.contains("files/f1.bin.qvpart"));
  EXPECT_TRUE(open.contains("files/f32.bin.qvpart"));
  // Written again, the closed one is opened again.
  ASSERT_TRUE(staging_->write_at(1, 0, "d"));
  // Read back while the handles are still open: written bytes are visible through the path without
  // a release.
  EXPECT_EQ(c_.read("files/f1.bin.qvpart"), "d");
  EXPECT_EQ(c_.read("files/f0.bin.qvpart"), "b");
  staging_->release();
  EXPECT_EQ(staging_->open_count(), 0u);
  EXPECT_TRUE(open_staging_files(c_.root()).empty());
}

TEST_F(StagingWrites, ConcurrentWritesLandWholeWhileTheCacheTurnsOver) {
  // 40 files of 64 blocks each, written by 8 threads in an interleaved order, so that the cache of
  // 32 handles keeps closing handles that other threads may still be writing through.
  constexpr std::uint32_t kFiles = 40, kBlocks = 64, kBlock = 512;
  std::vector<std::string> paths;
  for (std::uint32_t k = 0; k < kFiles; ++k) {
    auto staged = prepare_staging_file(c_.client(), c_.service(), "c/f" + std::to_string(k), kBlocks * kBlock);
    ASSERT_TRUE(staged);
    paths.push_back(*staged);
    sizes_.push_back(kBlocks * kBlock);
  }
  staging_.emplace(c_.lock().shared_folder(), paths);
  counters_.emplace(sizes_, 0);
  BlockPlaces places;
  std::vector<std::pair<std::string, std::string>> blocks;
  for (std::uint32_t k = 0; k < kFiles; ++k)
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
      std::string bytes(kBlock, static_cast<char>('A' + (k + b) % 26));
      // The tag is unique because a file has 64 blocks, fewer than the factor of 1000: file 3,
      // block 7 gives "3007:". Distinct blocks give each hash exactly one place, so a misplaced
      // write cannot go unseen.
      const std::string tag = std::to_string(k * 1000 + b) + ":";
      bytes.replace(0, tag.size(), tag);  // every block different, all of the same length
      std::string hash = sha256_hex(bytes);
      places[hash].push_back({k, std::uint64_t{b} * kBlock});
      blocks.emplace_back(hash, bytes);
    }
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The atomic increment hands each index to one thread only, and a thread ends once it draws
      // an index past the last block.
      for (std::size_t i; (i = next++) < blocks.size();) {
        // Stride through the files so that neighbours in time hit different files.
        const auto& [hash, bytes] = blocks[(i % kFiles) * kBlocks + i / kFiles];
        if (!write_verified_block(hash, bytes, *staging_, places, *counters_, token_)) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  staging_->release();
  for (std::uint32_t k = 0; k < kFiles; ++k) {
    std::string expected;
    for (std::uint32_t b = 0; b < kBlocks; ++b) expected += blocks[k * kBlocks + b].second;
    // Compared inside ASSERT_TRUE so that a failure prints the path and not two contents of 32
    // KiB.
    ASSERT_TRUE(c_.read(paths[k]) == expected) << paths[k];
  }
  auto done = counts();
  EXPECT_EQ(done.diskBytes, std::uint64_t{kFiles} * kBlocks * kBlock);
  EXPECT_EQ(done.filesDone, kFiles);
  EXPECT_EQ(done.currentFile, kFiles);
}

TEST(ReadLocalBlock, GivesTheBlockOnlyWhileItStillHasItsDigest) {
  test::TempDir dir;
  test::LockedClient c(dir / "game");
  c.write("system/a.dat", "0123456789");
  c.write("system/b.dat.qvpart", "....BLOCK...");
  c.write("data", "a file");
  // Creates the displaced staging file, since "data" is a file. Its content is then overwritten,
  // so that a place in the service folder can be read like any other.
  ASSERT_TRUE(prepare_staging_file(c.client(), c.service(), "data/x", 8));
  auto displaced = displaced_staging_path("data/x");
  c.write(displaced, "..BLOCK.");
  const std::string digest = sha256_hex("BLOCK");

  struct Case {
    LocalPlace place;
    std::uint64_t size;
    std::string hash;
    std::string outcome;  // the bytes, or the error's message
  } cases[] = {
      {{"system/a.dat", 3}, 4, sha256_hex("3456"), "3456"},
      {{"system/b.dat.qvpart", 4}, 5, digest, "BLOCK"},
      {{displaced, 2}, 5, digest, "BLOCK"},
      {{"system/a.dat", 0}, 4, sha256_hex("3456"), "Локальный блок изменился"},
      {{"system/missing.dat", 0}, 4, digest, "Локальный файл отсутствует"},
      {{"nothing/here.dat", 0}, 4, digest, "Локальный файл отсутствует"},
      {{"data/inside", 0}, 4, digest, "Локальный файл отсутствует"},
  };
  for (const auto& item : cases) {
    // The first three cases find the block in an installed file, a staging file and a displaced
    // one. The fourth asks for the digest of "3456" at offset 0, where "0123" stands. In
    // "data/inside" the parent is a file, which counts as a missing file too.
    auto got = read_local_block(c.client(), c.service(), item.place, item.hash, item.size);
    EXPECT_EQ(got ? *got : got.error().message, item.outcome) << item.place.path << "@" << item.place.offset;
  }
  // A file now shorter than the block: the read's own error, never a block of other bytes.
  auto short_file = read_local_block(c.client(), c.service(), {"system/a.dat", 8}, sha256_hex("89"), 4);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().os_error, ENODATA);
}

TEST(StagedFileDigest, HashesTheRestOfTheFileThroughAnyBufferAndStopsWhenCancelled) {
  test::TempDir dir;
  test::LockedClient c(dir / "game");
  std::string content;
  for (int i = 0; i < 5000; ++i) content += std::to_string(i);
  c.write("f.bin", content);
  // The content has 18890 bytes, so the buffers cover one byte at a time, sizes that leave a
  // partial last read, and a buffer larger than the whole file.
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    // Opened anew for each buffer, because the digest starts at the handle's current position and
    // leaves it at the end.
    auto file = core::open_file_beneath(c.client(), c.service(), "f.bin", false);
    ASSERT_TRUE(file.opened());
    std::vector<char> buffer(size);
    auto digest = staged_file_digest(file.handle, buffer, CancellationToken());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_hex(content)) << size;
  }
  auto file = core::open_file_beneath(c.client(), c.service(), "f.bin", false);
  std::vector<char> buffer(100);
  // Moves the position past the first 100 bytes, so the digest below covers only the rest.
  ASSERT_TRUE(platform::read_some(file.handle, buffer));
  EXPECT_EQ(*staged_file_digest(file.handle, buffer, CancellationToken()), sha256_hex(content.substr(100)));
  CancellationToken cancelled;
  cancelled.cancel();
  // The handle already stands at the end of the file. Cancellation must win even when nothing is
  // left to read, otherwise the digest of no bytes would come back.
  auto stopped = staged_file_digest(file.handle, buffer, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
}

TEST(MakeIndexEntry, RecordsTheReleaseFactsAndTheLastWriteTime) {
  const ReleaseFileFacts facts{"a/b.bin", 12, std::string(64, 'a'), {8, 4}, 0b101};
  IndexEntry entry = make_index_entry(facts, {0, 0});
  EXPECT_EQ(entry, (IndexEntry{12, 621'355'968'000'000'000, std::string(64, 'a'), std::vector<std::uint64_t>{8, 4},
                               0b101, false}));
  // One second adds 10'000'000 and 500 nanoseconds add 5, so the index time counts in steps of 100
  // nanoseconds.
  EXPECT_EQ(make_index_entry(facts, {1, 500}).modified, 621'355'968'010'000'005);
  // Before 1970 there is no index time: recorded as unknown, so the file is hashed next time.
  EXPECT_EQ(make_index_entry(facts, {-1, 0}).modified, kModifiedUnknown);
  // An empty file has an empty list of blocks, not none.
  EXPECT_EQ(make_index_entry({"e", 0, std::string(64, 'b'), {}, 0}, {5, 0}).chunkSizes, std::vector<std::uint64_t>{});
}

TEST(ReleaseFileFacts, TakeTheBlockSizesFromTheReleaseBlocks) {
  // Local types suffice because release_file_facts accepts any file and block types with these
  // member names.
  struct Block {
    std::uint64_t size;
  };
  struct File {
    std::string path;
    std::uint64_t size;
    std::string sha256;
    std::vector<std::uint32_t> chunks;
    std::uint64_t languageMask;
  };
  const Block blocks[] = {{4}, {7}, {1}};
  // The chunks are positions in the list of blocks: 1, 0, 0 give the sizes 7, 4, 4, in file order
  // and with the repeat kept. They add up to the file's 15 bytes.
  const File file{"x/y", 15, std::string(64, 'c'), {1, 0, 0}, 2};
  EXPECT_EQ(release_file_facts(file, std::span<const Block>(blocks)),
            (ReleaseFileFacts{"x/y", 15, std::string(64, 'c'), {7, 4, 4}, 2}));
}

}  // namespace
}  // namespace tarnell::client
