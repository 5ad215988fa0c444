// The block fetcher against HTTP doubles: decoding with its bound, the Retry-After hint and the
// back-off, addresses and retry values, source rotation, the three retry classes, closed-channel
// permits, the proof before the staging file, cancellation during waits, and the shared limiter.

#include "client/download.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include "block_server_helpers.hpp"
#include "client/download_codec.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "release/release_manifest_test_helpers.hpp"
#include "release/release_test_helpers.hpp"
#include "updater_transaction_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::Codec;
using test::HttpDouble;
using test::RecordedRequest;
using test::Response;
using test::StoredBlock;

// ---- pure parts ----

TEST(DecodeBlock, EachCodecDecodesAndNoBlockGrowsPastItsSizePlusOne) {
  // The size passed to decode_block bounds the output but is not enforced from below: the "zstd
  // shorter" case announces 10 bytes too many and still decodes. Comparing the length is left to
  // the caller.
  const std::string text = test::seeded_bytes(100'000, 1);
  const std::string zstd = test::zstd_frame(text, 3);
  const std::string br = test::brotli_stream(text);
  struct Case {
    const char* name;
    Codec codec;
    std::string stored;
    // Output stops at size + 1 bytes, enough to tell a block that is too long from one that fits.
    // 4 MiB of 'x' with size 1000 gives 1,001 bytes.
    std::uint64_t size;
    std::string expected;    // when it decodes
    // Rows that decode leave this empty, and the loop takes an empty text to mean success.
    const char* error = "";  // else the start of its message
  } cases[] = {
      {"raw", Codec::raw, text, text.size(), text},
      {"zstd", Codec::zstd, zstd, text.size(), text},
      {"br", Codec::br, br, text.size(), text},
      {"zstd without a content size", Codec::zstd, test::zstd_frame_without_size(text), text.size(), text},
      // A block that expands beyond its size stops one byte past it.
      {"zstd bomb", Codec::zstd, test::zstd_frame(std::string(1 << 22, 'x'), 3), 1000, std::string(1001, 'x')},
      {"br bomb", Codec::br, test::brotli_stream(std::string(1 << 22, 'x')), 1000, std::string(1001, 'x')},
      // Also where the buffer left over is a little smaller than the bound, so that making room
      // for it doubles its capacity (31 bytes to 62).
      {"zstd bomb into a grown buffer", Codec::zstd, test::zstd_frame(std::string(1 << 16, 'x'), 3), 40,
       std::string(41, 'x')},
      {"br bomb into a grown buffer", Codec::br, test::brotli_stream(std::string(1 << 16, 'x')), 40,
       std::string(41, 'x')},
      {"zstd shorter", Codec::zstd, zstd, text.size() + 10, text},
      {"zstd cut short", Codec::zstd, zstd.substr(0, zstd.size() / 2), text.size(), "",
       "Не удалось распаковать блок zstd: данные обрываются"},
      {"br cut short", Codec::br, br.substr(0, br.size() / 2), text.size(), "",
       "Не удалось распаковать блок Brotli: данные обрываются"},
      {"zstd with bytes after the frame", Codec::zstd, zstd + "x", text.size(), "",
       "Не удалось распаковать блок zstd: после конца данных есть ещё 1 байт"},
      {"br with bytes after the stream", Codec::br, br + "xy", text.size(), "",
       "Не удалось распаковать блок Brotli: после конца данных есть ещё 2 байт"},
      {"zstd garbage", Codec::zstd, "not a frame at all", 10, "", "Не удалось распаковать блок zstd: "},
      {"br garbage", Codec::br, std::string(64, '\xff'), 10, "", "Не удалось распаковать блок Brotli: "},
      {"other codec", Codec::other, text, text.size(), "", "Неизвестное сжатие"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = c.stored;
    // Not empty, because decode_block must replace the old contents and not add to them. The 31
    // characters matter as well: the two grown-buffer cases need a capacity below their bound of
    // 41, so a longer text would no longer test them.
    std::string decoded = "left over from the block before";
    auto ok = decode_block(c.codec, stored, c.size, decoded);
    if (*c.error == '\0') {
      ASSERT_TRUE(ok) << ok.error().message;
      // Compared inside EXPECT_TRUE so that a failure prints only the length and not 100,000 bytes
      // of binary data.
      EXPECT_TRUE(decoded == c.expected) << decoded.size();
    } else {
      ASSERT_FALSE(ok);
      // Only the beginning is compared, since for the garbage cases the reason that follows is not
      // pinned down here.
      EXPECT_TRUE(ok.error().message.starts_with(c.error)) << ok.error().message;
    }
  }
}

TEST(RetryAfterHint, ReadsWholeSecondsCappedAtAMinute) {
  // clang-format off
  struct Case {
    // One plus sign and digits to the end are read; anything else, a trailing space included,
    // gives 0, the same as no hint. The largest 64-bit number is capped at 60, while one more
    // overflows and gives 0 instead of 60. Leading zeros do no harm, however many there are.
    std::string value;
    long seconds;
  } cases[] = {
      {"30", 30},         {"0", 0},       {"+7", 7},  {"60", 60},          {"61", 60},
      {"120", 60},        {"", 0},        {"+", 0},   {"-", 0},            {"-5", 0},
      {"++5", 0},         {"1.5", 0},     {"3 ", 0},  {"3\t", 0},          {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"\x7f" "5", 0},    {"5\x80", 0},   {"18446744073709551615", 60},   {"18446744073709551616", 0},
      {"000000000000000000000000000000000000001", 1},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(retry_after_hint(c.value).count(), c.seconds) << '"' << c.value << '"';
}

TEST(BackOff, TransientWaitsDoubleUpToEightSecondsCountedOnesFromHalfASecond) {
  std::vector<long> transient, counted;
  // The wait is 1000 ms doubled k - 1 times and held at 8000: k = 4 gives 8000, and so does k = 5.
  for (std::uint32_t k = 1; k <= 7; ++k) transient.push_back(transient_back_off(k).count());
  // Starts at 500 ms and doubles, so the fourth gives 4000. Four are enough, because the fifth
  // counted failure ends a fetch and is followed by no wait.
  for (std::uint32_t c = 1; c <= 4; ++c) counted.push_back(counted_back_off(c).count());
  EXPECT_EQ(transient, (std::vector<long>{1000, 2000, 4000, 8000, 8000, 8000, 8000}));
  EXPECT_EQ(counted, (std::vector<long>{500, 1000, 2000, 4000}));
}

TEST(BlockAddress, ResolvesAgainstTheSourceAndAddsAFreshRetryValue) {
  const std::string hash = test::digest("block");
  // Blocks lie in folders named after the first two digits of their hash.
  const std::string tail = "chunks/" + hash.substr(0, 2) + "/" + hash;
  // The address is resolved relative to the source, so "latest.json" is replaced; a source ending
  // in a slash keeps its last folder.
  auto first = block_address("https://cdn.example/client/latest.json", hash, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "https://cdn.example/client/" + tail);
  auto folder = block_address("https://cdn.example/live/", hash, false);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "https://cdn.example/live/" + tail);
  auto with_query = block_address("https://cdn.example/client/latest.json?channel=live", hash, false);
  ASSERT_TRUE(with_query);
  EXPECT_EQ(*with_query, "https://cdn.example/client/" + tail);  // the source's query is not the block's

  // The dots and the question mark are escaped to stand for themselves; the value is 32 lower-case
  // hex digits.
  const std::regex retried("https://cdn\\.example/client/" + tail + "\\?retry=[0-9a-f]{32}");
  auto a = block_address("https://cdn.example/client/latest.json", hash, true);
  auto b = block_address("https://cdn.example/client/latest.json", hash, true);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, retried)) << *a;
  // Two calls for the same block must differ, so that a cache that goes by the whole address
  // cannot answer a retry with the reply it already holds.
  EXPECT_NE(*a, *b);

  // Plain http to another host, a different scheme and an address without a host are all refused.
  for (const char* bad : {"http://cdn.example/client/latest.json", "ftp://cdn.example/", "latest.json"})
    EXPECT_FALSE(block_address(bad, hash, false)) << bad;
}

