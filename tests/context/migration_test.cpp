/*
 * Exercises the import that carries settings, channel and saved sign-ins of an older launcher
 * profile into the new data folder, and the call that later reports, once, that a sign-in was left
 * behind. The two meet in legacy-import.json: a completed import writes it, its presence keeps
 * later runs from reading the older profile, and the warning call reads it and notes there that
 * the warning was shown. A failed import leaves no marker, so the next run tries again. A lock
 * file beside it keeps two imports apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "platform/files.hpp"
#include "context/migration.hpp"

namespace tarnell::context {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSite = "https://account.tarnell.example/";
// Accepted by the import as a token; the same 64 characters with a line feed after them are
// refused further down.
const std::string kToken(64, 'c');

class LegacyImportTest : public ::testing::Test {
 protected:
  test::TempDir root;
  test::EnvGuard xdg{"XDG_DATA_HOME", (root.path() / "xdg").string()};
  fs::path data = root.path() / "data";
  fs::path older = root.path() / "older";

  // Makes only the older folder, so the import has to create the data folder itself.
  void SetUp() override { fs::create_directories(older); }

  void put_older(const std::string& name, const std::string& bytes) { root.write("older/" + name, bytes); }
  std::string read_data(const std::string& name) { return root.read("data/" + name); }
  bool in_data(const std::string& name) { return fs::exists(data / name); }

  Status run(const std::vector<std::string>& sites = {kSite}) { return import_legacy_profile(data, older, sites); }

  // A saved sign-in as the older launcher left it for `site`, sealed with `entropy_site`'s digest.
  std::string put_session(const std::string& site, const std::string& plain, const std::string& entropy_site) {
    auto blob =
        account::crypt_protected_data(plain, account::sha256_bytes(entropy_site), account::ProtectMode::Protect);
    EXPECT_TRUE(blob);
    // The name depends on `site` alone. A blob sealed for another site therefore still lies where
    // the import looks, and fails only when it is opened.
    const auto name = account::master_session_file_name(account::sha256_bytes(site));
    put_older(name, *blob);
    return name;
  }
};

TEST_F(LegacyImportTest, NoOlderFolderDoesNothingAndLooksAgainLater) {
  fs::remove_all(older);
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(data));
  // A plain file in the folder's place counts as no older profile, not as an error. Without a
  // marker, a real folder that turns up later is still imported.
  root.write("older", "a file where the folder should be");
  ASSERT_TRUE(run());
  EXPECT_FALSE(in_data("legacy-import.json"));
}

TEST_F(LegacyImportTest, ConvertsSettingsAndWritesTheMarkerOnce) {
  // The leading three bytes are a UTF-8 byte order mark, which the reader has to skip. Of these
  // keys only language, gameFolder and setupDismissed carry over: the speed limit 7 and the text
  // in autoUpdate are dropped without an error, while the limit 20 in the other file is kept.
  put_older("settings.json",
            "\xEF\xBB\xBF{\"language\":\"ru\",\"speedLimit\":7,\"autoUpdate\":\"yes\",\"theme\":\"dark\","
            "\"accountId\":5,\"gameFolder\":\"/games/l2\",\"setupDismissed\":true,\"windowWidth\":900}");
  put_older("settings.pts.json",
            "{\"speedLimit\":20,\"autoErrorReports\":false,\"afterLaunch\":\"tray\",\"gameAccount\":\"hero\"}");
  ASSERT_TRUE(run());
  // closeToTray is in neither older file; without window-settings.json it is written as true.
  EXPECT_EQ(read_data("settings.json"),
            "{\"closeToTray\":true,\"gameFolder\":\"/games/l2\",\"language\":\"ru\",\"setupDismissed\":true}");
  EXPECT_EQ(read_data("settings.pts.json"),
            "{\"afterLaunch\":\"tray\",\"autoErrorReports\":false,\"closeToTray\":true,\"gameAccount\":\"hero\","
            "\"speedLimit\":20}");
  EXPECT_EQ(read_data("legacy-import.json"), "{\"completed\":true,\"format\":1}");
  EXPECT_TRUE(in_data("legacy-import.lock"));

  // Done means done: later changes of the older profile are never read.
  fs::remove(data / "settings.json");
  // Both files would now end an import with an error, so a successful run shows that they are not
  // even opened.
  put_older("settings.json", "not json");
  put_older("window-settings.json", "[]");
  ASSERT_TRUE(run());
  EXPECT_FALSE(in_data("settings.json"));
}

TEST_F(LegacyImportTest, TakesCloseToTrayFromTheWindowSettings) {
  put_older("window-settings.json", "{\"closeToTray\":false,\"width\":10}");
  // The limit 5.0 is dropped, while a real boolean in autoUpdate is kept, unlike the text `yes` in
  // the test above.
  put_older("settings.json", "{\"speedLimit\":5.0,\"autoUpdate\":true}");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_data("settings.json"), "{\"autoUpdate\":true,\"closeToTray\":false}");
}

TEST_F(LegacyImportTest, BadOlderFilesEndTheImportWithoutMarker) {
  struct Case {
    const char* file;
    std::string bytes;
    const char* message;
  };
  // The sizes lie one past 4096, 65536 and 32 bytes. The file of 65537 spaces is no JSON either,
  // yet it reports its size, so the size is checked before the parsing.
  const std::vector<Case> cases = {
      {"window-settings.json", "{\"closeToTray\":", "Не удалось прочитать прежние настройки"},
      {"window-settings.json", "[true]", "Неверный формат прежних настроек"},
      {"settings.json", "{\"language\":\"ru\"", "Не удалось прочитать прежние настройки"},
      {"settings.json", "{\"language\":\"" + std::string(4097, 'x') + "\"}",
       "Слишком длинное значение прежних настроек"},
      {"settings.pts.json", "\"text\"", "Неверный формат прежних настроек"},
      {"settings.json", std::string(65537, ' '), "Файл слишком большой"},
      {"mode.txt", std::string(33, 'p'), "Файл слишком большой"},
  };
  for (const auto& c : cases) {
    // The older folder is emptied too, since a bad file left by one row would fail the next with
    // the wrong message.
    fs::remove_all(older);
    fs::remove_all(data);
    fs::create_directories(older);
    put_older(c.file, c.bytes);
    auto r = run();
    ASSERT_FALSE(r) << c.file << " " << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(in_data("legacy-import.json"));
  }
  // A value of exactly 4096 bytes is carried over.
  fs::remove_all(data);
  put_older("settings.json", "{\"language\":\"" + std::string(4096, 'x') + "\"}");
  // The last row left its 33-byte mode.txt behind, and that alone would end this import.
  fs::remove(older / "mode.txt");
  ASSERT_TRUE(run());
  EXPECT_TRUE(in_data("settings.json"));
}

TEST_F(LegacyImportTest, OverlappingProfilesAreRefused) {
  // The three pairs are the data folder inside the older one, the older one inside the data
  // folder, and both the same.
  for (auto [d, o] : {std::pair{root.path() / "older" / "inner", root.path() / "older"},
                      std::pair{root.path() / "data", root.path() / "data" / "older"},
                      std::pair{root.path() / "same", root.path() / "same"}}) {
    fs::create_directories(o);
    auto r = import_legacy_profile(d, o, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Профили старого и нового лаунчера должны быть раздельными");
  }
  EXPECT_FALSE(import_legacy_profile("relative/data", older, {}));
}

TEST_F(LegacyImportTest, NeverOverwritesAndCopiesTheChannel) {
  // The two settings files are judged separately: this one exists and stays as it is, while the
  // missing settings.pts.json is still converted.
  root.write("data/settings.json", "{\"language\":\"en\"}");
  put_older("settings.json", "{\"language\":\"ru\"}");
  put_older("settings.pts.json", "{\"language\":\"uk\"}");
  put_older("mode.txt", "pts\r\n");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_data("settings.json"), "{\"language\":\"en\"}");
  EXPECT_EQ(read_data("settings.pts.json"), "{\"closeToTray\":true,\"language\":\"uk\"}");
  EXPECT_EQ(read_data("mode.txt"), "pts");

  // Readable text that is no channel name is passed over: the import succeeds and writes no mode
  // file.
  for (const char* text : {"PTS", "beta", "live live"}) {
    fs::remove_all(data);
    put_older("mode.txt", text);
    ASSERT_TRUE(run());
    EXPECT_FALSE(in_data("mode.txt")) << text;
  }
  fs::remove_all(data);
  // These bytes are not valid UTF-8. Unlike an unknown name, that ends the import and leaves no
  // marker.
  put_older("mode.txt", "\xFF\xFE");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_FALSE(in_data("legacy-import.json"));
}

TEST_F(LegacyImportTest, CopiesOnlySignInsThatStillOpen) {
  const std::string other_site = "https://account.tarnell.example";  // no final "/": another file
  const auto good = put_session(kSite, kToken, kSite);
  const auto foreign = put_session(other_site, kToken, "https://elsewhere.example/");
  const std::string good_bytes = root.read("older/" + good);
  ASSERT_NE(good, foreign);
  ASSERT_TRUE(run({kSite, other_site}));
  EXPECT_EQ(read_data(good), good_bytes) << "copied as read, still protected";
  EXPECT_FALSE(in_data(foreign));
  // One sign-in that does not open does not end the import; it is completed, and the marker
  // remembers the loss for the warning.
  EXPECT_EQ(read_data("legacy-import.json"), "{\"completed\":true,\"format\":1,\"sessionImportFailed\":true}");

  // Taking the warning also uses it up: the marker is rewritten with warningShown, so the second
  // call below returns nothing.
  auto warning = take_legacy_import_warning(data);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning, kLegacyImportWarning);
  EXPECT_EQ(read_data("legacy-import.json"),
            "{\"completed\":true,\"format\":1,\"sessionImportFailed\":true,\"warningShown\":true}");
  EXPECT_FALSE(take_legacy_import_warning(data));
}

TEST_F(LegacyImportTest, SkipsSignInsThatAreNoTokenAndKeepsExistingOnes) {
  // Sealed for the right site, so it opens, but the content is 65 bytes long. It is skipped, not
  // trimmed to a valid token.
  const auto name = put_session(kSite, kToken + "\n", kSite);
  ASSERT_TRUE(run());
  EXPECT_FALSE(in_data(name));

  fs::remove_all(data);
  put_session(kSite, kToken, kSite);
  // This text is no sealed sign-in at all, yet it is kept unread: an existing file wins, and the
  // marker records no failure.
  root.write("data/" + name, "existing");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_data(name), "existing");
  EXPECT_EQ(read_data("legacy-import.json"), "{\"completed\":true,\"format\":1}");
  EXPECT_FALSE(take_legacy_import_warning(data));

  fs::remove_all(data);
  auto r = run({"http://account.tarnell.example/"});
  ASSERT_FALSE(r) << "a site address that is not https ends the import";
  EXPECT_FALSE(in_data("legacy-import.json"));
}

TEST_F(LegacyImportTest, ASecondImportWaitsForNobody) {
  put_older("settings.json", "{}");
  fs::create_directories(data);
  auto held = platform::open_path(data / "legacy-import.lock", platform::OpenOptions::writing());
  ASSERT_TRUE(held);
  // Plays the part of another running import. The call below has to return with an error at once;
  // if it waited for the lock, this test would hang.
  ASSERT_TRUE(platform::lock_file(*held, platform::LockKind::exclusive, false));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Перенос профиля уже выполняется");
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_FALSE(in_data("settings.json"));
  // Closing the handle frees the lock while the file stays, so it is the lock that blocks an
  // import, not the presence of the file.
  held->reset();
  ASSERT_TRUE(run());
  EXPECT_TRUE(in_data("settings.json"));
}

TEST_F(LegacyImportTest, WarningNeedsAPendingMarker) {
  EXPECT_FALSE(take_legacy_import_warning(data));
  root.write("data/legacy-import.json", "{\"sessionImportFailed\":true,\"warningShown\":true}");
  EXPECT_FALSE(take_legacy_import_warning(data));
  // The flag has to be the boolean true; a text such as `yes` raises no warning.
  root.write("data/legacy-import.json", "{\"sessionImportFailed\":\"yes\"}");
  EXPECT_FALSE(take_legacy_import_warning(data));
  // Here the loose value works the other way: the number 1 is not true, so the warning still
  // counts as not shown.
  root.write("data/legacy-import.json", "{\"sessionImportFailed\":true,\"warningShown\":1}");
  EXPECT_TRUE(take_legacy_import_warning(data));
}

TEST(LegacyDataFolder, FollowsTheEnvironment) {
  test::EnvGuard legacy("TARNELL_LEGACY_DATA", "/srv/old");
  test::EnvGuard native("TARNELL_NATIVE_DATA", "/srv/new");
  test::EnvGuard xdg("XDG_DATA_HOME", "/home/p/.data");
  test::EnvGuard home("HOME", "/home/p");
  EXPECT_EQ(legacy_data_folder(), fs::path("/srv/old"));
  legacy.set(std::nullopt);
  // With no explicit older folder, a set TARNELL_NATIVE_DATA switches the lookup off, even though
  // XDG_DATA_HOME and HOME could supply a path.
  EXPECT_EQ(legacy_data_folder(), std::nullopt);
  native.set(std::nullopt);
  EXPECT_EQ(legacy_data_folder(), fs::path("/home/p/.data/Tarnell/Launcher"));
  xdg.set(std::nullopt);
  EXPECT_EQ(legacy_data_folder(), fs::path("/home/p/.local/share/Tarnell/Launcher"));
  home.set(std::nullopt);
  // With neither XDG_DATA_HOME nor HOME there is nothing to build a path from, so the result is
  // empty, not a relative path.
  EXPECT_EQ(legacy_data_folder(), std::nullopt);
}

}  // namespace
}  // namespace tarnell::context
