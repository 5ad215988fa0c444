/*
 * Exercises load_host against real files in a temporary tree: a program folder with its
 * configuration, a data folder apart from it and, in the last tests, an older profile to import. A
 * test writes files, calls load and looks at the returned Host, whose settled values are plain
 * fields while the running state sits behind a lock and is read as a copy. A load also changes the
 * disk, since it creates the data folder and may import a profile. Tests that load several times
 * therefore clear or rewrite files in between.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "release/release_key.hpp"
#include "context/launcher_context.hpp"

namespace tarnell::context {
namespace {

using namespace core;

namespace fs = std::filesystem;

// Holds the one key a configuration file cannot do without; `{}` is refused for lacking it.
constexpr const char* kMinimalConfig = "{\"gameExecutable\":\"system-tarnell/L2.exe\"}";

// A launcher folder with its program and a data folder beside it, in a temporary directory.
class LoadHostTest : public ::testing::Test {
 protected:
  // Has to stay the first member: the initialisers below call root.path(), and members are built
  // in the order they are declared.
  test::TempDir root;
  test::EnvGuard xdg{"XDG_DATA_HOME", (root.path() / "xdg").string()};
  // With this and TARNELL_NATIVE_DATA unset, the older profile is looked for under XDG_DATA_HOME.
  // That points into the temporary tree, so a real profile on the machine is not imported by
  // accident.
  test::EnvGuard legacy{"TARNELL_LEGACY_DATA", std::nullopt};
  test::EnvGuard native{"TARNELL_NATIVE_DATA", std::nullopt};
  fs::path app = root.path() / "app";
  fs::path program = app / "Tarnell.Launcher";
  // SetUp does not create this folder. In tests that put nothing into it, load_host has to make
  // both levels.
  fs::path data = root.path() / "profile" / "data";

  void SetUp() override { root.write("app/Tarnell.Launcher", "program"); }

  void put(const std::string& rel, const std::string& bytes) { root.write(rel, bytes); }

  // The program path goes in twice, as program_path and as the first argument, so the options in
  // `args` begin at index 1 as they do on a real command line.
  Result<Host> load(std::vector<std::string> args = {}, std::optional<fs::path> data_folder = std::nullopt) {
    ProcessInputs p;
    p.program_path = program;
    p.arguments.push_back(program.string());
    for (auto& a : args) p.arguments.push_back(std::move(a));
    return load_host(data_folder.value_or(data), p);
  }

  // Gives a text for both outcomes: an unexpected success shows as `<loaded>` in the failed
  // comparison, and error() is not called on a loaded host.
  static std::string failure(const Result<Host>& r) { return r ? std::string("<loaded>") : r.error().message; }

  // Copies the state under its lock, so the checks that follow run without holding it. The copy
  // does not follow later changes; call again to see them.
  static context::LauncherState state_of(const Host& h) {
    return h.state->with([](context::LauncherState& s) { return s; });
  }
};

TEST_F(LoadHostTest, BuiltInConfigurationWhenNoFileExists) {
  auto host = load();
  ASSERT_TRUE(host) << host.error().full_text();
  EXPECT_TRUE(fs::is_directory(data)) << "the data folder is created";
  EXPECT_EQ(host->data_folder, data);
  EXPECT_EQ(host->launcher_folder, app);
  EXPECT_EQ(host->config_folder, app);
  EXPECT_EQ(host->settings_file, "settings.json");
  EXPECT_FALSE(host->demo);
  EXPECT_FALSE(host->pts_available);
  EXPECT_EQ(host->release_key, release::built_in_release_key());
  EXPECT_EQ(host->config.gameExecutable, "system-tarnell/L2.exe");
  EXPECT_TRUE(host->config.personalRouting);
  EXPECT_FALSE(host->demo_stop->load());

  auto s = state_of(*host);
  EXPECT_EQ(s.channel, "live");
  EXPECT_FALSE(s.busy || s.paused || s.verified || s.running);
  EXPECT_FALSE(s.release_pointer.has_value());
  EXPECT_FALSE(s.client_version.has_value());
  ASSERT_TRUE(s.game_language_table.has_value());
  EXPECT_EQ(s.game_language_table->default_, "en");
  EXPECT_EQ(s.game_language_table->languages.size(), 3u);
}

// Two things together select pts: a mode text that is exactly `pts` in lower case once white space
// is trimmed, and launcher.pts.json beside the program. The other combinations here fall back to
// live without an error.
TEST_F(LoadHostTest, ChannelFromModeFileAndTestConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool pts_file;
    std::string channel;
  };
  // The last row has 3 + 40 = 43 bytes. Trimmed, it would read as `pts`, so the expected `live`
  // shows that the size limit acts before the trimming.
  const std::vector<Case> cases = {
      {"pts with white space", " pts\r\n", true, "pts"},
      {"pts in capitals", "PTS", true, "live"},
      {"pts without the test configuration", "pts", false, "live"},
      {"no mode file", std::nullopt, true, "live"},
      {"live", "live", true, "live"},
      {"mode file over 32 bytes counts as empty", "pts" + std::string(40, ' '), true, "live"},
  };
  for (const auto& c : cases) {
    // Both leftovers matter: an old mode.txt would break the row without a mode file, and an old
    // launcher.pts.json would turn the third row into pts.
    fs::remove_all(data);
    fs::remove(app / "launcher.pts.json");
    if (c.mode) put("profile/data/mode.txt", *c.mode);
    if (c.pts_file) put("app/launcher.pts.json", "{\"gameExecutable\":\"pts/l2.exe\",\"standalone\":true}");
    auto host = load();
    ASSERT_TRUE(host) << c.name << ": " << host.error().full_text();
    EXPECT_EQ(state_of(*host).channel, c.channel) << c.name;
    // This flag follows the configuration file alone, not the chosen channel: the `PTS` row runs
    // on live and still reports pts as available.
    EXPECT_EQ(host->pts_available, c.pts_file) << c.name;
    EXPECT_EQ(host->settings_file, c.channel == "pts" ? "settings.pts.json" : "settings.json") << c.name;
    if (c.channel == "pts") {
      EXPECT_EQ(host->config.gameExecutable, "pts/l2.exe") << c.name;
    }
  }
}

TEST_F(LoadHostTest, ConfigOptionMustNameAFileBesideTheProgram) {
  put("app/launcher.json", "{\"gameExecutable\":\"live.exe\"}");
  put("app/launcher.pts.json", "{\"gameExecutable\":\"pts.exe\"}");
  put("elsewhere/launcher.json", kMinimalConfig);
  // Says live on purpose, so that a pts result below can come only from the name of the --config
  // file.
  put("profile/data/mode.txt", "live");

  auto pts = load({"--config", (app / "launcher.pts.json").string()});
  ASSERT_TRUE(pts) << pts.error().full_text();
  EXPECT_EQ(state_of(*pts).channel, "pts") << "the file name decides, whatever the mode file says";
  EXPECT_EQ(pts->config.gameExecutable, "pts.exe");
  EXPECT_EQ(pts->config_folder, app);

  auto first = load({"--config", (app / "launcher.json").string(), "--config", (app / "launcher.pts.json").string()});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->config.gameExecutable, "live.exe") << "the first value counts";

  auto last = load({"--config"});
  ASSERT_TRUE(last) << "a last --config has no value and is ignored";
  EXPECT_EQ(last->config.gameExecutable, "live.exe");

  // The file exists and its content is valid; the load is refused only because of where it lies.
  EXPECT_EQ(failure(load({"--config", (root.path() / "elsewhere/launcher.json").string()})),
            "Для установленного лаунчера конфигурация должна находиться рядом с программой");
  EXPECT_FALSE(load({"--config", "launcher.json"})) << "a relative value fails the folder check";
  EXPECT_FALSE(load({"--config", (app / "missing.json").string()})) << "an absent file is an error";
  // The root is not a file inside a folder, so this fails earlier than the beside-the-program
  // check and with its own message.
  EXPECT_EQ(failure(load({"--config", "/"})), "Нет папки конфигурации");
}

TEST_F(LoadHostTest, DataFolderMustLieApartFromTheLauncher) {
  const char* overlap = "Профиль пользователя и установленный лаунчер должны находиться в отдельных папках";
  EXPECT_EQ(failure(load({}, app / "not" / "yet")), overlap) << "also before it exists";
  // The overlap check has to come before the data folder is created, or a refused load would leave
  // folders inside the launcher's own.
  EXPECT_FALSE(fs::exists(app / "not"));
  EXPECT_EQ(failure(load({}, app)), overlap);
  EXPECT_EQ(failure(load({}, root.path())), overlap) << "the launcher inside the data folder";

  // A link to the launcher folder is seen through.
  fs::create_directory_symlink(app, root.path() / "app-link");
  ProcessInputs p{{(root.path() / "app-link/Tarnell.Launcher").string()}, root.path() / "app-link/Tarnell.Launcher"};
  // The data folder is given by its real path and the program through the link, so the two texts
  // share no prefix beyond the temporary folder. Only resolved paths reveal that app/data lies
  // inside the launcher folder.
  auto via_link = load_host(app / "data", p);
  EXPECT_EQ(via_link ? std::string() : via_link.error().message, overlap);

  EXPECT_FALSE(load({}, fs::path("relative/data")));
  // A bare file name has an empty parent path, so there is no launcher folder to compare the data
  // folder with.
  ProcessInputs no_parent{{"Tarnell.Launcher"}, "Tarnell.Launcher"};
  auto r = load_host(data, no_parent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Нет папки лаунчера");
}

TEST_F(LoadHostTest, DemoFlagAndItsInitialState) {
  // The relative game folder would fail an ordinary load; that the demonstration loads shows it
  // skips this check.
  put("profile/data/settings.json", "{\"gameFolder\":\"relative/game\",\"gameAccount\":\"hero\"}");
  // --demo counts even right after --language, so it is not swallowed as that option's value.
  auto demo = load({"--language", "--demo"});
  ASSERT_TRUE(demo) << demo.error().full_text();
  EXPECT_TRUE(demo->demo);
  auto s = state_of(*demo);
  ASSERT_TRUE(s.release_pointer.has_value());
  EXPECT_EQ(s.release_pointer->dump(),
            "{\"packedSize\":2400000000,\"totalSize\":5153960755,\"version\":\"c591-demo\"}");
  EXPECT_EQ(s.settings.gameAccount, "hero") << "the demonstration keeps the stored game account";
  EXPECT_FALSE(s.client_version.has_value());

  auto upper = load({"--DEMO"});
  EXPECT_FALSE(upper) << "not a demonstration, so the relative game folder is checked";
}

TEST_F(LoadHostTest, ChecksAcrossConfigurationKeys) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Three rows share one message because closed downloads need an account address, a release
  // address and no `standalone`; each row breaks one of these. The language rows fail on the
  // number 64 and on the three-letter code `eng`, while two-letter codes with 12 and 8 pass in the
  // next test.
  const std::vector<Case> cases = {
      {"{\"gameExecutable\":\"a.exe\",\"releaseUrl\":\"https://r.example/latest.json\",\"installedManifest\":\"m.json\"}",
       "Нельзя одновременно включить обновляемый и переносимый клиент"},
      {"{\"gameExecutable\":\"a.exe\",\"authenticatedDownloads\":true,\"standalone\":true,"
       "\"accountUrl\":\"https://a.example/\",\"releaseUrl\":\"https://r.example/latest.json\"}",
       "Для закрытой загрузки требуется МА и адрес выпуска"},
      {"{\"gameExecutable\":\"a.exe\",\"authenticatedDownloads\":true,\"releaseUrl\":\"https://r.example/latest.json\"}",
       "Для закрытой загрузки требуется МА и адрес выпуска"},
      {"{\"gameExecutable\":\"a.exe\",\"authenticatedDownloads\":true,\"accountUrl\":\"https://a.example/\"}",
       "Для закрытой загрузки требуется МА и адрес выпуска"},
      {"{\"gameExecutable\":\"a.exe\",\"gameLanguageIds\":{\"en\":64}}", "Некорректный языковой состав"},
      {"{\"gameExecutable\":\"a.exe\",\"gameLanguageIds\":{\"eng\":1}}", "Некорректный языковой состав"},
      {"{}", "missing field `gameExecutable` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    put("app/launcher.json", c.config);
    EXPECT_EQ(failure(load()), c.message) << c.config;
  }
  // The counterpart of the refused rows: closed downloads with both addresses and without
  // `standalone` load.
  put("app/launcher.json",
      "{\"gameExecutable\":\"a.exe\",\"authenticatedDownloads\":true,\"accountUrl\":\"https://a.example/\","
      "\"releaseUrl\":\"https://r.example/latest.json\"}");
  EXPECT_TRUE(load());
}

TEST_F(LoadHostTest, GameLanguageDataDefaultsToEnglishOrTheFirstCode) {
  // `uk` stands first in the text, yet `ru` becomes the default: with no `en` present, the first
  // code in alphabetical order is taken.
  put("app/launcher.json", "{\"gameExecutable\":\"a.exe\",\"gameLanguageIds\":{\"uk\":12,\"ru\":8}}");
  auto host = load();
  ASSERT_TRUE(host) << host.error().full_text();
  auto table = state_of(*host).game_language_table;
  ASSERT_TRUE(table);
  EXPECT_EQ(table->default_, "ru");

  // A configuration file without language numbers gives no table at all, whereas the built-in
  // configuration brings one with three languages.
  put("app/launcher.json", kMinimalConfig);
  host = load();
  ASSERT_TRUE(host);
  EXPECT_FALSE(state_of(*host).game_language_table.has_value());
}

TEST_F(LoadHostTest, SettingsOfTheChannel) {
  put("app/launcher.json", "{\"gameExecutable\":\"a.exe\",\"accountUrl\":\"https://a.example/\"}");
  // An unknown theme is replaced and an unknown key is tolerated; neither ends the load.
  put("profile/data/settings.json", "{\"language\":\"ru\",\"theme\":\"neon\",\"gameAccount\":\"hero\",\"extra\":1}");
  auto host = load();
  ASSERT_TRUE(host) << host.error().full_text();
  auto s = state_of(*host);
  EXPECT_EQ(s.settings.language, "ru");
  EXPECT_EQ(s.settings.theme, "auto") << "normalised";
  EXPECT_EQ(s.settings.gameAccount, "") << "emptied while the master account is configured";

  // The settings file is not written again here, yet `hero` is back: the first load emptied the
  // account only in memory. `standalone` sets the master account aside although its address is
  // still configured.
  put("app/launcher.json", "{\"gameExecutable\":\"a.exe\",\"accountUrl\":\"https://a.example/\",\"standalone\":true}");
  host = load();
  ASSERT_TRUE(host);
  EXPECT_EQ(state_of(*host).settings.gameAccount, "hero");

  // Cut-off JSON ends the load instead of falling back to default settings, which would hide the
  // user's own. The underlying error stays reachable as the cause.
  put("profile/data/settings.json", "{\"language\":");
  auto broken = load();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Некорректные настройки лаунчера");
  ASSERT_NE(broken.error().cause, nullptr);
}

TEST_F(LoadHostTest, ReadsTheClientVersionOfTheGameFolder) {
  const fs::path game = root.path() / "game";
  put("app/launcher.json", kMinimalConfig);
  put("profile/data/settings.json", "{\"gameFolder\":\"" + game.string() + "\"}");
  fs::create_directories(game);
  // A game folder without a state file is a normal case: the load succeeds and the version stays
  // empty.
  auto none = load();
  ASSERT_TRUE(none) << none.error().full_text();
  EXPECT_FALSE(state_of(*none).client_version.has_value());

  put("game/.tarnell/state.json", "{\"format\":1,\"version\":\"c591-7\",\"files\":{}}");
  auto some = load();
  ASSERT_TRUE(some) << some.error().full_text();
  EXPECT_EQ(state_of(*some).client_version, std::optional<std::string>("c591-7"));

  put("profile/data/settings.json", "{\"gameFolder\":\"game\"}");
  EXPECT_FALSE(load()) << "a relative game folder fails the folder check";
}

TEST_F(LoadHostTest, ImportsTheOlderProfileOnceAndTakesItsChannel) {
  const fs::path older = root.path() / "older";
  // Points the import at a folder of this test; without it the lookup would end in the empty XDG
  // folder.
  legacy.set(older.string());
  put("app/launcher.json", "{\"gameExecutable\":\"a.exe\",\"accountUrl\":\"https://a.example/\"}");
  put("app/launcher.pts.json", "{\"gameExecutable\":\"p.exe\",\"accountUrl\":\"https://pts.example/\"}");
  put("older/mode.txt", "pts\n");
  put("older/settings.pts.json", "{\"language\":\"en\",\"speedLimit\":10}");
  // Saved sign-ins of both sites, one sealed for another site (so it does not open).
  auto seal = [&](const std::string& site, const std::string& entropy_site) {
    // The content is sealed with the digest of `entropy_site`, while the file name below comes
    // from the digest of `site`. When the two differ, the import finds the file under the expected
    // name but cannot open it.
    auto blob = account::crypt_protected_data(std::string(64, 'e'), account::sha256_bytes(entropy_site),
                                              account::ProtectMode::Protect);
    EXPECT_TRUE(blob);
    const auto name = account::master_session_file_name(account::sha256_bytes(site));
    put("older/" + name, *blob);
    return name;
  };
  const auto live_session = seal("https://a.example/", "https://a.example/");
  const auto pts_session = seal("https://pts.example/", "https://other.example/");

  // The import has to run before the mode file is read: data/mode.txt does not exist until the
  // import writes it, and this same load already comes up on pts.
  auto host = load();
  ASSERT_TRUE(host) << host.error().full_text();
  EXPECT_EQ(state_of(*host).channel, "pts") << "the first start takes the older profile's channel";
  EXPECT_EQ(state_of(*host).settings.language, "en");
  // The older file holds `pts` with a line feed; the trimmed name is what gets written.
  EXPECT_EQ(root.read("profile/data/mode.txt"), "pts");
  EXPECT_TRUE(fs::exists(data / live_session));
  EXPECT_FALSE(fs::exists(data / pts_session)) << "an undecryptable sign-in is skipped";
  EXPECT_TRUE(fs::exists(data / "legacy-import.json"));

  // Never again: a changed older profile is not read and nothing is overwritten.
  put("older/settings.json", "{\"language\":\"ru\"}");
  put("profile/data/mode.txt", "live");
  host = load();
  ASSERT_TRUE(host);
  // The older settings.json appeared after the first import and has no counterpart in the data
  // folder, so a second import would have created this file.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  EXPECT_EQ(state_of(*host).channel, "live");

  // With --config or in the demonstration the older profile is left alone.
  fs::remove_all(data);
  // The marker went with the data folder, so from here on only the options can hold the import
  // back.
  host = load({"--config", (app / "launcher.json").string()});
  ASSERT_TRUE(host);
  EXPECT_FALSE(fs::exists(data / "legacy-import.json"));
  host = load({"--demo"});
  ASSERT_TRUE(host);
  EXPECT_FALSE(fs::exists(data / "legacy-import.json"));
}

TEST_F(LoadHostTest, ImportErrorsEndTheLoad) {
  const fs::path older = root.path() / "older";
  legacy.set(older.string());
  // The same excess is treated differently by place: the launcher's own mode file over 32 bytes
  // counts as empty, while an older one ends the load.
  put("older/mode.txt", std::string(33, 'x'));
  EXPECT_EQ(failure(load()), "Файл слишком большой") << "an older mode file of 33 bytes fails the load";

  // Left in place, the oversized mode file would still fail the load and hide the error meant to
  // be seen next.
  fs::remove(older / "mode.txt");
  put("older/settings.json", "[1]");
  EXPECT_EQ(failure(load()), "Неверный формат прежних настроек");
  EXPECT_TRUE(fs::is_directory(data)) << "nothing done before the failure is undone";

  // Puts the older profile inside the data folder, an overlap the import refuses.
  legacy.set((data / "old").string());
  fs::create_directories(data / "old");
  EXPECT_EQ(failure(load()), "Профили старого и нового лаунчера должны быть раздельными");
}

TEST_F(LoadHostTest, CopiesShareTheRunningState) {
  auto host = load();
  ASSERT_TRUE(host);
  // A copy shares the objects behind its pointers but has its own plain fields. The busy and stop
  // flags set through the copy therefore show in the original, and the changed settings_file does
  // not.
  Host copy = clone_host(*host);
  EXPECT_EQ(copy.state, host->state);
  EXPECT_EQ(copy.services, host->services);
  EXPECT_EQ(copy.demo_stop, host->demo_stop);
  copy.state->with([](context::LauncherState& s) { s.busy = true; });
  EXPECT_TRUE(state_of(*host).busy);
  copy.demo_stop->store(true);
  EXPECT_TRUE(host->demo_stop->load());
  copy.settings_file = "other";
  EXPECT_EQ(host->settings_file, "settings.json");
}

}  // namespace
}  // namespace tarnell::context
