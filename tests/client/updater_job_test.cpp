// The client update job end to end: a signed release on a release-server double and a mirror,
// the release check and the inspection making the plan, and the job carrying it out: a fresh
// install, an update that reuses local blocks, a block found only on the mirror, Retry-After,
// the fifth counted failure, pause and a second run, cancel, a pointer that expires during the
// download, and the checks before anything is touched.

#include "client/updater_job.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "client/release_descriptions.hpp"
#include "client/updater_journals.hpp"
#include "common/temp_dir.hpp"
#include "release/release_manifest_test_helpers.hpp"
#include "release/release_pointer.hpp"
#include "release/release_publication.hpp"
#include "update_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::Codec;
using test::ReleaseBuilder;
using test::Response;

// Progress records as the job hands them over.
struct Records {
  // The sink given to the job appends under this lock while a test thread may be reading, as the
  // pausing thread does when it polls disk_bytes().
  std::mutex mutex;
  std::vector<TransferProgress> all;

  // Returns a snapshot by value, so a test can walk the records without holding the lock.
  std::vector<TransferProgress> copy() {
    std::lock_guard lock(mutex);
    return all;
  }
  // Takes the figure from the newest record and gives 0 before the first one arrives, so a poller
  // can start before the job has reported anything.
  std::uint64_t disk_bytes() {
    std::lock_guard lock(mutex);
    return all.empty() ? 0 : all.back().diskBytes;
  }
};

// Waits between attempts: recorded, and waited a twentieth of their length.
struct Waits {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> all;
  std::vector<std::chrono::milliseconds> copy() {
    std::lock_guard lock(mutex);
    return all;
  }
};

// The shared pointer and the token are taken by value because they live on in the coroutine frame
// while it is suspended; references could dangle by the time it resumes.
Task<Status> shortened_wait(std::shared_ptr<Waits> waits, std::chrono::milliseconds d, CancellationToken token) {
  {
    // The inner scope ends the lock before the co_await. Held across the suspension, it would
    // block copy() for the whole sleep and might be unlocked on another thread.
    std::lock_guard lock(waits->mutex);
    waits->all.push_back(d);
  }
  // The list keeps the full length while the sleep is short: a wait of 3000 ms is recorded as 3000
  // and takes 150 ms. The token still cuts it short.
  co_return co_await sleep_for(d / 20, token);
}

// A handler that answers the first request with `first` and every later one with the block.
test::Handler first_then_block(Response first, const test::StoredBlock& block) {
  // The count sits behind a shared pointer so that copies of the handler share it; with a count of
  // its own, each copy would give the `first` answer again.
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [seen, first, stored = block.stored](const test::RecordedRequest&) {
    // fetch_add returns the value before the increment, so just one request sees 0 even when
    // several arrive at once.
    if (seen->fetch_add(1) == 0) return first;
    return Response::text(200, stored, "application/octet-stream");
  };
}

