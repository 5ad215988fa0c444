/*
 * Exercises fetch_verified_release against local servers, from the pointer request through the
 * manifest request to the two files that a successful check leaves: the accepted pointer in the
 * state folder and current.manifest in the cache folder. The fixture builds a channel from a
 * source list; a test publishes on one or both servers, runs check() or verified(), and judges the
 * outcome by the release or error text, the request counts and the files on disk. Servers, data
 * folder and cancellation token are shared by the steps of one test, so the order of steps matters
 * and request logs are cleared between steps whose counts are compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "release/release_check.hpp"
#include "release/release_server_helpers.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Publication;
using test::ReleaseServer;
using test::Response;

using test::file_bytes;
using test::file_inode;

// The launcher's data folder, a primary release server and a mirror (both TLS with the test CA),
// and the channel that lists them in that order.
class ReleaseCheck : public ::testing::Test {
 protected:
  // The test CA has to be in place before the client is built: roots are picked up during
  // build_http_client, which the certificate test below relies on too. With the reverse order api_
  // could not verify the two servers. A failed ASSERT here also keeps the test body from running
  // with an empty client.
  void SetUp() override {
    test::TestCa::trust();
    auto api = core::build_http_client();
    ASSERT_TRUE(api);
    api_ = *api;
  }

  // The channel's folders lie in `data` (the test's own data folder unless given).
  ReleaseChannel channel(std::vector<std::string> sources, const fs::path& data = {}) const {
    // State and cache lie side by side under one base, so a test that passes its own folder starts
    // with no accepted pointer and no cached manifest.
    const fs::path base = data.empty() ? dir_.path() : data;
    ReleaseChannel c;
    c.fetch = api_;
    c.sources = std::move(sources);
    c.release_key = test::release_public_key();
    c.state_folder = base / "client-release-trust";
    c.manifest_cache_folder = base / "manifest-cache";
    // An upper bound that ordinary local exchanges do not reach; tests that wait for a time-out
    // lower it to one second on their own copy of the channel.
    c.request_options.time_limit = 10s;
    return c;
  }
  // The primary comes first, so zero requests at the mirror proves that a check ended at the first
  // source.
  ReleaseChannel both(const fs::path& data = {}) const { return channel({primary_.source(), mirror_.source()}, data); }

  // Runs one whole check and blocks until it ends, so files and request counts can be read right
  // after it. The channel is taken by value and the caller's copy stays usable for pointer_file().
  // The request carries cancel_, which is how a permit source that cancels this token reaches the
  // running check.
  Result<ReleaseCheckResult> check(ReleaseChannel c, std::optional<Pointer> previous = std::nullopt,
                                   bool stale_acceptable = false) {
    ReleaseCheckRequest request{std::move(c), std::move(previous), stale_acceptable, cancel_};
    return rt_.block_on(fetch_verified_release(std::move(request)));
  }
  // A check that must give a release.
  VerifiedRelease verified(ReleaseChannel c, bool stale_acceptable = false) {
    // No previous pointer is passed, so ReleaseUnchanged is not an expected answer here. The
    // failure text is evaluated only when the expectation fails, hence r.error() is not touched on
    // a good result. On failure an empty release is returned and the test goes on to report its
    // other expectations.
    auto r = check(std::move(c), std::nullopt, stale_acceptable);
    EXPECT_TRUE(r) << r.error().full_text();
    if (!r) return {};
    auto* release = std::get_if<VerifiedRelease>(&*r);
    EXPECT_NE(release, nullptr);
    return release ? std::move(*release) : VerifiedRelease{};
  }

  // The file name is derived from the source list and the key, so a channel with other sources may
  // keep its accepted pointer elsewhere. Ask with the same channel that was checked.
  fs::path pointer_file(const ReleaseChannel& c) const {
    return c.state_folder / (publication_state_key(c.sources, c.release_key) + ".pointer");
  }
  // Dereferences the optional cache folder: not to be called for a channel whose
  // manifest_cache_folder has been reset. The overload without arguments covers that case, but
  // only for the fixture's own data folder.
  fs::path cached_manifest(const ReleaseChannel& c) const { return *c.manifest_cache_folder / "current.manifest"; }
  fs::path cached_manifest() const { return dir_.path() / "manifest-cache" / "current.manifest"; }

  Runtime rt_{4};
  test::TempDir dir_;
  ReleaseServer primary_, mirror_;
  core::ApiClient api_;
  CancellationToken cancel_;
};

// Starts from an empty data folder, so sequence 3 is accepted with nothing to compare it to. Both
// files are compared byte for byte with the published text, which a re-serialised copy would fail.
TEST_F(ReleaseCheck, AFirstCheckVerifiesTheReleaseAndRecordsItLast) {
  const auto p = test::make_publication(3);
  primary_.publish(p);
  const auto c = both();
  const auto release = verified(c);
  EXPECT_EQ(release.source, primary_.source());
  EXPECT_EQ(release.pointer, p.pointer);
  EXPECT_EQ(release.manifest, p.manifest);
  EXPECT_EQ(release.manifest_text, p.manifest_text);
  EXPECT_FALSE(release.stale);
  EXPECT_EQ(file_bytes(pointer_file(c)), p.pointer_text);
  EXPECT_EQ(file_bytes(cached_manifest()), p.manifest_text);
  EXPECT_EQ(primary_.pointer_requests(), 1u);
  EXPECT_EQ(primary_.manifest_requests(), 1u);
  EXPECT_EQ(mirror_.http().request_count(), 0u);
}

TEST_F(ReleaseCheck, TheCachedManifestIsReusedOnlyWhenThePointerNamesIt) {
  const auto p = test::make_publication(3);
  primary_.publish(p);
  const auto c = channel({primary_.source()});
  verified(c);
  // Writing a new file and renaming it over the old one changes the inode even when the bytes are
  // equal, so the inode shows a rewrite that a comparison of contents would miss.
  const auto inode = file_inode(cached_manifest());

  // Drops the requests of the first check, so the zero below speaks of the second check alone.
  primary_.http().clear_requests();
  const auto again = verified(c);
  EXPECT_EQ(again.manifest_text, p.manifest_text);
  EXPECT_EQ(primary_.manifest_requests(), 0u) << "current.manifest named by the pointer: no manifest request";
  EXPECT_EQ(file_inode(cached_manifest()), inode) << "and it is not rewritten";

  // A cache of another release is passed over, and replaced by the downloaded manifest.
  const auto next = test::make_publication(4, "1.3.0");
  // The sequence rises from 3 to 4, so the pointer is accepted; it names another manifest digest,
  // so the file cached for sequence 3 no longer fits and one download follows.
  primary_.publish(next);
  primary_.http().clear_requests();
  const auto newer = verified(c);
  EXPECT_EQ(newer.pointer, next.pointer);
  EXPECT_EQ(primary_.manifest_requests(), 1u);
  EXPECT_EQ(file_bytes(cached_manifest()), next.manifest_text);
  EXPECT_EQ(file_bytes(pointer_file(c)), next.pointer_text);

  // Without a cache folder, every check downloads the manifest and nothing is cached.
  auto uncached = c;
  // Only the cache folder is taken away. The state folder stays, so sequence 4 is checked against
  // itself as the accepted pointer and passes, since an identical publication is no replay.
  uncached.manifest_cache_folder.reset();
  // Removed beforehand, so a file found afterwards could only come from the check without a cache.
  fs::remove(cached_manifest());
  primary_.http().clear_requests();
  verified(uncached);
  EXPECT_EQ(primary_.manifest_requests(), 1u);
  EXPECT_FALSE(fs::exists(cached_manifest()));
}

// The short cut lies between the pointer and the manifest: the pointer is still fetched and
// recorded, but the manifest is not requested.
TEST_F(ReleaseCheck, APointerEqualToThePreviousOneIsUnchanged) {
  const auto p = test::make_publication(3);
  primary_.publish(p);
  const auto c = channel({primary_.source()});
  auto unchanged = check(c, p.pointer);
  ASSERT_TRUE(unchanged) << unchanged.error().full_text();
  EXPECT_TRUE(std::holds_alternative<ReleaseUnchanged>(*unchanged));
  EXPECT_EQ(primary_.manifest_requests(), 0u);
  EXPECT_EQ(file_bytes(pointer_file(c)), p.pointer_text) << "recorded as accepted all the same";

  // Another previous pointer: the whole check runs.
  auto other = p.pointer;
  // The notes alone are changed while sequence and manifest stay the same, which shows that the
  // comparison covers the whole pointer and not just its sequence.
  other.notes["en"] = {"Fixes"};
  auto full = check(c, other);
  ASSERT_TRUE(full) << full.error().full_text();
  EXPECT_TRUE(std::holds_alternative<VerifiedRelease>(*full));
}

// The attacks on a signed update system, each from the first source while the mirror offers a
// good release: every one is refused with its own text, stops the check (the mirror is never
// asked) and leaves the accepted pointer and the cached manifest as they were.
TEST_F(ReleaseCheck, AttacksAreRefusedAndChangeNothing) {
  // Sequence 5 is the accepted state, and the mirror offers 6, which would be acceptable. A check
  // that wrongly moved on to the mirror would therefore succeed and fail the test, instead of
  // hiding behind a second error.
  const auto accepted = test::make_publication(5);
  mirror_.publish(test::make_publication(6, "1.4.0"));

  // The message is compared as the complete error text, so a case refused for another reason than
  // the intended one fails. stale_acceptable stays false unless a row sets it.
  struct Case {
    const char* name;
    std::function<void(ReleaseServer&)> serve;
    std::string message;
    bool stale_acceptable = false;
  };
  // Changes pointer fields and seals the pointer again with the regular key. Without the new seal
  // each such row would end at the signature check and would not reach the rule it is meant for.
  auto pointer_only = [](Publication p, std::function<void(Publication&)> change) {
    change(p);
    test::seal_pointer(p);
    return p;
  };
  // Created 40 days ago and expired one day ago: the term is 39 days, inside the limit of 93, and
  // sequence 7 is above the accepted 5. Expiry is thus the only ground for refusal.
  const auto expired = pointer_only(test::make_publication(7, "1.5.0"), [](Publication& p) {
    p.pointer.created = test::time_from_now(-40 * 86'400);
    p.pointer.expires = test::time_from_now(-86'400);
  });
  // The rows capture the helpers and publications above by reference, which works because they run
  // within this same function. Each row breaks one rule and leaves the others satisfied, so its
  // text identifies the check that refused it.
  const Case cases[] = {
      {"rollback: a lower sequence", [](ReleaseServer& s) { s.publish(test::make_publication(4, "1.1.0")); },
       "Повтор старой или изменённой публикации клиента"},
      {"mix-and-match: the same sequence, another release",
       [](ReleaseServer& s) { s.publish(test::make_publication(5, "1.2.9")); },
       "Повтор старой или изменённой публикации клиента"},
      {"mix-and-match: the same sequence, other notes",
       [&](ReleaseServer& s) {
         // Sequence 5 and its manifest are the accepted ones and only the notes differ. A
         // correctly signed pointer may repeat an accepted sequence only when it is identical.
         s.publish(pointer_only(accepted, [](Publication& p) { p.pointer.notes["en"] = {"Other"}; }));
       },
       "Повтор старой или изменённой публикации клиента"},
      {"freeze: an expired pointer that is not the accepted one", [&](ReleaseServer& s) { s.publish(expired); },
       "Просроченная публикация отличается от ранее принятой", true},
      {"freeze, stale not acceptable", [&](ReleaseServer& s) { s.publish(expired); }, "Срок публикации клиента истёк"},
      {"created 11 minutes ahead",
       [&](ReleaseServer& s) {
         // The creation time lies 660 seconds in the future; the expiry is left as published.
         s.publish(pointer_only(test::make_publication(7, "1.5.0"),
                                [](Publication& p) { p.pointer.created = test::time_from_now(11 * 60); }));
       },
       "Указатель клиента имеет неверный срок публикации"},
      {"a term over 93 days",
       [&](ReleaseServer& s) {
         // 93 days are 93 * 86,400 = 8,035,200 seconds, so this term is one second too long.
         // Creation one day ago keeps the pointer neither future-dated nor expired. Should the
         // clock tick between the two calls, the term only grows, and the case still holds.
         s.publish(pointer_only(test::make_publication(7, "1.5.0"), [](Publication& p) {
           p.pointer.created = test::time_from_now(-86'400);
           p.pointer.expires = test::time_from_now(-86'400 + 8'035'201);
         }));
       },
       "Указатель клиента имеет неверный срок публикации"},
      {"no expiry",
       [&](ReleaseServer& s) {
         // A missing expiry is refused with a text of its own and is not read as a publication
         // without end.
         s.publish(pointer_only(test::make_publication(7, "1.5.0"), [](Publication& p) { p.pointer.expires.reset(); }));
       },
       "Указатель клиента требует обновления на сервере"},
      {"a pointer signed by another key",
       [](ReleaseServer& s) {
         // The contents are in order and only the signing key differs, so it is the signature
         // check that must refuse the pointer.
         auto p = test::make_publication(7, "1.5.0");
         test::seal_pointer(p, test::other_release_keys().private_pem);
         s.publish(p);
       },
       "Подпись выпуска не прошла проверку"},
      {"a manifest signed by another key, named by a good pointer",
       [](ReleaseServer& s) {
         // The pointer itself stays good here: a manifest whose digest matches a well-signed
         // pointer must still carry a valid signature of its own.
         auto p = test::make_publication(7, "1.5.0");
         test::seal_manifest(p, test::other_release_keys().private_pem);
         s.publish(p);
       },
       "Подпись выпуска не прошла проверку"},
      {"a manifest that does not match its digest",
       [](ReleaseServer& s) {
         // The override has to follow publish(), which sets up the regular reply. The address
         // belonging to the 1.5.0 digest then delivers the properly sealed manifest of 1.5.1, so
         // only the digest comparison can tell them apart.
         const auto p = test::make_publication(7, "1.5.0");
         s.publish(p);
         s.serve_manifest(p.pointer.manifestSha256,
                          Response::json(200, test::make_publication(7, "1.5.1").manifest_text));
       },
       "Хеш манифеста не совпадает"},
      {"a manifest whose files sum to one byte more",
       [&](ReleaseServer& s) {
         // Lowering the pointer's total by one has the same effect as a manifest that sums to one
         // byte more, and leaves the manifest's seal and digest intact.
         s.publish(pointer_only(test::make_publication(7, "1.5.0"), [](Publication& p) { --p.pointer.totalSize; }));
       },
       "Указатель и манифест не совпадают"},
      {"a manifest of another version",
       [&](ReleaseServer& s) {
         s.publish(
             pointer_only(test::make_publication(7, "1.5.0"), [](Publication& p) { p.pointer.version = "1.5.9"; }));
       },
       "Указатель и манифест не совпадают"},
      {"endless data: a pointer without end",
       [](ReleaseServer& s) {
         // Offers 2^40 bytes without a Content-Length, so no header gives the size away: the limit
         // has to be applied to the bytes as they arrive.
         Response endless = Response::json(200, "");
         endless.generated_size = std::uint64_t{1} << 40;
         endless.omit_content_length = true;
         s.serve_pointer(endless);
       },
       "Ответ слишком большой"},
      {"endless data: a manifest declared one byte over 64 MiB",
       [](ReleaseServer& s) {
         const auto p = test::make_publication(7, "1.5.0");
         s.publish(p);
         // The counterpart with a declared length: one byte over the cap, which can be refused
         // from the header before the body is read.
         Response huge = Response::json(200, "");
         huge.generated_size = kManifestTextCap + 1;
         s.serve_manifest(p.pointer.manifestSha256, huge);
       },
       "Ответ слишком большой"},
      {"not found", [](ReleaseServer& s) { s.serve_pointer(Response::text(404, "gone")); }, "HTTP 404"},
  };
  // A fresh data folder per row, with sequence 5 accepted anew, makes the rows independent of
  // their order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    const auto ch = both(data.path());
    ASSERT_TRUE(test::accept_publication(ch, accepted));
    // The bad reply is installed only after sequence 5 has been accepted. Clearing both logs next
    // makes the mirror's zero count refer to this check alone.
    c.serve(primary_);
    primary_.http().clear_requests();
    mirror_.http().clear_requests();

    auto refused = check(ch, std::nullopt, c.stale_acceptable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message) << refused.error().full_text();
    // A retryable error would let the check go on to the mirror, so this and the request count
    // below are two views of one rule.
    EXPECT_FALSE(is_retryable_error(refused.error()));
    EXPECT_EQ(mirror_.http().request_count(), 0u);
    EXPECT_EQ(file_bytes(pointer_file(ch)), accepted.pointer_text);
    EXPECT_EQ(file_bytes(cached_manifest(ch)), accepted.manifest_text);
  }
}

// Slow retrieval: a reply that stops, or that trickles in, is ended by the time limit of the
// whole exchange, however long the server would keep it going.
TEST_F(ReleaseCheck, SlowRetrievalEndsByTheTimeLimit) {
  // Three ways to be slow: silence in the middle of the pointer, a pointer that keeps arriving,
  // and silence in the middle of the manifest.
  const auto p = test::make_publication(3);
  Response stalled = Response::json(200, p.pointer_text);
  stalled.stall_after = 10;
  Response trickle = Response::json(200, "");
  trickle.chunked = true;
  // One chunk per character, 50 ms apart: about 20 characters arrive within the limit of one
  // second, while a text of 600 would need 30 seconds. As data keeps coming, a limit on idle time
  // alone would not end this exchange.
  for (char ch : p.pointer_text) trickle.chunks.emplace_back(1, ch);
  trickle.chunk_delay = 50ms;
  Response slow_manifest = Response::json(200, p.manifest_text);
  slow_manifest.stall_after = 100;

  struct Case {
    const char* name;
    std::function<void()> serve;
  };
  const Case cases[] = {
      {"pointer stalls", [&] { primary_.serve_pointer(stalled); }},
      {"pointer trickles", [&] { primary_.serve_pointer(trickle); }},
      {"manifest stalls",
       [&] {
         // publish() goes first, as it supplies the good pointer that leads the check to the
         // stalling manifest.
         primary_.publish(p);
         primary_.serve_manifest(p.pointer.manifestSha256, slow_manifest);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto ch = channel({primary_.source()});
    ch.request_options.time_limit = 1s;
    auto r = check(ch);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has_code(core::kTimeoutCode)) << r.error().full_text();
    EXPECT_TRUE(is_retryable_error(r.error()));
    // In the manifest row a valid pointer had already arrived. Its absence on disk shows that the
    // pointer is recorded only after the manifest has been obtained.
    EXPECT_FALSE(fs::exists(pointer_file(ch)));
    EXPECT_FALSE(fs::exists(cached_manifest()));
    // Lets go of the replies the server is still holding before the next row uses it.
    primary_.http().release_stalls();
  }
}

TEST_F(ReleaseCheck, SourcesAreTriedInOrderUntilOneGivesAnAnswerThatIsNotTransient) {
  const auto good = test::make_publication(3);
  // Only the mirror has a publication; the primary is given a special reply in each step below.
  mirror_.publish(good);

  // No source at all: nothing is asked.
  auto none = check(channel({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Не настроен источник выпуска");

  // A time-out on the first source moves on to the mirror, and is not reported.
  Response silent = Response::json(200, good.pointer_text);
  // The head is held back for 60 seconds, far beyond the one-second limit set on the channel, so
  // not even a status line arrives in time.
  silent.head_delay = 60s;
  primary_.serve_pointer(silent);
  auto c = both();
  c.request_options.time_limit = 1s;  // the silent first source ends by it
  const auto release = verified(c);
  EXPECT_EQ(release.source, mirror_.source());
  EXPECT_EQ(file_bytes(pointer_file(c)), good.pointer_text);

  // Transient statuses move on as well; both transient: the second source's error.
  for (int status : {408, 429, 500, 502, 503}) {
    SCOPED_TRACE(status);
    primary_.serve_pointer(Response::text(status, "busy"));
    mirror_.http().clear_requests();
    // The same sequence 3 is accepted in each round: an identical pointer is not taken for a
    // replay, so the loop needs no new publications.
    EXPECT_EQ(verified(c).source, mirror_.source());
  }
  primary_.serve_pointer(Response::text(503, "busy"));
  mirror_.serve_pointer(Response::text(503, "busy"));
  primary_.http().clear_requests();
  mirror_.http().clear_requests();
  auto both_busy = check(c);
  ASSERT_FALSE(both_busy);
  EXPECT_EQ(both_busy.error().message, "HTTP 503");
  // One request at each source: a transient failure moves the check on and is not retried at the
  // same address.
  EXPECT_EQ(primary_.pointer_requests(), 1u);
  EXPECT_EQ(mirror_.pointer_requests(), 1u);
  // The two sources now fail differently, time-out first and 503 second, which reveals whose error
  // is reported.
  primary_.serve_pointer(silent);
  auto timeout_then_busy = check(c);
  ASSERT_FALSE(timeout_then_busy);
  EXPECT_EQ(timeout_then_busy.error().message, "HTTP 503") << "the last source's error, not the first one's";

  // Statuses that are answers: the first one ends the check.
  mirror_.publish(good);
  for (int status : {400, 401, 403, 404, 410}) {
    SCOPED_TRACE(status);
    primary_.serve_pointer(Response::text(status, "no"));
    mirror_.http().clear_requests();
    auto refused = check(c);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "HTTP " + std::to_string(status));
    EXPECT_EQ(mirror_.http().request_count(), 0u);
  }

  // A source that is not an https address is refused as such, without a request.
  mirror_.http().clear_requests();
  // The good mirror stands second to show that a refused address ends the check just as a final
  // status does. Plain HTTP is open to local servers only, as the next tests use it.
  auto insecure = check(channel({"http://updates.example/client/latest.json", mirror_.source()}));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message, "Нужен адрес HTTPS; HTTP разрешён только для локальной проверки");
  EXPECT_EQ(mirror_.http().request_count(), 0u);
}

// The permits of a closed channel: each request's address is recorded; for `refused` the
// account service is "unavailable" (503), and the operation is cancelled at that moment.
class ClosedChannelPermits : public core::DownloadPermitSource {
 public:
  // `refused` is compared with the whole address. The token is a copy that must share its state
  // with the fixture's cancel_, or cancelling it here would not reach the check.
  ClosedChannelPermits(std::string refused, CancellationToken cancel)
      : refused_(std::move(refused)), cancel_(std::move(cancel)) {}
  // The address is noted before the decision, so a refused request is counted as well.
  // Cancellation comes before the failure is returned: when the check then considers the next
  // source, it already finds the operation cancelled.
  Task<Result<std::string>> permit_for(const Url& url, const CancellationToken&) override {
    asked.push_back(url.href());
    if (url.href() != refused_) co_return "permit";
    cancel_.cancel();
    co_return fail(core::ApiError{std::nullopt, 503}.to_error());
  }
  // Read by the test only after the check has returned.
  std::vector<std::string> asked;

 private:
  std::string refused_;
  CancellationToken cancel_;
};

// On a closed channel every request carries its permit. A transient failure after which the
// operation has been cancelled ends the check with that failure; the next source is not tried.
TEST_F(ReleaseCheck, ClosedChannelPermitsAndCancellationBetweenSources) {
  const auto p = test::make_publication(3);
  primary_.publish(p);
  mirror_.publish(p);
  // No request goes to this address, so each one gets its permit.
  auto permits = std::make_shared<ClosedChannelPermits>("https://unused.example/", cancel_);
  auto c = both();
  c.fetch.permit_source = permits;
  verified(c);
  // One permit for the pointer and one for the manifest, in that order; the second address is
  // built from the path that the pointer names.
  ASSERT_EQ(permits->asked.size(), 2u);
  EXPECT_EQ(permits->asked[0], primary_.source());
  EXPECT_EQ(permits->asked[1], primary_.http().url("/client/" + p.pointer.manifest));
  for (const auto& r : primary_.http().requests()) EXPECT_EQ(r.header("Authorization"), "Bearer permit");

  // Refuses the very first request, the pointer at the primary.
  auto cancelling = std::make_shared<ClosedChannelPermits>(primary_.source(), cancel_);
  c.fetch.permit_source = cancelling;
  mirror_.http().clear_requests();
  auto r = check(c);
  ASSERT_FALSE(r);
  // The permit failure is reported, not the cancellation. As it is retryable, the cancellation is
  // what keeps the check from asking the mirror.
  EXPECT_EQ(r.error().message, "accountUnavailable");
  EXPECT_TRUE(is_retryable_error(r.error()));
  EXPECT_EQ(cancelling->asked.size(), 1u);
  EXPECT_EQ(mirror_.http().request_count(), 0u);
}

// A server whose certificate does not verify is no passing failure: the check stops there
// rather than taking the next source. A source that cannot be reached at all is passed over.
TEST_F(ReleaseCheck, AnUntrustedCertificateStopsButAnUnreachableSourceIsPassedOver) {
  // A local server without TLS needs no roots, so even the client built below could use it. A
  // check that passed over the certificate failure would succeed here and be caught.
  ReleaseServer local_mirror(/*tls=*/false);
  local_mirror.publish(test::make_publication(3));
  primary_.publish(test::make_publication(3));
  const fs::path no_roots = dir_.write("empty-roots.pem", "");
  std::optional<core::ApiClient> untrusting;
  {
    // The guard holds only while the client is built; the client keeps the empty root set after
    // the variable has been restored.
    test::EnvGuard roots("SSL_CERT_FILE", no_roots.string());
    auto api = core::build_http_client();
    ASSERT_TRUE(api);
    untrusting = *api;
  }
  auto c = channel({primary_.source(), local_mirror.source()});
  c.fetch = *untrusting;
  auto refused = check(c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_code(core::kTlsCode)) << refused.error().full_text();
  EXPECT_FALSE(is_retryable_error(refused.error()));
  EXPECT_EQ(local_mirror.http().request_count(), 0u);

  std::string unreachable;
  {
    // The server is built only for its address and is gone at the closing brace, so connecting to
    // that address fails.
    ReleaseServer gone;
    unreachable = gone.source();
  }
  const auto release = verified(channel({unreachable, local_mirror.source()}));
  EXPECT_EQ(release.source, local_mirror.source());
}