TEST(SpeedLimiter, BooksEachPieceAfterTheOneBefore) {
  SpeedLimiter unlimited(0);
  // A rate of 0 means no limit. The clock's zero point lies in the past, so there is nothing to
  // wait for.
  EXPECT_EQ(unlimited.book(1 << 30), SpeedLimiter::Clock::time_point{});
  SpeedLimiter limiter(1'048'576);
  const auto before = SpeedLimiter::Clock::now();
  // book returns the time at which the piece would be through: ten times the rate takes ten
  // seconds.
  const auto first = limiter.book(10 * 1'048'576);  // ten seconds of transmission
  const auto second = limiter.book(1'048'576 / 2);
  // At least, not exactly, since the limiter looks at the clock a little after before was taken.
  EXPECT_GE(first - before, 10s);
  // Exact, because the second piece starts where the first ends: half of the bytes per second adds
  // 500 ms whatever the clock says in between.
  EXPECT_EQ(second - first, 500ms);  // queued behind the first, not after "now"
}

// ---- fetches against doubles ----

// Waits between attempts are recorded and, unless told otherwise, not waited at all.
struct WaitLog {
  // Waits may be recorded on a runtime thread. Tests that read the other fields directly do so
  // only after the fetch has returned.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
  // Runs parallel to waits, one entry for each.
  std::vector<bool> waiting_for_network;  // whether the block was in the waiting set meanwhile
  std::size_t cancel_after = SIZE_MAX;    // cancel the token at this many waits
  // Set together with the hash before the first wait, because recorded_wait uses both without a
  // check.
  std::shared_ptr<UpdateCounters> counters;
  std::string hash;

