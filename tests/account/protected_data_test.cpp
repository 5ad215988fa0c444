#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "platform/protected_storage.hpp"

namespace tarnell::account {
namespace {

namespace fs = std::filesystem;

Sha256Digest entropy_of(std::string_view label) { return sha256_bytes(label); }

class ProtectedDataTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::EnvGuard xdg{"XDG_DATA_HOME", home.path().string()};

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto plain = crypt_protected_data(*blob, entropy, ProtectMode::Unprotect);
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_EQ(*plain, secret);

  // A second blob uses the same key but a fresh nonce.
  auto again = crypt_protected_data(secret, entropy, ProtectMode::Protect);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_TRUE(crypt_protected_data(*again, entropy, ProtectMode::Unprotect));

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

  auto expect_refused = [&](std::string_view data, const Sha256Digest& e, const char* what) {
    auto r = crypt_protected_data(data, e, ProtectMode::Unprotect);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message, kProtectedStorageError) << what;
  };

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
  xdg.set(other.path().string());
  expect_refused(*blob, entropy, "other key");
  EXPECT_FALSE(fs::exists(other.path() / "Tarnell"));

  // A new key made there still does not open the old blob.
  ASSERT_TRUE(crypt_protected_data("x", entropy, ProtectMode::Protect));
  expect_refused(*blob, entropy, "other key after creation");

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
  ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);

  fs::rename(key_file(), home.path() / "real.key");
  fs::create_symlink(home.path() / "real.key", key_file());
  EXPECT_FALSE(crypt_protected_data(*blob, entropy, ProtectMode::Unprotect));
}

TEST_F(ProtectedDataTest, RefusesAKeyFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the key file to another user needs root";
  const auto entropy = entropy_of("site");
  auto blob = crypt_protected_data("secret", entropy, ProtectMode::Protect);
  ASSERT_TRUE(blob);
  ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
  auto r = crypt_protected_data(*blob, entropy, ProtectMode::Unprotect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProtectedStorageError);
}

TEST(MasterSessionFileName, UsesSixteenHexOfTheAddressDigest) {
  EXPECT_EQ(master_session_file_name(sha256_bytes("abc")), "session-ba7816bf8f01cfea.bin");
  EXPECT_NE(master_session_file_name(sha256_bytes("https://a.example/")),
            master_session_file_name(sha256_bytes("https://a.example")));
}

}  // namespace
}  // namespace tarnell::account
