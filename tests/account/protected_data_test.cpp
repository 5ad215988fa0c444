/*
 * Checks protected storage and the master session built on it against real files in temporary
 * directories. Blobs are made and opened by crypt_protected_data, with a key file kept under
 * XDG_DATA_HOME, and the tests then damage the blob, the entropy or the key one at a time. For
 * sessions, the digest of the site address plays two parts: it names the file and is the entropy
 * that opens it. Each fixture points XDG_DATA_HOME at its own directory while it is being built,
 * so storage calls belong in the test bodies and not before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "platform/protected_storage.hpp"

namespace tarnell::account {
namespace {

namespace fs = std::filesystem;

Sha256Digest entropy_of(std::string_view label) { return sha256_bytes(label); }

}  // namespace

// Writes a file as a test fixture.
bool core_write(const std::filesystem::path& path, const std::string& bytes) {
  // The old contents are dropped, so a shorter blob, down to an empty one, leaves no tail of the
  // earlier file. Blobs hold arbitrary bytes, hence the binary mode.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A path that cannot be opened leaves the stream failed, so a missing directory shows up as
  // false.
  return static_cast<bool>(out);
}

namespace {

class ProtectedDataTest : public ::testing::Test {
 protected:
  // Declared before xdg, whose initialiser reads this path; swapping the two would read an object
  // not yet built.
  test::TempDir home;
  test::EnvGuard xdg{"XDG_DATA_HOME", home.path().string()};

  // Follows home and not the current value of xdg, so it still names the first key after a test
  // has pointed xdg elsewhere.
  fs::path key_file() const { return home.path() / "Tarnell" / "protected-storage.key"; }
};

TEST_F(ProtectedDataTest, RoundTripsAndCreatesAPrivateKeyOnce) {
  const auto entropy = entropy_of("https://account.tarnell.example/");
  const std::string secret(64, 'a');
  auto blob = crypt_protected_data(secret, entropy, ProtectMode::Protect);
  ASSERT_TRUE(blob) << blob.error().full_text();
  EXPECT_EQ(blob->find(secret), std::string::npos) << "the secret must not stand in the clear";

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto plain = crypt_protected_data(*blob, entropy, ProtectMode::Unprotect);
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_EQ(*plain, secret);

  // A second blob uses the same key but a fresh nonce.
  auto again = crypt_protected_data(secret, entropy, ProtectMode::Protect);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  // Both blobs must open although they differ, so whatever varies between them has to travel
  // inside the blob.
  EXPECT_TRUE(crypt_protected_data(*again, entropy, ProtectMode::Unprotect));

  // Protecting nothing is valid and gives a blob that opens to nothing. A blob that is itself
  // empty is a different case and is refused.
  auto empty = crypt_protected_data("", entropy, ProtectMode::Protect);
  ASSERT_TRUE(empty);
  auto empty_plain = crypt_protected_data(*empty, entropy, ProtectMode::Unprotect);
  ASSERT_TRUE(empty_plain);
  EXPECT_TRUE(empty_plain->empty());
}

TEST_F(ProtectedDataTest, AnyChangeEntropyOrKeyFailsWithTheFixedText) {
  const auto entropy = entropy_of("site-a");
  auto blob = crypt_protected_data("token-bytes", entropy, ProtectMode::Protect);
  ASSERT_TRUE(blob);

  // The assertion returns from this lambda only, so a blob that wrongly opens is recorded and the
  // remaining cases still run. It also keeps error() from being called on a success.
  auto expect_refused = [&](std::string_view data, const Sha256Digest& e, const char* what) {
    auto r = crypt_protected_data(data, e, ProtectMode::Unprotect);
    ASSERT_FALSE(r) << what;
    // One text serves for each cause, so the caller cannot tell a damaged blob from a wrong key.
    EXPECT_EQ(r.error().message, "Не удалось открыть защищённое хранилище") << what;
  };

  // Flips the lowest bit at one position per round, 0x41 becoming 0x40 for example. The copy is
  // taken afresh each time, so exactly one byte differs and no position can go unchecked by the
  // storage.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string changed = *blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    expect_refused(changed, entropy, "changed byte");
  }
  expect_refused(blob->substr(0, blob->size() - 1), entropy, "cut tag");
  expect_refused(*blob + "x", entropy, "extra byte");
  expect_refused("", entropy, "empty file");
  expect_refused(*blob, entropy_of("site-b"), "other entropy");

  // Another user's key (another data home) does not open the blob, and looking creates nothing.
  test::TempDir other;
  // The data home is looked up at the time of the call, so changing the variable here is enough to
  // switch keys.
  xdg.set(other.path().string());
  expect_refused(*blob, entropy, "other key");
  EXPECT_FALSE(fs::exists(other.path() / "Tarnell"));

  // A new key made there still does not open the old blob.
  ASSERT_TRUE(crypt_protected_data("x", entropy, ProtectMode::Protect));
  // Before, no key existed here; now there is a valid one, and the refusal has to come from the
  // blob not matching it.
  expect_refused(*blob, entropy, "other key after creation");

  // With the first key back the untouched blob opens, which shows that the refusals above left
  // neither the key nor the blob damaged.
  xdg.set(home.path().string());
  EXPECT_TRUE(crypt_protected_data(*blob, entropy, ProtectMode::Unprotect));
}

TEST_F(ProtectedDataTest, RefusesAKeyFileOthersCanReadOrThatIsALink) {
  const auto entropy = entropy_of("site");
  auto blob = crypt_protected_data("secret", entropy, ProtectMode::Protect);
  ASSERT_TRUE(blob);

  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  auto r = crypt_protected_data(*blob, entropy, ProtectMode::Unprotect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProtectedStorageError);
  // A refused key is never silently replaced by a new one.
  EXPECT_FALSE(crypt_protected_data("secret", entropy, ProtectMode::Protect));
  // The mode is put right again so that the link is the only thing wrong in the next case.
  ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);

  // The link leads to the genuine key with mode 0600. Following it would open the blob, so a
  // refusal can only come from its being a link.
  fs::rename(key_file(), home.path() / "real.key");
  fs::create_symlink(home.path() / "real.key", key_file());
  EXPECT_FALSE(crypt_protected_data(*blob, entropy, ProtectMode::Unprotect));
}

TEST_F(ProtectedDataTest, RefusesAKeyFileOfAnotherUser) {
  // Without root the chown below would fail, and the test would report a fault that is not in the
  // storage.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the key file to another user needs root";
  const auto entropy = entropy_of("site");
  auto blob = crypt_protected_data("secret", entropy, ProtectMode::Protect);
  ASSERT_TRUE(blob);
  // Root can read the file whoever owns it, so the refusal below comes from a check of the owner
  // and not from a failed open.
  ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
  auto r = crypt_protected_data(*blob, entropy, ProtectMode::Unprotect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProtectedStorageError);
}

TEST(MasterSessionFileName, UsesSixteenHexOfTheAddressDigest) {
  // The name takes the first 8 of the digest's 32 bytes, written as 16 lower-case hex digits; the
  // SHA-256 of "abc" starts with ba7816bf8f01cfea.
  EXPECT_EQ(master_session_file_name(sha256_bytes("abc")), "session-ba7816bf8f01cfea.bin");
  EXPECT_NE(master_session_file_name(sha256_bytes("https://a.example/")),
            master_session_file_name(sha256_bytes("https://a.example")));
}

}  // namespace
}  // namespace tarnell::account

namespace tarnell::account {
namespace {

class SessionStoreTest : public ::testing::Test {
 protected:
  test::TempDir home;
  // The key goes under xdg and the session files under data, so a count of the entries in data
  // sees no key file.
  test::EnvGuard xdg{"XDG_DATA_HOME", (home.path() / "xdg").string()};
  // Only a path so far: a test that saves has to create the directory first.
  std::filesystem::path data = home.path() / "data";
  const std::string site = "https://account.tarnell.example/";
  // A well-formed session: 32 + 32 = 64 characters, each a lower-case hex digit.
  const std::string token = std::string(32, 'a') + std::string(32, '7');
};

TEST_F(SessionStoreTest, SavesLoadsAndRemovesOneFilePerSite) {
  std::filesystem::create_directories(data);
  // Two levels of result: the outer one says that loading did not fail, the inner one is empty
  // because no file exists yet.
  auto none = load_master_session(data, site);
  ASSERT_TRUE(none) << none.error().full_text();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(save_master_session(data, site, token));
  auto file = master_session_file(data, site);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, master_session_file_name(sha256_bytes(site)));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary sibling is left";

  auto loaded = load_master_session(data, site);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value_or(""), token);
  EXPECT_FALSE(load_master_session(data, "https://account.tarnell.example")->has_value())
      << "an address without the final / names another file";

  ASSERT_TRUE(remove_if_exists(data, file->name));
  EXPECT_FALSE(std::filesystem::exists(data / file->name));
  EXPECT_TRUE(remove_if_exists(data, file->name)) << "removing twice succeeds";
}

TEST_F(SessionStoreTest, RefusesBadSessionsAndAddresses) {
  std::filesystem::create_directories(data);
  // The length is right and the letters are hex digits, so upper case is the only reason to refuse
  // it.
  auto bad = save_master_session(data, site, std::string(64, 'A'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Неверная сессия");
  EXPECT_FALSE(save_master_session(data, "http://account.tarnell.example/", token));
  EXPECT_FALSE(save_master_session("relative", site, token));

  auto digest = sha256_bytes(site);
  auto name = master_session_file_name(digest);
  // Protected with the right key and entropy, so unprotecting succeeds and the 65-character
  // content is what gets refused. The message therefore differs from the storage error of the
  // empty file below.
  auto with_newline = crypt_protected_data(token + "\n", digest, ProtectMode::Protect);
  ASSERT_TRUE(with_newline);
  ASSERT_TRUE(core_write(data / name, *with_newline));
  auto r = load_master_session(data, site);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Неверная сохранённая сессия");

  ASSERT_TRUE(core_write(data / name, ""));
  r = load_master_session(data, site);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProtectedStorageError) << "an empty file fails in the unprotect step";
}

}  // namespace
}  // namespace tarnell::account

namespace tarnell::account {
namespace {

class SessionSlotTest : public SessionStoreTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(data); }
  std::filesystem::path file() const { return data / master_session_file_name(sha256_bytes(site)); }
  const std::string newer = std::string(64, 'b');
};

TEST_F(SessionSlotTest, SurvivesARestartAndIsRefusedAfterAnyByteChanges) {
  {
    // The slot ends with this scope, so the next one can get the token only from the file.
    MasterSessionSlot running;
    ASSERT_TRUE(store_master_session(running, data, site, token));
    EXPECT_EQ(running.get(), token);
  }
  MasterSessionSlot restarted;
  auto restored = restore_master_session(restarted, data, site);
  ASSERT_TRUE(restored) << restored.error().full_text();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(restarted.get(), token);

  std::string blob;
  {
    std::ifstream in(file(), std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(in), {});
  }
  // An empty blob would let the loop below pass without checking anything.
  ASSERT_FALSE(blob.empty());
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    ASSERT_TRUE(core_write(file(), changed));
    // A new slot each round: a token found in it could only have come from the changed file.
    MasterSessionSlot slot;
    auto r = restore_master_session(slot, data, site);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message, kProtectedStorageError);
    EXPECT_FALSE(slot.get()) << "a refused file signs nobody in";
    EXPECT_TRUE(std::filesystem::exists(file())) << "a refused file is left in place";
  }
  // A failed save keeps what the slot held.
  MasterSessionSlot slot;
  slot.set(token);
  // The length is right but G is not a hex digit, so the session is refused before it can replace
  // the one in the slot.
  EXPECT_FALSE(store_master_session(slot, data, site, std::string(64, 'G')));
  EXPECT_EQ(slot.get(), token);
  // No file: nobody signed in, no error.
  std::filesystem::remove(file());
  MasterSessionSlot empty;
  auto none = restore_master_session(empty, data, site);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(SessionSlotTest, ALate401OfAnOlderSessionDoesNotEndANewerSignIn) {
  MasterSessionSlot slot;
  ASSERT_TRUE(store_master_session(slot, data, site, token));
  // A copy, because the slot's own value is replaced on the next line.
  const std::string older = *slot.get();  // a request in flight with it
  ASSERT_TRUE(store_master_session(slot, data, site, newer));

  // A session is ended only if it equals the one in the slot. The older token does not match, so
  // the call returns false and leaves both slot and file alone.
  EXPECT_FALSE(end_master_session(slot, data, site, older));
  EXPECT_EQ(slot.get(), newer);
  EXPECT_EQ(load_master_session(data, site)->value_or(""), newer);

  EXPECT_TRUE(end_master_session(slot, data, site, newer));
  EXPECT_FALSE(slot.get());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(end_master_session(slot, data, site, newer)) << "an ended session ends once";

  // Sign-out forgets whatever is there, in memory and on disk.
  ASSERT_TRUE(store_master_session(slot, data, site, token));
  clear_master_session(slot, data, site);
  EXPECT_FALSE(slot.get());
  EXPECT_FALSE(std::filesystem::exists(file()));
  clear_master_session(slot, data, site);  // nothing left: still fine
  // The file of another site address is not touched.
  ASSERT_TRUE(save_master_session(data, "https://account.tarnell.example", token));
  // This sets memory only, and the site's file is already gone. Ending the session still returns
  // true, so the result depends on the slot and not on a file being there.
  slot.set(token);
  EXPECT_TRUE(end_master_session(slot, data, site, token));
  EXPECT_EQ(load_master_session(data, "https://account.tarnell.example")->value_or(""), token);
}

}  // namespace
}  // namespace tarnell::account