  std::vector<std::chrono::milliseconds> all() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

// The log and the token are taken by value, so the coroutine's frame holds its own copies and does
// not depend on the caller's variables.
Task<Status> recorded_wait(std::shared_ptr<WaitLog> log, std::chrono::milliseconds d, CancellationToken token) {
  bool cancel = false;
  {
    std::lock_guard lock(log->mutex);
    log->waits.push_back(d);
    // Looked up during the wait itself, because the block leaves the set once it has arrived and
    // the final counts no longer show it.
    log->waiting_for_network.push_back(
        log->counters->with([&](UpdateCounts& c) { return c.waiting.contains(log->hash); }));
    // The present wait is already in the list, so a value of 7 cancels during the seventh.
    cancel = log->waits.size() >= log->cancel_after;
  }
  // The mutex has been released by now, so whatever the cancellation sets off can take it.
  if (cancel) token.cancel();
  // Returns at once either way: a live token lets the next attempt start without delay, a
  // cancelled one ends the fetch as it would during a real wait.
  if (token.is_cancelled()) co_return fail(cancelled_error());
  co_return Status{};
}

class BlockFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = core::build_http_client();
    ASSERT_TRUE(api);
    api_ = *api;
    client_.emplace(dir_ / "game");
  }

  // A context for `block` at offset 0 of one staging file of its size (and `extra` more places
  // of it further on), on `sources`.
  std::shared_ptr<BlockFetchContext> context(const release::Chunk& block, std::vector<std::string> sources,
                                             std::size_t extra_places = 0) {
    const std::uint64_t size = block.size * (1 + extra_places);
    // A test may call this several times on the same client, so the staging file of the round
    // before has to go first.
    fs::remove(client_->root() / "data/file.bin.qvpart");
    auto staged = prepare_staging_file(client_->client(), client_->service(), "data/file.bin", size);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(staged);
    auto places = std::make_shared<BlockPlaces>();
    // Every place is in file 0, the only staging file, one block size apart: 300,000 bytes with
    // two extra places give offsets 0, 300,000 and 600,000.
    for (std::size_t i = 0; i <= extra_places; ++i) (*places)[block.hash.str()].push_back({0, i * block.size});
    const std::uint64_t sizes[] = {size};
    auto ctx = std::make_shared<BlockFetchContext>();
    ctx->http = api_;
    ctx->sources = std::move(sources);
    ctx->limiter = std::make_shared<SpeedLimiter>(0);
    ctx->counters = std::make_shared<UpdateCounters>(sizes, block.packed);
    // Only the atomic counter is touched here, so a report may come from any thread.
    ctx->report = [this](std::string_view phase) {
      EXPECT_EQ(phase, "download");
      ++reports_;
    };
    ctx->staging = std::make_shared<StagingFiles>(client_->lock().shared_folder(), std::vector<std::string>{*staged});
    ctx->places = places;
    // A new log for each context, so the waits of one case do not appear in the next. reports_ is
    // not reset and runs on through the whole test.
    log_ = std::make_shared<WaitLog>();
    log_->counters = ctx->counters;
    log_->hash = block.hash.str();
    // The lambda gets its own share of the log instead of the fixture's pointer, so a later
    // context cannot switch the log under an older one.
    auto log = log_;
    ctx->settings.wait = [log](std::chrono::milliseconds d, const CancellationToken& t) {
      return recorded_wait(log, d, t);
    };
    return ctx;
  }

  Status fetch(const std::shared_ptr<BlockFetchContext>& ctx, const release::Chunk& block) {
    // Runs the fetch to its end before returning, so tests can look at files and counters right
    // after it.
    return rt_.block_on(fetch_release_block(ctx, block));
  }

  std::string staged() const { return client_->read("data/file.bin.qvpart"); }
  UpdateCounts counts(const BlockFetchContext& ctx) const {
    // The lambda returns by value, so the test works on a copy and no longer on the shared
    // counters.
    return ctx.counters->with([](UpdateCounts& c) { return c; });
  }

  // Members are destroyed in reverse order: the runtime goes after the client and the folder, and
  // the client goes before the folder it lives in.
  Runtime rt_{2, 2};
  core::ApiClient api_;
  test::TempDir dir_;
  std::optional<test::LockedClient> client_;
  std::shared_ptr<WaitLog> log_;
  std::atomic<int> reports_{0};
};