// Each test runs against a temporary client folder and two servers. The usual path is publish(),
// then plan() and update(), or install() for both; afterwards the test compares the files on disk,
// the request counts, the progress records and the recorded waits. parallel_, rate_ and any
// special block routes must be set before the job starts.
class UpdateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = core::build_http_client();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use an
    // empty api_.
    ASSERT_TRUE(api);
    api_ = *api;
  }

  // The primary stands first and the mirror second; tests that break or stall a block on the
  // primary count on it being asked first.
  std::vector<std::string> sources() const { return {primary_.source(), mirror_.source()}; }

  // Publishes the release (pointer and manifest on both servers) and serves its blocks on both.
  test::Publication publish(const ReleaseBuilder& release, std::uint64_t sequence, std::int64_t expires_in = 86'400) {
    // The lifetime is in seconds, a day unless a test asks for less. Plain routes for all blocks
    // are registered on both servers here, so a test that wants another answer for one block sets
    // its route after this call.
    auto publication = release.publish(sequence, expires_in);
    primary_.publish(publication);
    mirror_.publish(publication);
    test::serve_blocks(primary_.http(), release);
    test::serve_blocks(mirror_.http(), release);
    return publication;
  }

  Result<UpdatePlan> plan() {
    ReleaseLoadRequest request;
    request.client_folder = root_;
    // The trust state and the manifest cache lie under data_, outside the client folder, so they
    // don't show up when a test lists the client's files. They persist between runs of one test,
    // and each later publication there has a higher sequence.
    request.channel = release::ReleaseChannel{api_, sources(), test::release_public_key(),
                                              data_ / "client-release-trust", data_ / "manifest-cache"};
    request.language = "ru";
    return rt_.block_on(load_release_descriptions(std::move(request)));
  }

  UpdateChannel channel() {
    UpdateChannel c;
    c.http = api_;
    c.sources = sources();
    c.parallel = parallel_;
    c.rate = rate_;
    // A local copy lets the callback own the list through the shared pointer instead of capturing
    // the fixture itself.
    auto waits = waits_;
    c.fetch.wait = [waits](std::chrono::milliseconds d, const CancellationToken& t) {
      return shortened_wait(waits, d, t);
    };
    return c;
  }

  // `cancel` selects what a cancelled token means. With no value the job gets an empty callback;
  // false makes the stop a pause that keeps journal and staging files; true makes it a cancel that
  // discards them. The call blocks until the job has ended, so a test that stops it midway needs a
  // second thread.
  Status update(UpdatePlan plan, CancellationToken token = {}, std::optional<bool> cancel = std::nullopt) {
    auto records = records_;
    ProgressSink sink = [records](const TransferProgress& p) {
      std::lock_guard lock(records->mutex);
      records->all.push_back(p);
    };
    CancelRequested cancelled;
    if (cancel) cancelled = [flag = *cancel] { return flag; };
    return rt_.block_on(run_client_update(std::move(plan), sink, channel(), token, cancelled));
  }

  // Release check, inspection and update in one go.
  Status install() {
    auto p = plan();
    // A failed check or inspection comes back as the result of the install, so a test that expects
    // an error can receive it from either stage.
    if (!p) return fail(std::move(p).error());
    return update(std::move(*p));
  }

  // Adds up both servers, so an expected count of 1 means one download in total, whichever server
  // gave it.
  std::size_t requests(const ReleaseBuilder&, const std::string& hash) {
    return test::block_requests(primary_.http(), hash) + test::block_requests(mirror_.http(), hash);
  }
  std::size_t all_block_requests(const ReleaseBuilder& release) {
    // blocks() is keyed by hash, so a block used in several places is counted once. Requests for
    // blocks outside the given release are not included.
    std::size_t n = 0;
    for (const auto& [hash, block] : release.blocks()) n += requests(release, hash);
    return n;
  }
  // Called between two runs, so that the counts read afterwards belong to the second run alone.
  void clear_requests() {
    primary_.http().clear_requests();
    mirror_.http().clear_requests();
  }
  // The primary's first answer for the block stalls after a few bytes until release_stalls();
  // later ones serve it when `then_serve`, else stall too. Returns the hash.
  std::string stall_on_primary(const ReleaseBuilder& release, const std::string& hash, bool then_serve) {
    // Only the primary's route changes; the mirror still serves the whole block. A hash that is
    // not in the release makes at() throw.
    const auto& block = release.blocks().at(hash);
    Response stall = Response::text(200, block.stored);
    stall.stall_after = 10;
    if (then_serve)
      primary_.http().route("GET", test::block_route(hash), first_then_block(stall, block));
    else
      primary_.http().route("GET", test::block_route(hash), stall);
    return hash;
  }
  // The tests expect this journal to be gone after a success or a cancel, and still there after a
  // pause, a failed download or an expired pointer.
  bool journal_exists() const { return fs::exists(root_ / ".tarnell/update.json"); }

  Runtime rt_{4, 4};
  // Members are initialised in the order of declaration, and root_ and data_ are built from dir_,
  // so dir_ has to stay above them.
  test::TempDir dir_;
  fs::path root_ = dir_ / "Game";
  fs::path data_ = dir_ / "data";
  test::ReleaseServer primary_{false}, mirror_{false};
  core::ApiClient api_;
  // Tests lower this when the order matters: with 1, a failing block keeps every other block from
  // being requested.
  std::uint32_t parallel_ = 6;
  std::uint64_t rate_ = 0;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
};