// An expired pointer that is exactly the accepted one serves as a stale release when that is
// acceptable; it records nothing.
TEST_F(ReleaseCheck, AStalePointerIsUsedOnlyWhenAcceptableAndRecordsNothing) {
  // Expired for one minute after a term of nearly 40 days, so nothing but the expiry stands
  // against it.
  auto p = test::make_publication(5);
  p.pointer.created = test::time_from_now(-40 * 86'400);
  p.pointer.expires = test::time_from_now(-60);
  test::seal_pointer(p);
  primary_.publish(p);
  const auto c = channel({primary_.source()});
  // Accepted while it was fresh: the state file is the envelope text itself.
  dir_.write(fs::relative(pointer_file(c), dir_.path()).string(), p.pointer_text);
  dir_.write("manifest-cache/current.manifest", p.manifest_text);
  // Unchanged inodes below show that a stale release does not even rewrite equal contents.
  const auto pointer_inode = file_inode(pointer_file(c));
  const auto manifest_inode = file_inode(cached_manifest());

  const auto stale = verified(c, /*stale_acceptable=*/true);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(stale.pointer, p.pointer);
  EXPECT_EQ(file_inode(pointer_file(c)), pointer_inode);
  EXPECT_EQ(file_inode(cached_manifest()), manifest_inode);

  // Without the cache the manifest is downloaded, and still not cached.
  fs::remove(cached_manifest());
  EXPECT_TRUE(verified(c, true).stale);
  EXPECT_FALSE(fs::exists(cached_manifest()));

  // The same pointer with stale not acceptable: the error is also recognisable by
  // is_publication_expired, so callers need not compare the text.
  auto refused = check(c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_publication_expired(refused.error()));
  EXPECT_EQ(refused.error().message, "Срок публикации клиента истёк");

  // Equal to the previous pointer, an expired pointer is refused however acceptable stale is.
  auto previous = check(c, p.pointer, true);
  ASSERT_FALSE(previous);
  EXPECT_TRUE(is_publication_expired(previous.error()));
}

// The expiry is checked again after the manifest download: a pointer that expires meanwhile is
// refused and recorded nowhere.
TEST_F(ReleaseCheck, APointerThatExpiresDuringTheManifestDownloadIsRefused) {
  // Fresh when the pointer arrives, expired when the manifest does: the pointer has one second
  // left and the manifest's head comes after 1.5. The limit of ten seconds is not reached, so the
  // failure is the expiry and not a time-out.
  auto p = test::make_publication(5);
  p.pointer.expires = test::time_from_now(1);
  test::seal_pointer(p);
  primary_.publish(p);
  Response late = Response::json(200, p.manifest_text);
  late.head_delay = 1500ms;
  primary_.serve_manifest(p.pointer.manifestSha256, late);
  const auto c = channel({primary_.source()});
  auto r = check(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_publication_expired(r.error())) << r.error().full_text();
  EXPECT_FALSE(fs::exists(pointer_file(c)));
  EXPECT_FALSE(fs::exists(cached_manifest()));
}

// This decision governs whether a check moves to the next source, so a wrong `true` would let a
// refusal be bypassed and a wrong `false` would leave a good mirror unused.
TEST(RetryableErrors, TransientTransportAndStatusFailuresOnly) {
  auto coded = [](const char* code) { return Error("x", code); };
  // The same status can arrive as a plain HTTP failure or as a service error; both forms must be
  // judged alike.
  auto status = [](std::uint16_t s) { return core::HttpStatus{s}.to_error(); };
  auto api = [](std::uint16_t s) { return core::ApiError{std::nullopt, s}.to_error(); };
  struct Case {
    const char* name;
    Error error;
    bool retryable;
  };
  // The rows sit at the edges: 499 is final, 500 and 599 are transient, and 408 and 429 are the
  // transient ones among the 4xx rows. The wrapped rows require the cause to be examined, since
  // the outer error carries neither code nor status.
  const Case cases[] = {
      {"time-out", coded("timeout"), true},
      {"connection or transfer", coded("transport"), true},
      {"certificate or handshake", coded("tls"), false},
      {"cancelled", cancelled_error(), false},
      {"HTTP 408", status(408), true},
      {"HTTP 429", status(429), true},
      {"HTTP 500", status(500), true},
      {"HTTP 599", status(599), true},
      {"HTTP 404", status(404), false},
      {"HTTP 499", status(499), false},
      {"ApiError 503", api(503), true},
      {"ApiError 429", api(429), true},
      {"ApiError 401", api(401), false},
      {"known service code 500", core::ApiError{"operationPending", 500}.to_error(), true},
      {"wrapped time-out", Error::wrap("outer", coded("timeout")), true},
      {"wrapped 404", Error::wrap("outer", status(404)), false},
      {"reply too large", Error("Ответ слишком большой"), false},
      {"signature", Error("Подпись выпуска не прошла проверку"), false},
      {"expired", publication_expired_error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.error), c.retryable) << c.name;
}

}  // namespace
}  // namespace tarnell::release