// A handler that answers the first `failures` requests with `failure` and then serves `block`.
test::Handler failing_then(std::size_t failures, Response failure, const StoredBlock& block) {
  // Shared, because a handler may be copied and all its copies must count the same requests.
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  return [seen, failures, failure, stored = block.stored](const RecordedRequest&) {
    // fetch_add returns the count before this request: with failures = 1 the first request sees 0
    // and is refused, the second sees 1 and gets the block.
    if (seen->fetch_add(1) < failures) return failure;
    return Response::text(200, stored, "application/octet-stream");
  };
}

TEST_F(BlockFetch, WritesTheProvedBlockToEveryPlaceAndCountsItsTraffic) {
  for (Codec codec : {Codec::raw, Codec::zstd, Codec::br}) {
    SCOPED_TRACE(std::string(release::codec_name(codec)));
    HttpDouble server;
    const std::string bytes = test::seeded_bytes(300'000, 7);
    const StoredBlock block = test::store_block(bytes, codec);
    test::serve_block(server, block);
    auto ctx = context(block.chunk, {server.url("/client/latest.json")}, 2);
    ASSERT_TRUE(fetch(ctx, block.chunk));
    // The 300,000 bytes must stand three times in a row, at the block's first place and the two
    // extra ones.
    EXPECT_TRUE(staged() == bytes + bytes + bytes);
    const auto c = counts(*ctx);
    // Traffic counts the packed bytes once, while the disk count takes each place: 900,000 bytes
    // for one download. They complete the only file, so filesDone is 1.
    EXPECT_EQ(c.networkBytes, block.chunk.packed);
    EXPECT_EQ(c.diskBytes, 3 * bytes.size());
    EXPECT_EQ(c.filesDone, 1u);
    EXPECT_TRUE(c.waiting.empty());
    EXPECT_GE(reports_.load(), 2);  // a piece at least, and the written block
    EXPECT_FALSE(ctx->block_token.is_cancelled());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "");  // the first attempt carries no retry value
  }
}