constexpr std::size_t kBlock = 64 * 1024;

// Version 1: blocks raw, zstd and Brotli; one block in three places; an empty file.
ReleaseBuilder first_release() {
  ReleaseBuilder r("1.0.0");
  // Five full blocks and a sixth of 1000 bytes, so the short last block of a file is covered too.
  const std::string a = test::seeded_bytes(5 * kBlock + 1000, 1);
  r.add("system/L2.exe", test::seeded_bytes(100'000, 2, false), kBlock, Codec::raw);
  r.add("data/a.bin", a, kBlock, Codec::zstd);
  r.add("data/b.bin", test::seeded_bytes(3 * kBlock, 3), kBlock, Codec::br);
  // Exactly one block long, so both copies at the start of c.bin fall on block boundaries and
  // match the first block of a.bin.
  const std::string shared = a.substr(0, kBlock);
  r.add("data/c.bin", shared + shared + test::seeded_bytes(1000, 4), kBlock, Codec::zstd);
  // This file has no content to fetch, so no block request stands for it; the job has to create it
  // all the same and count it among the finished files.
  r.add("empty.txt", "");
  return r;
}

TEST_F(UpdateJob, AFreshInstallFetchesEachBlockOnceAndReportsItsWay) {
  const auto release = first_release();
  publish(release, 1);
  ASSERT_TRUE(install());

  EXPECT_EQ(test::client_files(root_), release.files());
  EXPECT_TRUE(test::staging_files(root_).empty());
  EXPECT_FALSE(journal_exists());
  auto index = open_client_index(root_);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->version, "1.0.0");
  EXPECT_EQ(index->files.size(), release.files().size());
  // The block shared by a.bin and c.bin must also have been requested only once, though it is
  // written in three places.
  for (const auto& [hash, block] : release.blocks()) EXPECT_EQ(requests(release, hash), 1u) << hash;

  const auto records = records_->copy();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().phase, "prepare");
  EXPECT_EQ(records.front().done, 0u);
  // The preparation counts files, five here with the empty one; the download records below count
  // bytes.
  EXPECT_EQ(records.front().total, 5u);
  EXPECT_FALSE(records.front().downloadTotal);
  // Phases in order: prepare, download, apply; one transfer id from the download on.
  const std::vector<std::string> order = {"prepare", "download", "apply"};
  // This position only moves forward. A "download" record after an "apply" one would push it from
  // 2 to 3, past the end, and fail the check below; a phase may repeat, though, and steps over
  // those not seen.
  std::size_t at = 0;
  std::optional<std::string> transfer;
  std::uint64_t total_bytes = 0;
  for (const auto& f : release.manifest().files) total_bytes += f.size;
  // Packed sizes are summed once per distinct block, since that is what crosses the network, while
  // total_bytes above counts each file in full.
  std::uint64_t packed = 0;
  for (const auto& [hash, block] : release.blocks()) packed += block.chunk.packed;
  for (const auto& r : records) {
    while (at < order.size() && r.phase != order[at]) ++at;
    ASSERT_LT(at, order.size()) << "phase " << r.phase << " out of order";
    if (r.phase == "prepare") continue;
    EXPECT_TRUE(std::regex_match(r.transferId, std::regex("[0-9a-f]{32}")));
    if (!transfer) transfer = r.transferId;
    EXPECT_EQ(r.transferId, *transfer);
    EXPECT_EQ(r.downloadTotal, packed);
    if (r.phase == "download") {
      EXPECT_EQ(r.total, total_bytes);
    }
  }
  // Searched from the back because apply records follow the download; the check after it guards
  // the dereference in case no download record exists.
  const auto last_download =
      std::find_if(records.rbegin(), records.rend(), [](const auto& r) { return r.phase == "download"; });
  ASSERT_NE(last_download, records.rend());
  EXPECT_EQ(last_download->diskBytes, total_bytes) << "the shared block counts at each of its places";
  EXPECT_EQ(last_download->networkBytes, packed);
  EXPECT_EQ(last_download->filesDone, 5u);
  EXPECT_EQ(records.back().phase, "apply");
}

