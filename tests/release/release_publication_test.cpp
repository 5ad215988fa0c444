/*
 * Checks how an accepted client publication is remembered on disk and relied on later. The state
 * folder holds a pointer file and a lock file under a key made from the public key and the set of
 * sources. Storing waits for the lock, reads the pointer already there and replaces it only with a
 * higher sequence, so an old publication cannot come back. The expiry check and the offline load
 * read that same pointer: the first tolerates an expired publication only if it equals the stored
 * one, the second combines it with a cached manifest. A stored pointer that fails its checks is
 * reported and left in place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/files.hpp"
#include "release/release_publication.hpp"
#include "release/release_server_helpers.hpp"
#include "release/release_test_helpers.hpp"
#include "support/base64.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;
using test::Publication;
using test::release_private_key;
using test::release_public_key;

using Sources = std::vector<std::string>;
// The order matters for the offline load, which reports the first entry as the source of the
// release; it does not matter for the state key.
const Sources kSources = {"https://a.example/client/latest.json", "https://b.example/client/latest.json"};

using test::file_bytes;
using test::file_inode;

// GoogleTest builds a new fixture object for each test, so each starts with its own temporary
// folder and no stored state.
class Publications : public ::testing::Test {
 protected:
  // Not created here: storing makes the folder when it is missing, and one test relies on its
  // absence.
  fs::path state() const { return dir_.path() / "data" / "client-release-trust"; }
  // The name comes from the same key function the code under test uses, so a change of the key's
  // form is caught by the key test and not here.
  fs::path pointer_file() const {
    return state() / (publication_state_key(kSources, release_public_key()) + ".pointer");
  }
  fs::path lock_file() const { return state() / (publication_state_key(kSources, release_public_key()) + ".lock"); }

  // Hands over the pointer in two forms: the signed text, which is what ends up in the file, and
  // the parsed value, which is what gets compared. Both must describe the same publication.
  Status store(const Publication& p, const CancellationToken& cancel = {}) {
    return store_accepted_publication(state(), kSources, release_public_key(), p.pointer_text, p.pointer, cancel);
  }
  // Puts a text in place of the stored pointer, as a damaged disk or an old version would.
  void plant(const std::string& text) const {
    // The folder may not exist yet, as planting can come before the first storing.
    fs::create_directories(state());
    // The helper takes a path relative to the temporary folder, hence the conversion. Neither the
    // lock nor the sequence rule is applied, so texts that storing would refuse can be put in
    // place.
    dir_.write(fs::relative(pointer_file(), dir_.path()).string(), text);
  }

  test::TempDir dir_;
};

TEST(PublicationStateKey, IsTheDigestOfKeyAndSortedDistinctSources) {
  // The exact text that is hashed: the PEM and the sources escaped as the JSON writer does.
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nAB\"\\\t\n-----END PUBLIC KEY-----";
  // Unsorted and with one repeat: b, a, b must be hashed as a, b.
  const std::vector<std::string> sources = {"https://b/latest.json", "https://a/latest.json", "https://b/latest.json"};
  EXPECT_EQ(publication_state_key(sources, pem),
            sha256_hex("[\"-----BEGIN PUBLIC KEY-----\\nAB\\\"\\\\\\t\\n-----END PUBLIC KEY-----\","
                       "[\"https://a/latest.json\",\"https://b/latest.json\"]]"));

  // Adding or removing a mirror changes the key, and with it the file name, so a changed source
  // set starts without an accepted publication.
  const auto base = publication_state_key(kSources, release_public_key());
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(publication_state_key(Sources{kSources[1], kSources[0], kSources[1]}, release_public_key()), base)
      << "order and repetition do not count";
  EXPECT_NE(publication_state_key(Sources{kSources[0]}, release_public_key()), base) << "a mirror less";
  EXPECT_NE(
      publication_state_key(Sources{kSources[0], kSources[1], "https://c.example/latest.json"}, release_public_key()),
      base)
      << "a mirror more";
  EXPECT_NE(publication_state_key(kSources, test::other_release_keys().public_pem), base) << "another key";
  // An empty set has a key of its own too; the offline test below plants a pointer under it.
  EXPECT_NE(publication_state_key(Sources{}, release_public_key()), base);
}

TEST(SamePointer, EveryMemberCounts) {
  const Pointer base = test::make_publication(3).pointer;
  EXPECT_TRUE(same_pointer(base, base));
  // Each of the eleven members is changed at least once, and the notes twice. The digest case
  // picks a or b depending on the first digit, so the value differs whatever it was.
  const std::vector<std::function<void(Pointer&)>> changes = {
      [](Pointer& p) { p.format = 3; },
      [](Pointer& p) { p.version = "1.2.4"; },
      [](Pointer& p) { p.manifest += "x"; },
      [](Pointer& p) { p.manifestSha256[0] = p.manifestSha256[0] == 'a' ? 'b' : 'a'; },
      [](Pointer& p) { ++p.totalSize; },
      [](Pointer& p) { ++p.packedSize; },
      [](Pointer& p) { p.created = "2020-01-01T00:00:00Z"; },
      [](Pointer& p) { ++p.sequence; },
      [](Pointer& p) { p.expires.reset(); },
      [](Pointer& p) { p.purpose.reset(); },
      [](Pointer& p) { p.notes["ru"].push_back("ещё"); },
      [](Pointer& p) { p.notes["en"] = {}; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Starts from the untouched pointer, so each comparison sees a single change.
    Pointer other = base;
    changes[i](other);
    EXPECT_FALSE(same_pointer(base, other)) << "change " << i;
  }
}

TEST_F(Publications, TheFirstPointerIsStoredAndOnlyAHigherNumberReplacesIt) {
  auto seven = test::make_publication(7);
  ASSERT_TRUE(store(seven)) << "no state yet: stored whatever its number";
  EXPECT_EQ(file_bytes(pointer_file()), seven.pointer_text);
  EXPECT_TRUE(fs::is_regular_file(lock_file())) << "the lock file stays";

  // The same document in another envelope (another frame of the same text): accepted, not written.
  Publication again = seven;
  const std::string text = write_pointer_json(seven.pointer).dump();
  const std::string frame = test::zstd_frame_with_checksum(text);
  // The signature covers the compressed frame rather than the JSON in it, so the new frame needs a
  // new signature.
  again.pointer_text = test::envelope_json(frame, test::pss_sign(release_private_key(), frame));
  // Equal bytes would not reveal a file replaced by an identical copy; the same inode shows that
  // it was left alone.
  const auto inode = file_inode(pointer_file());
  ASSERT_TRUE(store(again));
  EXPECT_EQ(file_bytes(pointer_file()), seven.pointer_text);
  EXPECT_EQ(file_inode(pointer_file()), inode);

  // The same number with anything changed, or a lower number: a replay.
  auto mixed = seven;
  mixed.pointer.notes["en"] = {"Other notes"};
  test::seal_pointer(mixed);
  auto other_release = test::make_publication(7, "1.2.4");
  auto older = test::make_publication(6);
  // Covers the same number with other notes, the same number for another version, and the lower
  // number 6. In each case the file must still hold the text of number 7.
  for (const Publication* replay : {&mixed, &other_release, &older}) {
    auto refused = store(*replay);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Повтор старой или изменённой публикации клиента");
    EXPECT_EQ(file_bytes(pointer_file()), seven.pointer_text);
  }

  // The next number is enough to replace the stored pointer, even with another version.
  auto eight = test::make_publication(8, "1.2.5");
  ASSERT_TRUE(store(eight));
  EXPECT_EQ(file_bytes(pointer_file()), eight.pointer_text);
}

// A stored pointer that cannot be read, opened or trusted stops every storing under its key
// with an error that names the file; it is never replaced, however high the new number.
TEST_F(Publications, AStoredPointerThatCannotBeTrustedIsReportedAndKept) {
  // These pointers are sealed after the change, so they open normally and fail on the member that
  // was altered. The foreign one is left unchanged but signed with another key.
  auto zero = test::make_publication(1);
  zero.pointer.sequence = 0;
  test::seal_pointer(zero);
  auto launcher_purpose = test::make_publication(2);
  launcher_purpose.pointer.purpose = "tarnell-launcher-native";
  test::seal_pointer(launcher_purpose);
  auto foreign = test::make_publication(3);
  test::seal_pointer(foreign, test::other_release_keys().private_pem);
  auto bad_shape = test::make_publication(4);
  bad_shape.pointer.manifestSha256 = std::string(64, 'A');
  test::seal_pointer(bad_shape);

  struct Case {
    const char* name;
    std::string stored;
    std::string message;
  };
  // An empty message means that the text is not compared; the refusal, the named file and the
  // unchanged content are still checked.
  const Case cases[] = {
      {"not an envelope", "garbage", ""},
      {"signed by another key", foreign.pointer_text, "Подпись выпуска не прошла проверку"},
      {"bad shape", bad_shape.pointer_text, "Некорректный указатель выпуска"},
      {"sequence 0", zero.pointer_text, "Повреждено состояние публикаций клиента"},
      {"other purpose", launcher_purpose.pointer_text, "Повреждено состояние публикаций клиента"},
      {"over the read cap", std::string(kPointerTextCap + 1, ' '), "Файл слишком большой"},
  };
  // Number 100 is above the stored ones, so none of the refusals below can be explained as a
  // replay.
  const auto newer = test::make_publication(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the previous case left, which also shows that the earlier refusals put
    // nothing in its place.
    plant(c.stored);
    auto refused = store(newer);
    ASSERT_FALSE(refused);
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
    }
    // The error must name the damaged file, because it stays there and keeps blocking further
    // storing under this key.
    EXPECT_EQ(refused.error().file_path(), pointer_file().string()) << refused.error().full_text();
    EXPECT_EQ(file_bytes(pointer_file()), c.stored);
  }

  // Not a file at all: a folder, or a link to a good pointer elsewhere.
  fs::remove(pointer_file());
  fs::create_directory(pointer_file());
  EXPECT_FALSE(store(newer));
  EXPECT_TRUE(fs::is_directory(pointer_file()));
  fs::remove(pointer_file());
  // The link's target is a correctly signed pointer with number 1, which number 100 would replace
  // if it were an ordinary file. The link itself is therefore the reason for the refusal.
  const auto elsewhere = dir_.write("elsewhere.pointer", test::make_publication(1).pointer_text);
  fs::create_symlink(elsewhere, pointer_file());
  auto linked = store(newer);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Ссылки и junction не поддерживаются");
  EXPECT_TRUE(fs::is_symlink(pointer_file()));

  // A link in place of the lock file is not followed either.
  fs::remove(pointer_file());
  // An ordinary lock file remains from the earlier storings and must go before a link can take its
  // name.
  fs::remove(lock_file());
  fs::create_symlink(elsewhere, lock_file());
  auto lock_linked = store(newer);
  ASSERT_FALSE(lock_linked);
  EXPECT_EQ(lock_linked.error().message, "Ссылки и junction не поддерживаются");
  EXPECT_EQ(lock_linked.error().file_path(), lock_file().string());
  // Without the lock nothing may be written, so no pointer file has appeared.
  EXPECT_FALSE(fs::exists(pointer_file()));
}

TEST_F(Publications, TheStateFolderMustBeAbsoluteAndIsMadeWhenMissing) {
  const auto p = test::make_publication(1);
  // Calls the function directly, because the fixture's store() passes an absolute folder.
  auto relative =
      store_accepted_publication("relative/trust", kSources, release_public_key(), p.pointer_text, p.pointer, {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Нужна абсолютная папка без переходов к родителю");
  EXPECT_FALSE(fs::exists(state()));
  ASSERT_TRUE(store(p));
  EXPECT_TRUE(fs::is_directory(state()));

  // A link on the way to the state folder is refused, not followed.
  fs::create_directories(dir_.path() / "real");
  // The link is a parent of the state folder and not the folder itself, so the check has to look
  // at the components on the way.
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  auto via_link = store_accepted_publication(dir_.path() / "linked" / "trust", kSources, release_public_key(),
                                             p.pointer_text, p.pointer, {});
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message, "Ссылки и junction не поддерживаются");
  // Looks through the real path to show that nothing was created behind the link before the
  // refusal.
  EXPECT_FALSE(fs::exists(dir_.path() / "real" / "trust"));
}

// Storing waits for the exclusive lock of "<key>.lock" (another launcher on the same data
// folder holds it here) and gives up when the operation is cancelled.
TEST_F(Publications, StoringWaitsForTheLockAndEndsWhenCancelled) {
  const auto first = test::make_publication(1);
  // The first storing creates the lock file that the holder opens next.
  ASSERT_TRUE(store(first));
  // The holder is a separate open of the same file within this process, so the lock has to exclude
  // other opens and not just other processes.
  auto holder = platform::open_path(lock_file(), platform::OpenOptions::writing());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(platform::lock_file(*holder, platform::LockKind::exclusive, false));

  const auto second = test::make_publication(2, "1.2.4");
  CancellationToken cancel;
  // Runs on another thread, as storing blocks until the lock is free. The captured publication and
  // token outlive it, since get() waits for it to end.
  auto waiting = std::async(std::launch::async, [&] { return store(second, cancel); });
  // Still unfinished after 100 ms, which means that it is waiting and has not failed at once.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel.cancel();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Операция отменена");
  // A cancelled wait ends before the write, so the first publication is untouched.
  EXPECT_EQ(file_bytes(pointer_file()), first.pointer_text);

  auto proceeding = std::async(std::launch::async, [&] { return store(second); });
  EXPECT_EQ(proceeding.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Resetting the holder gives up the lock, and the waiting call can then finish by itself.
  holder->reset();
  EXPECT_TRUE(proceeding.get());
  EXPECT_EQ(file_bytes(pointer_file()), second.pointer_text);
}

// Many storings at once, each of its own sequence: the highest one ends up stored and every
// other one either stored before it or was refused as a replay.
TEST_F(Publications, ConcurrentStoringsKeepTheHighestNumber) {
  std::vector<Publication> publications;
  // Numbers 1 to 12 go with versions 1.2.1 to 1.2.12, so a surviving text shows which run wrote
  // it.
  for (std::uint64_t s = 1; s <= 12; ++s) publications.push_back(test::make_publication(s, "1.2." + std::to_string(s)));
  std::vector<std::future<Status>> runs;
  // The lambda refers to the vector's element, so the vector must not grow while the runs are
  // active.
  for (const auto& p : publications) runs.push_back(std::async(std::launch::async, [&] { return store(p); }));
  for (auto& r : runs) {
    auto result = r.get();
    // The outcome depends on the order in which the runs get the lock: if 9 is stored first, 4 is
    // refused, while in the other order both succeed. Another error would mean that a run saw a
    // partly written or missing state.
    if (!result) {
      EXPECT_EQ(result.error().message, "Повтор старой или изменённой публикации клиента");
    }
  }
  // Number 12 is higher than whatever it finds, so it is stored at its turn and nothing after it
  // can replace it.
  EXPECT_EQ(file_bytes(pointer_file()), publications.back().pointer_text);
}

TEST_F(Publications, AnExpiredPointerIsStaleOnlyWhenItIsTheAcceptedOne) {
  const auto accepted = test::make_publication(5);
  const UtcTime after_expiry = parse_rfc3339(*accepted.pointer.expires)->plus_seconds(1);
  // The exact instant of expiry already counts as expired, so it is tested beside the second after
  // it.
  const UtcTime at_expiry = *parse_rfc3339(*accepted.pointer.expires);

  // Uses the real clock and an empty state: for a pointer still in its term the answer is "not
  // stale" and no stored publication is needed.
  auto fresh = check_publication_expiry(accepted.pointer, kSources, release_public_key(), state(), false);
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_FALSE(*fresh);

  // Nothing accepted yet.
  auto none = check_publication_expiry(accepted.pointer, kSources, release_public_key(), state(), true, after_expiry);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Нет ранее принятой публикации клиента");
  // The general message wraps the error of the missing pointer file, and is_not_found() still
  // recognises it through the wrapper.
  ASSERT_TRUE(none.error().cause);
  EXPECT_TRUE(none.error().is_not_found());

  ASSERT_TRUE(store(accepted));
  // The same pointer at the same moment gives two answers. With true as the fifth argument it is
  // accepted and marked stale; with false it fails with the expiry error.
  for (UtcTime now : {at_expiry, after_expiry}) {
    auto stale = check_publication_expiry(accepted.pointer, kSources, release_public_key(), state(), true, now);
    ASSERT_TRUE(stale) << stale.error().full_text();
    EXPECT_TRUE(*stale);
    auto refused = check_publication_expiry(accepted.pointer, kSources, release_public_key(), state(), false, now);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_publication_expired(refused.error()));
    EXPECT_EQ(refused.error().message, "Срок публикации клиента истёк");
  }

  // The number stays the same and only the notes differ. The whole pointer must equal the stored
  // one, so a matching sequence is not enough for an expired publication.
  auto notes_differ = accepted.pointer;
  notes_differ.notes["en"] = {"Fixes"};
  auto frozen = check_publication_expiry(notes_differ, kSources, release_public_key(), state(), true, after_expiry);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message, "Просроченная публикация отличается от ранее принятой");

  // Under another set of sources nothing was accepted.
  auto elsewhere = check_publication_expiry(accepted.pointer, Sources{kSources[0]}, release_public_key(), state(), true,
                                            after_expiry);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "Нет ранее принятой публикации клиента");

  // The term comes first: a pointer without an expiry never gets as far as the store.
  auto endless = accepted.pointer;
  endless.expires.reset();
  auto unbounded = check_publication_expiry(endless, kSources, release_public_key(), state(), true, after_expiry);
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().message, "Указатель клиента требует обновления на сервере");

  // A stored pointer that no longer opens is named.
  plant("garbage");
  auto damaged =
      check_publication_expiry(accepted.pointer, kSources, release_public_key(), state(), true, after_expiry);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().file_path(), pointer_file().string());
}

// Adds a manifest cache beside the trust folder, so a test can combine a stored pointer and a
// cached manifest that do or do not belong together.
class OfflineRelease : public Publications {
 protected:
  fs::path cache() const { return dir_.path() / "data" / "manifest-cache"; }
  void put_cache(const std::string& text) const { dir_.write("data/manifest-cache/current.manifest", text); }
  // Reads the disk alone: the accepted pointer from state() and the manifest from cache(). The
  // sources select the state key and supply the reported source.
  Result<VerifiedRelease> load(const std::vector<std::string>& sources = kSources) const {
    return load_offline_release(sources, release_public_key(), cache(), state());
  }
};

TEST_F(OfflineRelease, TheAcceptedPointerAndItsCachedManifestMakeTheRelease) {
  // Expired long ago: the offline reload does not look at the term.
  auto p = test::make_publication(9);
  // The dates must be set before sealing, as the stored text is made from the pointer at that
  // moment.
  p.pointer.created = "2020-01-01T00:00:00Z";
  p.pointer.expires = "2020-02-01T00:00:00Z";
  test::seal_pointer(p);
  // Storing does not judge the term either, since it accepts a pointer that expired in 2020.
  ASSERT_TRUE(store(p));
  put_cache(p.manifest_text);

  auto release = load();
  ASSERT_TRUE(release) << release.error().full_text();
  EXPECT_EQ(release->pointer, p.pointer);
  EXPECT_EQ(release->manifest, p.manifest);
  EXPECT_EQ(release->manifest_text, p.manifest_text);
  EXPECT_EQ(release->source, kSources[0]);
  // The mark stays false although the term is long over, because the offline load does not compare
  // dates at all.
  EXPECT_FALSE(release->stale);

  auto no_source = load({});
  // Another (empty) set of sources has another state key, hence no pointer; the source rule
  // itself is seen with a state planted under the empty set's key.
  ASSERT_FALSE(no_source);
  // Written directly, because plant() uses the key of kSources. The same text can serve under
  // several keys, as the state key comes from the sources given to the load and not from the
  // pointer.
  dir_.write(fs::relative(state() / (publication_state_key(Sources{}, release_public_key()) + ".pointer"), dir_.path())
                 .string(),
             p.pointer_text);
  no_source = load({});
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message, "Нет источника выпуска");
  // The HTTPS rule holds for a load from disk as well. The host is not local, so plain HTTP is
  // refused even though a pointer lies under this key.
  const std::vector<std::string> plain_http = {"http://updates.example/client/latest.json"};
  dir_.write(fs::relative(state() / (publication_state_key(plain_http, release_public_key()) + ".pointer"), dir_.path())
                 .string(),
             p.pointer_text);
  auto insecure = load(plain_http);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message, "Нужен адрес HTTPS; HTTP разрешён только для локальной проверки");
}

TEST_F(OfflineRelease, TheCacheMustBeTheAcceptedRelease) {
  auto accepted = test::make_publication(4);
  ASSERT_TRUE(store(accepted));

  // A pointer is stored but the cache is still empty, so the error names the cached manifest and
  // not the pointer.
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().file_path(), (cache() / "current.manifest").string());

  // A complete publication in its own right, but its digest is not the one the accepted pointer
  // names.
  const auto other = test::make_publication(3, "1.2.0");
  put_cache(other.manifest_text);
  auto mismatch = load();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "Кэш не соответствует последнему проверенному выпуску");

  // A pointer whose digest names the cached text but whose version or sums disagree with it.
  struct Case {
    const char* name;
    std::function<void(Pointer&)> change;
  };
  const Case cases[] = {
      {"version", [](Pointer& p) { p.version = "9.9.9"; }},
      {"total size", [](Pointer& p) { ++p.totalSize; }},
      {"packed size", [](Pointer& p) { --p.packedSize; }},
  };
  // Starts above the accepted number 4 and rises with each use, so none of the storings below is
  // refused as a replay.
  std::uint64_t sequence = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = test::make_publication(sequence++);
    // Only the pointer is changed and sealed; the manifest keeps its text and digest. The digest
    // check therefore passes and the comparison of version and sums has to find the difference.
    c.change(p.pointer);
    test::seal_pointer(p);
    ASSERT_TRUE(store(p));
    put_cache(p.manifest_text);
    auto disagreeing = load();
    ASSERT_FALSE(disagreeing);
    EXPECT_EQ(disagreeing.error().message, "Кэш выпуска не совпадает");
  }

  // A manifest signed by another key, named correctly by the accepted pointer.
  auto foreign = test::make_publication(sequence++);
  test::seal_manifest(foreign, test::other_release_keys().private_pem);
  ASSERT_TRUE(store(foreign));
  put_cache(foreign.manifest_text);
  // A matching digest does not replace the signature check: the cached manifest must also be
  // signed with the expected key.
  auto unsigned_cache = load();
  ASSERT_FALSE(unsigned_cache);
  EXPECT_EQ(unsigned_cache.error().message, "Подпись выпуска не прошла проверку");
}

TEST_F(OfflineRelease, AStoredPointerWithoutAPublicationIsNoRelease) {
  auto p = test::make_publication(1);
  // A valid manifest in the cache is not enough by itself; without an accepted pointer the load
  // fails and names the pointer file.
  put_cache(p.manifest_text);
  auto nothing = load();
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is_not_found());
  EXPECT_EQ(nothing.error().file_path(), pointer_file().string());

  // The pointer is signed correctly, so it opens and fails on its number. Storing reports this
  // same state as damaged, while the offline load reports that there is no release to start from.
  p.pointer.sequence = 0;
  test::seal_pointer(p);
  plant(p.pointer_text);
  auto zero = load();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "Нет проверенного выпуска для автономного запуска");
}

}  // namespace
}  // namespace tarnell::release