TEST_F(BlockFetch, AttemptsAlternateBetweenSourcesEachRetryWithAValueOfItsOwn) {
  HttpDouble first, second;
  const StoredBlock block = test::store_block(test::seeded_bytes(50'000, 2), Codec::zstd);
  const std::string route = test::block_route(block.chunk.hash.view());
  // The first source refuses once and the second always does, so the block can only come on the
  // third attempt, back at the first source.
  first.route("GET", route, failing_then(1, Response::text(404, "no"), block));
  second.route("GET", route, Response::text(404, "no"));
  auto ctx = context(block.chunk, {first.url("/client/latest.json"), second.url("/client/latest.json")});
  ASSERT_TRUE(fetch(ctx, block.chunk));

  const auto a = first.requests(), b = second.requests();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  const std::regex retry("retry=[0-9a-f]{32}");
  EXPECT_EQ(a[0].query, "");
  EXPECT_TRUE(std::regex_match(b[0].query, retry)) << b[0].query;
  EXPECT_TRUE(std::regex_match(a[1].query, retry)) << a[1].query;
  // Each retry has its own value, even when it goes to another source.
  EXPECT_NE(a[1].query, b[0].query);
  EXPECT_EQ(log_->all(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));  // two counted failures
  EXPECT_EQ(counts(*ctx).networkBytes, block.chunk.packed);  // a refused reply's body is never read
}

TEST_F(BlockFetch, TransientStatusesWaitForTheirHintOrTheBackOff) {
  // clang-format off
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    // A usable hint replaces the back-off, up to 60 seconds. An unreadable one, or "0", falls back
    // to the first back-off step of 1 second.
    std::chrono::milliseconds wait;
  } cases[] = {
      {503, "30", 30s}, {503, "120", 60s}, {503, "-5", 1s}, {503, "1.5", 1s},
      {503, "Wed, 21 Oct 2015 07:28:00 GMT", 1s}, {429, "2", 2s}, {408, std::nullopt, 1s}, {500, "0", 1s},
      {599, std::nullopt, 1s},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after.value_or("-"));
    HttpDouble server;
    const StoredBlock block = test::store_block(test::seeded_bytes(10'000, c.status), Codec::raw);
    Response failure = Response::text(c.status, "busy");
    if (c.retry_after) failure.header("Retry-After", *c.retry_after);
    server.route("GET", test::block_route(block.chunk.hash.view()), failing_then(1, failure, block));
    auto ctx = context(block.chunk, {server.url("/client/latest.json")});
    ASSERT_TRUE(fetch(ctx, block.chunk));
    // A single wait shows that the second attempt succeeded.
    EXPECT_EQ(log_->all(), (std::vector<std::chrono::milliseconds>{c.wait}));
    // During a transient failure the block is in the waiting set; counted failures do not put it
    // there.
    EXPECT_EQ(log_->waiting_for_network, (std::vector<bool>{true}));
    EXPECT_TRUE(counts(*ctx).waiting.empty());  // left the set when the block came
  }
}

TEST_F(BlockFetch, CountedFailuresEndTheFetchAtTheFifthWithTheLastError) {
  const std::string bytes = test::seeded_bytes(20'000, 3);
  const StoredBlock raw = test::store_block(bytes, Codec::raw);
  const StoredBlock zstd = test::store_block(bytes, Codec::zstd);
  // The body is right and only the announced length is wrong, so the fetch must refuse it on the
  // header alone.
  auto with_length = [](std::string body, std::string length) {
    Response r = Response::text(200, std::move(body));
    r.content_length = std::move(length);
    return r;
  };
  // Without an announced length a wrong size can be noticed only while the body is read or at its
  // end.
  auto without_length = [](std::string body) {
    Response r = Response::text(200, std::move(body));
    r.omit_content_length = true;
    return r;
  };
  release::Chunk grown = raw.chunk;  // a raw block whose stored size differs from its size
  // The reply for this case is one byte longer than the raw block, so it matches packed and passes
  // the length checks. It then fails as a hash mismatch.
  grown.packed = grown.size + 1;
  release::Chunk bomb = zstd.chunk;  // decodes to more than its size
  // The frame unpacks to 20,004 bytes against a size of 20,000, and packed is set to its true
  // length. The length checks therefore pass, and decoding stops at 20,001 bytes.
  const std::string bomb_frame = test::zstd_frame(bytes + "more", 3);
  bomb.packed = bomb_frame.size();
  release::Chunk unknown = raw.chunk;
  unknown.codec = Codec::other;
  struct Case {
    const char* name;
    release::Chunk chunk;
    Response reply;
    // The text of the last failure, which the fetch appends to kBlockGivenUp.
    std::string error;
  } cases[] = {
      {"status", raw.chunk, Response::text(404, "gone"), "HTTP 404"},
      {"announced length", raw.chunk, with_length(raw.stored, std::to_string(raw.stored.size() + 1)),
       std::string(kBadBlockLength)},
      {"longer body", raw.chunk, without_length(raw.stored + "x"), std::string(kBlockTooLong)},
      {"shorter body", raw.chunk, without_length(raw.stored.substr(1)), std::string(kBlockTooShort)},
      {"other bytes", raw.chunk, Response::text(200, test::seeded_bytes(bytes.size(), 4)),
       std::string(kBlockHashMismatch)},
      {"raw size differs from stored size", grown, Response::text(200, raw.stored + "z"),
       std::string(kBlockHashMismatch)},
      {"expands beyond its size", bomb, Response::text(200, bomb_frame), std::string(kBlockHashMismatch)},
      {"unknown codec", unknown, Response::text(200, raw.stored), "Неизвестное сжатие"},
      {"broken frame", zstd.chunk, Response::text(200, std::string(zstd.stored.size(), 'q')),
       "Не удалось распаковать блок zstd: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDouble server;
    server.route("GET", test::block_route(c.chunk.hash.view()), c.reply);
    auto ctx = context(c.chunk, {server.url("/client/latest.json")});
    auto fetched = fetch(ctx, c.chunk);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, std::string(kBlockGivenUp) + c.error);
    // Five attempts have four waits between them; nothing is waited for after the last.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(log_->all(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms}));
    // The staging file already has its full size and must still be all zeros.
    EXPECT_EQ(staged(), std::string(c.chunk.size, '\0'));  // nothing unproved reached the staging file
    EXPECT_EQ(counts(*ctx).diskBytes, 0u);
    // The token belongs to the context, so giving up on one block also tells other work on that
    // context to stop.
    EXPECT_TRUE(ctx->block_token.is_cancelled());
  }
}

// Returns a loopback port on which nothing listens, so that a connection to it is refused. The
// address is bound with port 0, the system picks a free one, and closing the socket leaves it
// unused.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes back in network byte order and is turned round for use in an address.
  return ntohs(addr.sin_port);
}

TEST_F(BlockFetch, NetworkFailuresNeverEndAFetchByThemselves) {
  const StoredBlock block = test::store_block(test::seeded_bytes(1000, 5), Codec::raw);
  auto ctx = context(block.chunk, {"http://127.0.0.1:" + std::to_string(closed_port()) + "/client/latest.json"});
  // Without this the fetch would go on retrying for ever, since network failures are not counted.
  log_->cancel_after = 7;
  auto fetched = fetch(ctx, block.chunk);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "Операция отменена");
  // Seven failures is more than the five that end a fetch for counted ones, and the wait stays at
  // 8 seconds after the fourth.
  EXPECT_EQ(log_->all(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 8s, 8s, 8s}));
  EXPECT_EQ(log_->waiting_for_network, std::vector<bool>(7, true));
}