TEST_F(UpdateJob, AnUpdateCopiesTheBlocksItHasAndFetchesOnlyTheNewOnes) {
  const auto first = first_release();
  publish(first, 1);
  ASSERT_TRUE(install());

  // Version 2: one block of a.bin changed, b.bin copied to a new path, empty.txt gone.
  ReleaseBuilder second("2.0.0");
  std::string a = first.files().at("data/a.bin");
  // Overwrites 100 bytes at offset 131072, the start of the third block. The length stays the
  // same, so the blocks after it keep their content and only index 2 is new.
  a.replace(2 * kBlock, 100, std::string(100, '!'));
  second.add("system/L2.exe", first.files().at("system/L2.exe"), kBlock, Codec::raw);
  second.add("data/a.bin", a, kBlock, Codec::zstd);
  second.add("data/b.bin", first.files().at("data/b.bin"), kBlock, Codec::br);
  second.add("data/copy-of-b.bin", first.files().at("data/b.bin"), kBlock, Codec::br);
  second.add("data/c.bin", first.files().at("data/c.bin"), kBlock, Codec::zstd);
  publish(second, 2);
  clear_requests();
  // Without this, records of the first install would still be in the list and could satisfy or
  // spoil the phase checks below.
  records_->all.clear();
  ASSERT_TRUE(install());
  EXPECT_EQ(test::client_files(root_), second.files());
  const std::string changed = second.blocks_of("data/a.bin")[2];
  EXPECT_EQ(requests(second, changed), 1u);
  EXPECT_EQ(all_block_requests(second), 1u) << "every other block came from the disk";
  const auto records = records_->copy();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) { return r.phase == "copy"; }));

  // Version 3: a new file made of blocks that installed files hold; nothing is left to download,
  // and no fetch starts.
  ReleaseBuilder third("3.0.0");
  for (const auto& f : second.manifest().files) {
    // Reading the first chunk is valid because version 2 has no empty file; one without chunks
    // would make front() undefined.
    const Codec codec = second.manifest().chunks[f.chunks.front()].codec;
    third.add(f.path, second.files().at(f.path), kBlock, codec);
  }
  // The part from a.bin is exactly two blocks long, so the content of c.bin starts on a boundary
  // and its blocks keep their hashes. A shift of even one byte would make new blocks that need a
  // download.
  third.add("data/another.bin", second.files().at("data/a.bin").substr(0, 2 * kBlock) + second.files().at("data/c.bin"),
            kBlock, Codec::zstd);
  publish(third, 3);
  clear_requests();
  records_->all.clear();
  ASSERT_TRUE(install());
  EXPECT_EQ(test::client_files(root_), third.files());
  EXPECT_EQ(all_block_requests(third), 0u);
  const auto moved = records_->copy();
  EXPECT_FALSE(std::any_of(moved.begin(), moved.end(), [](const auto& r) { return r.phase == "download"; }));
}