TEST_F(BlockFetch, StalledRepliesAndCutBodiesAreTransient) {
  const StoredBlock block = test::store_block(test::seeded_bytes(100'000, 6), Codec::raw);
  Response late_head = Response::text(200, block.stored);
  // Five seconds is well beyond the limit of one second set below, so the head counts as late.
  late_head.head_delay = 5s;
  Response stalled_body = Response::text(200, block.stored);
  // Sends 1,000 of the 100,000 bytes and then nothing, so only the read limit can end the attempt.
  // The cut body closes the connection at the same point instead.
  stalled_body.stall_after = 1000;
  Response cut_body = Response::text(200, block.stored);
  cut_body.close_after = 1000;
  struct Case {
    const char* name;
    Response first;
  } cases[] = {{"head later than its limit", late_head}, {"body stalls", stalled_body}, {"body cut", cut_body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDouble server;
    server.route("GET", test::block_route(block.chunk.hash.view()), failing_then(1, c.first, block));
    auto ctx = context(block.chunk, {server.url("/client/latest.json")});
    // Both limits are shortened so that the stalled cases end after about a second.
    ctx->settings.head_time_limit = 1s;
    ctx->settings.read_time_limit = 1s;
    ASSERT_TRUE(fetch(ctx, block.chunk));
    const auto waits = log_->all();  // a loaded machine may time out the good reply too
    ASSERT_FALSE(waits.empty());
    // One second is the first transient step; a counted failure would have waited 500 ms.
    EXPECT_EQ(waits[0], 1s);
    EXPECT_TRUE(staged() == block.stored);
    server.release_stalls();
  }
}

TEST_F(BlockFetch, ACertificateThatDoesNotVerifyIsACountedFailure) {
  HttpDouble server({.tls = true});
  const StoredBlock block = test::store_block(test::seeded_bytes(1000, 8), Codec::raw);
  test::serve_block(server, block);
  // A client that trusts only the system's roots, not the test CA.
  std::optional<test::EnvGuard> roots;
  if (fs::exists("/etc/ssl/certs/ca-certificates.crt"))
    roots.emplace("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  else
    GTEST_SKIP() << "no system root file";
  // Built only now, with SSL_CERT_FILE already pointing at the system's roots. The client from
  // SetUp was built before that and is replaced in the context below.
  auto strict = core::build_http_client();
  ASSERT_TRUE(strict);
  auto ctx = context(block.chunk, {server.url("/client/latest.json")});
  ctx->http = *strict;
  auto fetched = fetch(ctx, block.chunk);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().message.starts_with(kBlockGivenUp)) << fetched.error().message;
  // Four waits lie between five attempts, after which the fetch gives up.
  EXPECT_EQ(log_->all().size(), 4u);  // counted, not "waiting for the network" for ever
  EXPECT_EQ(log_->waiting_for_network, std::vector<bool>(4, false));
}

// Permits of a closed channel: numbered, or an account-service refusal with a status.
class Permits : public core::DownloadPermitSource {
 public:
  // A refusal of 0 means that permits are given out.
  explicit Permits(std::uint16_t refusal = 0) : refusal_(refusal) {}
  Task<Result<std::string>> permit_for(const Url& url, const CancellationToken&) override {
    // Held to the end of the coroutine, which is possible because nothing in it suspends.
    std::lock_guard lock(mutex_);
    // Noted before the refusal, so that refused requests count as well.
    asked_.push_back(url.href());
    if (refusal_ != 0) co_return fail(core::ApiError{std::nullopt, refusal_}.to_error());
    // The address is already in the list, so the first permit is number 1.
    co_return "permit-" + std::to_string(asked_.size());
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::uint16_t refusal_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST_F(BlockFetch, AClosedChannelSendsAFreshPermitWithEveryAttempt) {
  HttpDouble server;
  const StoredBlock block = test::store_block(test::seeded_bytes(5000, 9), Codec::zstd);
  server.route("GET", test::block_route(block.chunk.hash.view()), failing_then(1, Response::text(503, ""), block));
  auto ctx = context(block.chunk, {server.url("/client/latest.json")});
  auto permits = std::make_shared<Permits>();
  // Set on the context's own copy of the client; the one in the fixture stays without permits.
  ctx->http.permit_source = permits;
  ASSERT_TRUE(fetch(ctx, block.chunk));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer permit-1");
  // The 503 used up the first permit, and the retry must ask for another instead of sending the
  // old one again.
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer permit-2");
  const auto asked = permits->asked();
  ASSERT_EQ(asked.size(), 2u);
  // Both sides include the retry value, so the permit is asked for only after the final address of
  // the attempt is known.
  EXPECT_EQ(asked[1], server.url(seen[1].target));  // the permit is asked for the very address
}

TEST_F(BlockFetch, APermitRefusedWith401Or403EndsTheFetchAtOnceOthersAreCounted) {
  for (std::uint16_t status : {401, 403, 503}) {
    SCOPED_TRACE(status);
    HttpDouble server;
    const StoredBlock block = test::store_block(test::seeded_bytes(500, status), Codec::raw);
    test::serve_block(server, block);
    auto ctx = context(block.chunk, {server.url("/client/latest.json")});
    auto permits = std::make_shared<Permits>(status);
    ctx->http.permit_source = permits;
    auto fetched = fetch(ctx, block.chunk);
    ASSERT_FALSE(fetched);
    // The permit comes before the request, so a refusal means that the server is never asked.
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(ctx->block_token.is_cancelled());
    if (status == 503) {
      EXPECT_EQ(fetched.error().message, std::string(kBlockGivenUp) + "accountUnavailable");
      // A 503 from the account service is treated as a counted failure: five attempts, each asking
      // for a permit of its own.
      EXPECT_EQ(permits->asked().size(), 5u);
    } else {
      // The refusal arrives as it was, without the text for giving up, so a caller can still read
      // its status.
      EXPECT_TRUE(core::ApiError::from_error(fetched.error()));
      EXPECT_EQ(permits->asked().size(), 1u);
      EXPECT_TRUE(log_->all().empty());
    }
  }
}

TEST_F(BlockFetch, SomeFailuresEndTheFetchAtOnce) {
  HttpDouble server;
  const StoredBlock block = test::store_block(test::seeded_bytes(500, 10), Codec::raw);
  test::serve_block(server, block);
  // clang-format off
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    bool without_places;
    std::string error;
  } cases[] = {
      {"no source", {}, false, "Не задан источник блоков"},
      {"plain http elsewhere", {"http://example.com/client/latest.json", server.url("/client/latest.json")}, false,
       std::string(core::kHttpsRequired)},
      {"a write that fails", {server.url("/client/latest.json")}, true, "Нет назначения блока"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all the cases, so its list is emptied to count each case by itself.
    server.clear_requests();
    auto ctx = context(block.chunk, c.sources);
    // With an empty map the block is fetched and proved, and fails only when it is to be written.
    // That is why one request is allowed below.
    if (c.without_places) ctx->places = std::make_shared<BlockPlaces>();
    auto fetched = fetch(ctx, block.chunk);
    ASSERT_FALSE(fetched);
    // The plain http source comes first and ends the fetch at once, although the second source
    // could have served the block.
    EXPECT_EQ(fetched.error().message, c.error);
    EXPECT_TRUE(ctx->block_token.is_cancelled());
    EXPECT_TRUE(log_->all().empty());
    EXPECT_LE(server.requests().size(), 1u);
  }
}

TEST_F(BlockFetch, CancellingDuringAWaitEndsTheFetchWithoutAnotherRequest) {
  struct Case {
    const char* name;
    // In the first case a 503 with a hint of 60 seconds starts a wait between attempts; in the
    // second the reply is good and the limiter holds it back.
    bool back_off;  // else a speed-limit wait
  } cases[] = {{"back-off", true}, {"speed limit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDouble server;
    const StoredBlock block = test::store_block(test::seeded_bytes(256 * 1024, 11), Codec::raw);
    if (c.back_off)
      server.route("GET", test::block_route(block.chunk.hash.view()),
                   Response::text(503, "").header("Retry-After", "60"));
    else
      test::serve_block(server, block);
    auto ctx = context(block.chunk, {server.url("/client/latest.json")});
    ctx->settings.wait = {};                                               // real waits
    if (!c.back_off) ctx->limiter = std::make_shared<SpeedLimiter>(1024);  // a quarter of an hour
    std::thread canceller([&] {
      // The request must have reached the server first; the 200 ms after it give the fetch time to
      // get into its wait.
      server.wait_for_requests(1);
      std::this_thread::sleep_for(200ms);
      ctx->block_token.cancel();
    });
    auto fetched = fetch(ctx, block.chunk);
    // Joined before the first ASSERT, which returns from the test: a thread still joinable when
    // destroyed would end the whole program.
    canceller.join();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, "Операция отменена");
    // Cancelling must not start a second attempt, and with the block not complete nothing may have
    // been written.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(counts(*ctx).diskBytes, 0u);
  }
}

}  // namespace
}  // namespace tarnell::client