// A file that turns into a folder, and a folder that turns into a file, between two releases:
// the update replaces one by the other both ways. A folder that also holds a file of the
// player's is left alone, and the update says why.
TEST_F(UpdateJob, AFileAndAFolderTradePlacesBetweenReleases) {
  ReleaseBuilder first("1.0.0");
  // Here `text` is a folder with a nested one and `maps` a file; version 2 swaps the two kinds,
  // and version 3 swaps them back.
  first.add("system/L2.exe", test::seeded_bytes(10'000, 2, false), kBlock, Codec::raw);
  first.add("text/strings.txt", "strings", kBlock, Codec::zstd);
  first.add("text/deeper/more.txt", "more", kBlock, Codec::zstd);
  first.add("maps", "a file of maps", kBlock, Codec::zstd);
  publish(first, 1);
  ASSERT_TRUE(install());

  ReleaseBuilder second("2.0.0");
  second.add("system/L2.exe", first.files().at("system/L2.exe"), kBlock, Codec::raw);
  second.add("text", "now a file", kBlock, Codec::zstd);
  second.add("maps/world.map", "now a folder", kBlock, Codec::zstd);
  publish(second, 2);
  auto updated = install();
  ASSERT_TRUE(updated) << updated.error().full_text();
  EXPECT_EQ(test::client_files(root_), second.files());
  EXPECT_FALSE(journal_exists());

  ReleaseBuilder third("3.0.0");
  for (const auto& [path, bytes] : first.files()) third.add(path, bytes, kBlock, Codec::zstd);
  publish(third, 3);
  updated = install();
  ASSERT_TRUE(updated) << updated.error().full_text();
  EXPECT_EQ(test::client_files(root_), third.files());

  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the next install looks at the folder.
  std::ofstream(root_ / "text/deeper/mine.txt") << "the player's";
  // The content of version 2 again under a higher sequence. It needs `text` to be a file, which
  // would mean removing the player's file below it.
  publish(second, 4);
  updated = install();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "Не удалось проверить структуру папок клиента");
  // The outer message names only the step that failed; the conflict itself is in the cause.
  ASSERT_TRUE(updated.error().cause);
  EXPECT_EQ(updated.error().cause->message, "Конфликт файла и папки в клиенте");
  // The expected state is all of version 3 plus the player's file, so the refused update must not
  // have changed any part of the client.
  auto kept = third.files();
  kept["text/deeper/mine.txt"] = "the player's";
  EXPECT_EQ(test::client_files(root_), kept);
}

TEST_F(UpdateJob, ABlockMissingOnTheServerComesFromTheMirror) {
  const auto release = first_release();
  publish(release, 1);
  const std::string missing = release.blocks_of("data/b.bin")[1];
  // Set after publish(), which has already given the primary a working route for this block.
  primary_.http().route("GET", test::block_route(missing), Response::text(404, "gone"));
  ASSERT_TRUE(install());
  EXPECT_EQ(test::client_files(root_), release.files());
  EXPECT_EQ(test::block_requests(primary_.http(), missing), 1u);
  EXPECT_EQ(test::block_requests(mirror_.http(), missing), 1u);
  for (const auto& r : mirror_.http().requests())
    if (r.path == test::block_route(missing)) {
      // The retry carries a query of 32 hex digits. The count of one mirror request checked above
      // makes sure this loop has something to test.
      EXPECT_TRUE(std::regex_match(r.query, std::regex("retry=[0-9a-f]{32}")));
    }
  // One failure gives one wait, recorded at its full 500 ms.
  EXPECT_EQ(waits_->copy(), (std::vector<std::chrono::milliseconds>{500ms}));
}

TEST_F(UpdateJob, RetryAfterIsHonouredAndTheBlockWaitsForTheNetworkMeanwhile) {
  const auto release = first_release();
  publish(release, 1);
  const std::string busy = release.blocks_of("data/a.bin")[3];
  // The server names its delay in seconds, so "3" must appear below as a single wait of 3000 ms,
  // in place of the 500 ms seen after a plain 404.
  primary_.http().route(
      "GET", test::block_route(busy),
      first_then_block(Response::text(503, "busy").header("Retry-After", "3"), release.blocks().at(busy)));
  ASSERT_TRUE(install());
  EXPECT_EQ(test::client_files(root_), release.files());
  EXPECT_EQ(waits_->copy(), (std::vector<std::chrono::milliseconds>{3000ms}));
  const auto records = records_->copy();
  // The flag has to be raised in some record during the wait and be down again in the last one, or
  // the display would go on showing a lost network.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) { return r.waitingForNetwork; }));
  EXPECT_FALSE(records.back().waitingForNetwork);
}

TEST_F(UpdateJob, TheFifthCountedFailureEndsTheJobAndNoFurtherBlockStarts) {
  const auto release = first_release();
  publish(release, 1);
  const std::string broken = release.blocks_of("system/L2.exe")[0];  // the first block of the download
  for (auto* server : {&primary_, &mirror_})
    server->http().route("GET", test::block_route(broken), Response::text(404, "gone"));
  // With one download at a time the failing block holds the only slot, so the five requests for it
  // must also be all the requests of the job.
  parallel_ = 1;
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Не удалось получить проверенный блок: HTTP 404");
  // The failures count across both servers together, not five for each.
  EXPECT_EQ(requests(release, broken), 5u);
  EXPECT_EQ(all_block_requests(release), 5u);
  EXPECT_TRUE(journal_exists()) << "a failed job leaves its journal and staging files";
  // A staging file exists for each file of the release, even though no block has arrived.
  EXPECT_EQ(test::staging_files(root_).size(), release.files().size());
  EXPECT_TRUE(test::client_files(root_).size() == release.files().size());  // only the staging files
}

TEST_F(UpdateJob, PauseKeepsTheStagedBlocksAndTheNextRunFetchesOnlyTheRest) {
  const auto release = first_release();
  publish(release, 1);
  const std::string stalled = stall_on_primary(release, release.blocks_of("data/b.bin")[0], true);
  // One slot hangs on the stalled block while the other goes on staging blocks, which gives the
  // pause something to keep.
  parallel_ = 2;
  auto p = plan();
  ASSERT_TRUE(p) << p.error().full_text();
  CancellationToken token;
  std::thread pauser([&] {
    // Waits until the stalled block was requested and 196608 bytes are on disk. The loop gives up
    // after 2000 rounds of 5 ms, about ten seconds, and cancels anyway, so a hanging job can't
    // block the test here.
    for (int i = 0;
         i < 2000 && !(test::block_requests(primary_.http(), stalled) > 0 && records_->disk_bytes() >= 3 * kBlock); ++i)
      std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  auto result = update(std::move(*p), token, false);
  // Joined before any ASSERT, because a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  pauser.join();
  primary_.http().release_stalls();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Операция отменена");
  EXPECT_TRUE(journal_exists());
  const auto staged = test::staged_blocks(root_, release);
  // The bound is lower than the three blocks' worth of bytes awaited above because diskBytes
  // counts places: the shared block alone adds three.
  EXPECT_GE(staged.size(), 2u);
  EXPECT_FALSE(staged.contains(stalled));

  clear_requests();
  ASSERT_TRUE(install());
  EXPECT_EQ(test::client_files(root_), release.files());
  for (const auto& hash : staged) EXPECT_EQ(requests(release, hash), 0u) << "staged before the pause: " << hash;
  // The primary used up its stall in the first run, so one request now brings the whole block.
  EXPECT_EQ(requests(release, stalled), 1u);
  EXPECT_FALSE(journal_exists());
}

TEST_F(UpdateJob, CancelDiscardsTheJournalAndTheStagingFiles) {
  const auto release = first_release();
  publish(release, 1);
  // Passing false makes the primary stall on every request for this block, so it can't complete
  // there before the cancel arrives.
  const std::string stalled = stall_on_primary(release, release.blocks_of("data/b.bin")[0], false);
  auto p = plan();
  ASSERT_TRUE(p);
  CancellationToken token;
  std::thread canceller([&] {
    // Once an answer has stalled, the download is under way, so the cancel strikes a job in
    // progress and not one that has yet to start.
    primary_.http().wait_for_stalls(1);
    token.cancel();
  });
  auto result = update(std::move(*p), token, true);
  canceller.join();
  primary_.http().release_stalls();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Операция отменена");
  EXPECT_FALSE(journal_exists());
  EXPECT_TRUE(test::staging_files(root_).empty());
  EXPECT_TRUE(test::client_files(root_).empty());
}

TEST_F(UpdateJob, APointerThatExpiresDuringTheDownloadStopsTheJobBeforeTheSwap) {
  const auto release = first_release();
  // Taken before publishing, so the moment computed here can't lie later because of the time that
  // publishing takes. The steady clock keeps the wait unaffected by changes of the system time.
  const auto expires_at = std::chrono::steady_clock::now() + 4s;
  publish(release, 1, 4);
  const std::string stalled = stall_on_primary(release, release.blocks_of("data/a.bin")[0], true);
  auto p = plan();
  ASSERT_TRUE(p) << p.error().full_text();
  std::thread releaser([&] {
    primary_.http().wait_for_stalls(1);
    // The stalled block holds the download open until 1.5 seconds past the expiry, so the job
    // can't reach the swap while the pointer is still valid.
    std::this_thread::sleep_until(expires_at + 1500ms);
    primary_.http().release_stalls();  // the cut body is retried and the block comes
  });
  auto result = update(std::move(*p));
  releaser.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(release::is_publication_expired(result.error())) << result.error().full_text();
  // One request for the body that was cut and at least one more for the retry, on either server.
  EXPECT_GE(requests(release, stalled), 2u);
  // No apply journal means that the swap had not begun; the update journal checked below stays for
  // a later run.
  EXPECT_FALSE(fs::exists(root_ / ".tarnell/apply.json"));
  EXPECT_EQ(test::client_files(root_).count("data/a.bin"), 0u) << "nothing was swapped in";
  EXPECT_TRUE(journal_exists());
}

TEST_F(UpdateJob, RefusalsBeforeAnythingIsTouched) {
  const auto release = first_release();
  publish(release, 1);
  auto p = plan();
  ASSERT_TRUE(p);
  // Clears whatever the planning left in the client folder, so that the checks below can prove
  // that a refused job doesn't even create it.
  fs::remove_all(root_);

  // Each case alters its own copy of the valid plan, so that one refusal can't influence the next.
  UpdatePlan stale = *p;
  stale.release.stale = true;
  auto refused = update(std::move(stale));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Для обновления нужен свежий указатель выпуска");
  EXPECT_TRUE(records_->copy().empty()) << "no progress message";
  EXPECT_FALSE(fs::exists(root_));

  UpdatePlan cancelled = *p;
  CancellationToken token;
  token.cancel();
  auto stopped = update(std::move(cancelled), token);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Операция отменена");
  EXPECT_FALSE(fs::exists(root_));

  // A release larger than any disk: 2^18 places of one 4 MiB block make a file of 1 TiB.
  UpdatePlan huge = *p;
  auto& manifest = huge.release.manifest;
  // The chunk is described but never served: the refusal has to come from the sizes in the plan,
  // before any download.
  manifest.chunks.push_back({test::digest("huge"), 4'194'304, 4'194'304, Codec::raw});
  release::File big;
  big.path = "data/huge.bin";
  big.size = 1ull << 40;
  // All 262144 places point to the chunk just added, at 4194304 bytes each, which gives the size
  // of 2^40 set above.
  big.chunks.assign(1u << 18, static_cast<std::uint32_t>(manifest.chunks.size() - 1));
  manifest.files.push_back(big);
  huge.files_to_fetch.push_back(static_cast<std::uint32_t>(manifest.files.size() - 1));
  // The amount to write is a field of its own in the plan, so it has to grow along with the added
  // file for the space check to notice it.
  huge.write_bytes += big.size;
  // Computed before the plan is moved into update(), since its fields should not be read
  // afterwards.
  const std::uint64_t needed = huge.write_bytes + kFreeSpaceMargin;
  auto full = update(std::move(huge));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Недостаточно места: требуется " + std::to_string(needed) + " байт");
  EXPECT_TRUE(test::staging_files(root_).empty());
}

TEST(UpdateChecks, FreeSpaceCountsTheMarginAndWhatIsStaged) {
  EXPECT_TRUE(check_free_space(1000, 0, 1000 + kFreeSpaceMargin));
  // One byte below the limit. The message gives the full need: 1000 bytes plus a margin of
  // 67108864 make 67109864.
  auto short_by_one = check_free_space(1000, 0, 999 + kFreeSpaceMargin);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().message, "Недостаточно места: требуется 67109864 байт");
  // The 400 bytes already staged are taken off the 1000, so 600 plus the margin is just enough,
  // and one byte less fails.
  EXPECT_TRUE(check_free_space(1000, 400, 600 + kFreeSpaceMargin));
  EXPECT_FALSE(check_free_space(1000, 400, 599 + kFreeSpaceMargin));
  EXPECT_TRUE(check_free_space(0, 0, kFreeSpaceMargin));
}

TEST(UpdateChecks, PathsOfThePlanFollowTheUpdateTargetRules) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  UpdatePlan plan;
  plan.client_folder = root;
  // Builds a plan from bare paths: each file goes into the manifest and its index into
  // files_to_fetch, while removals stay plain strings. Both lists must be checked, as the cases
  // below show.
  auto with = [&](std::vector<std::string> files, std::vector<std::string> removals) {
    UpdatePlan p = plan;
    for (auto& path : files) {
      release::File f;
      f.path = path;
      p.release.manifest.files.push_back(f);
      p.files_to_fetch.push_back(static_cast<std::uint32_t>(p.release.manifest.files.size() - 1));
    }
    p.removals = std::move(removals);
    return p;
  };
  // The reserved folder name counts only at the root and in any letter case: ".Tarnell/state.json"
  // is refused, "sub/.TARNELL/x" accepted. The staging suffix is also matched regardless of case,
  // and removals follow the same rules as files.
  const struct {
    std::vector<std::string> files, removals;
    // Relative to the client folder; without a value the check gets no launcher folder.
    std::optional<std::string> launcher;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"data/a.bin", "sub/.TARNELL/x"}, {"old.bin"}, std::nullopt, ""},
      {{".Tarnell/state.json"}, {}, std::nullopt, "Служебный путь в обновлении"},
      {{"data/a.bin.QVPART"}, {}, std::nullopt, "Служебный путь в обновлении"},
      {{"data/a.bin"}, {".tarnell/update.json"}, std::nullopt, "Служебный путь в обновлении"},
      {{"../outside"}, {}, std::nullopt, "Недопустимый путь выпуска"},
      {{"Launcher/x.dll"}, {}, "Launcher", "Обновление пересекается с папкой лаунчера"},
      {{"a.bin"}, {"launcher/old.dll"}, "launcher", "Обновление пересекается с папкой лаунчера"},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> launcher;
    if (c.launcher) launcher = root / *c.launcher;
    auto checked = check_update_paths(root, launcher, with(c.files, c.removals));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.files[0] << ": " << checked.error().message;
    } else {
      // An ASSERT because the next line reads the error, which exists only when the paths were
      // refused.
      ASSERT_FALSE(checked) << c.files[0];
      EXPECT_EQ(checked.error().message, c.error) << c.files[0];
    }
  }
}

}  // namespace
}  // namespace tarnell::client
