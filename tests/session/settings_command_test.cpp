/*
 * Checks how one settings command from the page is validated, stored and followed up, first on
 * plain values and then on a whole host. The pure step, apply_setting_value, changes a settings
 * record and hands back the effects it cannot carry out itself; apply_setting runs against the
 * host's shared state and carries them out: the autostart entry, the verified flag and the
 * error-report gate. The tests between cover the autostart entry on disk and the setup information
 * with its default folder. Tests that touch the desktop's configuration redirect XDG_CONFIG_HOME
 * into a temporary folder first, so the real one stays untouched.
 */
#include "session/settings_command.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/messages.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "platform/autostart.hpp"
#include "session/context.hpp"

namespace tarnell::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EnvGuard;
using test::TempDir;

// English is the default and Spanish is left out on purpose, so that an interface in Spanish falls
// back to English in the cases below.
release::Localization languages() {
  release::Localization table;
  table.default_ = "en";
  table.languages = {{"en", 1}, {"ru", 8}, {"uk", 9}};
  return table;
}

TEST(SettingCommand, AcceptedAndIgnoredValues) {
  // A value of the wrong type or outside the permitted set is ignored, not refused. Numbers have
  // to be whole: 5 is stored, 5.0 is not. The large speed limit 4294967301 is 2^32 + 5, which
  // would turn into the permitted 5 if it were cut to 32 bits before the check.
  struct Case {
    const char* key;
    json value;
    bool stored;
  };
  // clang-format off
  const Case cases[] = {
      {"theme", "dark", true},        {"theme", "light", true},     {"theme", "auto", true},
      {"theme", "Dark", false},       {"theme", 1, false},          {"autoUpdate", true, true},
      {"autoUpdate", "true", false},  {"autoUpdate", nullptr, false}, {"speedLimit", 0, true},
      {"speedLimit", 5, true},        {"speedLimit", 10, true},     {"speedLimit", 20, true},
      {"speedLimit", 50, true},       {"speedLimit", 15, false},    {"speedLimit", -5, false},
      {"speedLimit", 5.5, false},     {"speedLimit", 5.0, false},   {"speedLimit", "10", false},
      {"speedLimit", 4294967301u, false},
      {"gameAccount", "bob", true},   {"gameAccount", "mallory", false}, {"gameAccount", "", false},
      {"afterLaunch", "minimize", true}, {"afterLaunch", "close", true}, {"afterLaunch", "none", true},
      {"afterLaunch", "tray", true},  {"afterLaunch", "exit", false}, {"afterLaunch", "Tray", false},
      {"closeToTray", false, true},   {"closeToTray", 0, false},
      {"autoErrorReports", true, true}, {"autoErrorReports", "yes", false},
      {"gameLanguage", "ru", true},   {"gameLanguage", "auto", true}, {"gameLanguage", "de", false},
      {"gameLanguage", "RU", false},  {"gameLanguage", 8, false},
  };
  // clang-format on
  SettingState state;
  // An account is accepted only if it is in this list, and a game language only if it is in the
  // table or "auto"; "mallory" and "de" are in neither.
  state.game_accounts = {"alice", "bob"};
  state.game_languages = languages();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    core::Settings settings = core::default_settings();
    // Starts from a language that no case sets, so storing "ru" or "auto" is a visible change.
    settings.gameLanguage = "uk";
    const core::Settings before = settings;
    auto done = apply_setting_value(settings, c.key, c.value, state);
    ASSERT_TRUE(done) << done.error().message;
    // Both records are compared in their saved form, so an ignored value that altered some other
    // setting would be noticed as well.
    json after = json::parse(core::format_settings(settings));
    json old = json::parse(core::format_settings(before));
    if (c.stored)
      EXPECT_EQ(after[c.key], c.value);
    else
      EXPECT_EQ(after, old);
  }
}

TEST(SettingCommand, RefusalsAndUnknownKeys) {
  core::Settings settings = core::default_settings();
  SettingState busy;
  busy.busy = true;
  // Busy: every key but the theme, before the value is looked at.
  for (const char* key : {"autoUpdate", "speedLimit", "gameAccount", "afterLaunch", "closeToTray", "gameLanguage",
                          "autoErrorReports", "startWithWindows", "language", "nonsense"}) {
    SCOPED_TRACE(key);
    // The value is null and "nonsense" is no setting, yet the answer is Busy for both. The busy
    // check therefore comes before the key and the value are examined.
    auto done = apply_setting_value(settings, key, json(), busy);
    ASSERT_FALSE(done);
    EXPECT_EQ(context::launcher_error_code(done.error()), context::LauncherErrorCode::Busy);
  }
  ASSERT_TRUE(apply_setting_value(settings, "theme", "dark", busy));
  EXPECT_EQ(settings.theme, "dark");

  SettingState running;
  // A running game blocks less than an operation does: the game language is refused with the same
  // text, but autoUpdate may still be changed.
  running.running = true;
  running.game_languages = languages();
  auto refused = apply_setting_value(settings, "gameLanguage", "ru", running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Дождитесь завершения операции");
  EXPECT_TRUE(apply_setting_value(settings, "autoUpdate", true, running));

  // Most of these are real fields of the settings, but this command does not set them; language
  // and gameFolder, for instance, have commands of their own. Keys are case-sensitive, so "Theme"
  // is unknown although "theme" is not.
  for (const char* key : {"language", "accountId", "windowWidth", "windowHeight", "windowMaximized", "gameFolder",
                          "setupDismissed", "Theme", ""}) {
    SCOPED_TRACE(key);
    auto done = apply_setting_value(settings, key, "x", SettingState{});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Неизвестная настройка");
  }
}

TEST(SettingCommand, GameLanguageClearsVerifiedOnlyWhenTheLanguageInEffectChanges) {
  struct Case {
    const char* interface_language;
    const char* from;
    const char* to;
    bool with_table;
    bool clears;
  };
  // What counts is the language the game would use before and after, not the stored word. With
  // "es" as interface language, "ru" to "auto" goes from Russian to the default English and clears
  // the flag, while "auto" to "en" is English both times and keeps it.
  const Case cases[] = {
      {"ru", "auto", "ru", true, false},  // "auto" already meant Russian
      {"ru", "auto", "uk", true, true},   {"ru", "ru", "auto", true, false},
      {"es", "auto", "en", true, false},  // Spanish is not in the table: the default, English
      {"es", "ru", "auto", true, true},   {"uk", "uk", "uk", true, false},
      {"uk", "uk", "auto", false, false},  // no table: "auto" is the interface language
      {"ru", "uk", "auto", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interface_language) + " " + c.from + " -> " + c.to);
    core::Settings settings = core::default_settings();
    settings.language = c.interface_language;
    settings.gameLanguage = c.from;
    SettingState state;
    if (c.with_table) state.game_languages = languages();
    auto done = apply_setting_value(settings, "gameLanguage", c.to, state);
    ASSERT_TRUE(done);
    // The new word is stored in every case, also where the language in effect stays the same and
    // the flag is kept.
    EXPECT_EQ(settings.gameLanguage, c.to);
    EXPECT_EQ(done->clear_verified, c.clears);
  }
}

TEST(SettingCommand, SideEffectsAreHandedBack) {
  core::Settings settings = core::default_settings();
  auto reports = apply_setting_value(settings, "autoErrorReports", false, {});
  ASSERT_TRUE(reports);
  // The effect is optional, so comparing with false tells "switch off" apart from "nothing to do".
  // The next line checks the other effect for being absent altogether.
  EXPECT_EQ(reports->error_reports, false);
  EXPECT_FALSE(reports->start_with_session);

  auto start = apply_setting_value(settings, "startWithWindows", true, {});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->start_with_session, true);
  EXPECT_FALSE(settings.startWithWindows);  // stored by the caller once the entry is written
  auto ignored = apply_setting_value(settings, "startWithWindows", "yes", {});
  // A value of the wrong type succeeds without a request, so the caller leaves the autostart entry
  // alone.
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->start_with_session);
}

TEST(SettingCommand, LanguageCodesAndStringMembers) {
  // The codes are matched whole and in lower case; a prefix, a longer code or a trailing space
  // does not count.
  for (const char* code : {"uk", "ru", "en", "es", "pt", "zh", "ko"}) EXPECT_TRUE(is_supported_language(code)) << code;
  for (const char* code : {"de", "RU", "Uk", "eng", "", "u", "uk "}) EXPECT_FALSE(is_supported_language(code)) << code;

  json command = {{"command", "setting"}, {"key", "theme"}, {"value", true}, {"n", nullptr}};
  EXPECT_EQ(core::text_member(command, "command"), "setting");
  EXPECT_EQ(core::text_member(command, "key"), "theme");
  // A member that is missing or no string reads as empty text, and so does a lookup in a value
  // that is no object. This is what lets the router treat malformed messages as an empty command
  // name.
  EXPECT_EQ(core::text_member(command, "value"), "");
  EXPECT_EQ(core::text_member(command, "n"), "");
  EXPECT_EQ(core::text_member(command, "missing"), "");
  EXPECT_EQ(core::text_member(json::array({"command"}), "command"), "");
  EXPECT_EQ(core::text_member("command", "command"), "");
}

// Points the desktop's configuration folder into the temporary directory. The guard is declared
// after tmp because its value is built from it, and so it is also destroyed before the folder goes
// away.
class Autostart : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvGuard config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  fs::path entry() const { return tmp / "config/autostart/Tarnell.Launcher.desktop"; }
};

TEST_F(Autostart, EnableThenDisableRoundTrip) {
  // The second path holds a space, quotes, a dollar sign and a percent sign, which have a meaning
  // of their own in the Exec line of a desktop entry. Reading it back as the same program shows
  // that writing and reading escape them alike.
  for (const fs::path& program :
       {fs::path("/opt/Tarnell/Tarnell.Launcher"), fs::path("/home/u/My \"Games\"/$HOME/100%/Tarnell.Launcher")}) {
    SCOPED_TRACE(program);
    EXPECT_EQ(read_autostart(program), false);
    ASSERT_TRUE(set_autostart(true, program));
    EXPECT_EQ(read_autostart(program), true);
    // The registered path is a prefix of this one. The comparison has to cover the whole path, or
    // another program would be taken for this one.
    EXPECT_EQ(read_autostart(program.string() + "2"), false);
    ASSERT_TRUE(set_autostart(true, program));  // again: still one entry, still ours
    EXPECT_EQ(read_autostart(program), true);
    ASSERT_TRUE(set_autostart(false, program));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(read_autostart(program), false);
    ASSERT_TRUE(set_autostart(false, program));  // nothing there: nothing to do
  }
}

TEST_F(Autostart, ForeignEntryOfTheSameNameIsLeftAlone) {
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other-program --tray\n";
  tmp.write("config/autostart/Tarnell.Launcher.desktop", foreign);
  const fs::path program = "/opt/Tarnell/Tarnell.Launcher";
  EXPECT_EQ(read_autostart(program), false);
  // Switching off succeeds, since this program is not registered, but the file belongs to another
  // program and must stay as it was byte for byte.
  ASSERT_TRUE(set_autostart(false, program));
  EXPECT_EQ(tmp.read("config/autostart/Tarnell.Launcher.desktop"), foreign);

  // Our own entry switched off by the desktop counts as not registered, and is ours to remove.
  tmp.write("config/autostart/Tarnell.Launcher.desktop",
            "[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\nHidden=true\n");
  // Reading and removing judge differently: Hidden=true makes the entry count as off, while the
  // matching program in Exec still makes it ours, so it is removed.
  EXPECT_EQ(read_autostart(program), false);
  ASSERT_TRUE(set_autostart(false, program));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, Errors) {
  // A relative path or one with ".." is refused before the entry is written, which the missing
  // file below confirms.
  EXPECT_FALSE(set_autostart(true, "relative/Tarnell.Launcher"));
  EXPECT_FALSE(set_autostart(true, "/opt/../Tarnell.Launcher"));
  EXPECT_FALSE(fs::exists(entry()));

  // One byte over the limit is enough to make the entry unreadable. Reading then reports an error
  // and not "off", so the caller can tell unknown from not registered.
  tmp.write("config/autostart/Tarnell.Launcher.desktop", std::string(platform::kAutostartEntryCap + 1, '#'));
  auto read = read_autostart("/opt/Tarnell/Tarnell.Launcher");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Не удалось прочитать автозапуск");
  // Switching off has to read the entry to learn whose it is. If that fails, it stops with the
  // read error and does not delete a file it cannot identify.
  auto removed = set_autostart(false, "/opt/Tarnell/Tarnell.Launcher");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "Не удалось прочитать автозапуск");
  fs::remove(entry());

  // The byte 0xff cannot occur in UTF-8 text, so this small file fails for its content and not for
  // its size.
  tmp.write("config/autostart/Tarnell.Launcher.desktop", "[Desktop Entry]\nExec=\xff\n");
  EXPECT_EQ(read_autostart("/opt/x").error().message, "Не удалось прочитать автозапуск");
  fs::remove(entry());

  {
    // With neither variable set there is no place to look for the autostart folder, which gives a
    // third error text, separate from those for reading and changing.
    EnvGuard none("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard home("HOME", std::nullopt);
    auto opened = set_autostart(true, "/opt/Tarnell/Tarnell.Launcher");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Не удалось открыть автозапуск");
  }

  // A file where the autostart folder should be: the write fails.
  fs::remove_all(tmp / "config");
  tmp.write("config/autostart", "not a folder");
  auto changed = set_autostart(true, "/opt/Tarnell/Tarnell.Launcher");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Не удалось изменить автозапуск");
}

// A program path whose entry would outgrow what the reader takes (every backslash is written as
// four) is refused at write time with the write's own error: the entry already there stays, still
// ours, and switching off still removes it.
TEST_F(Autostart, AnEntryOverTheReadersCapIsNotWritten) {
  const fs::path program = "/opt/Tarnell/Tarnell.Launcher";
  // The longest path the system takes (4,095 bytes, names of up to 255) made of backslashes.
  fs::path long_path = "/";
  // The root and the first name take 256 bytes and each further name 256 more, so fifteen give
  // 3,840. The last separator and 254 characters bring it to 4,095. The names hold 15 * 255 + 254
  // = 4,079 backslashes, which at four bytes each make 16,316 bytes in the entry.
  for (int i = 0; i < 15; ++i) long_path /= std::string(255, '\\');
  long_path /= std::string(254, '\\');
  ASSERT_EQ(long_path.native().size(), 4095u);
  // Makes sure the path really crosses the limit; should the cap be raised, the test stops here
  // instead of failing with a misleading message below.
  ASSERT_GT(platform::autostart_entry_text(long_path)->size(), platform::kAutostartEntryCap);

  auto refused = set_autostart(true, long_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Не удалось изменить автозапуск");
  EXPECT_EQ(refused.error().os_error, EFBIG);
  EXPECT_FALSE(fs::exists(entry()));
  // Nothing was written, so the answer is a plain false. Had the oversized entry been written,
  // this read would fail with an error.
  EXPECT_EQ(read_autostart(long_path), false);

  ASSERT_TRUE(set_autostart(true, program));
  const std::string ours = tmp.read("config/autostart/Tarnell.Launcher.desktop");
  EXPECT_FALSE(set_autostart(true, long_path));
  // Comparing the bytes shows that the size is checked before the existing file is opened for
  // writing or replaced.
  EXPECT_EQ(tmp.read("config/autostart/Tarnell.Launcher.desktop"), ours);
  EXPECT_EQ(read_autostart(program), true);
  EXPECT_EQ(read_autostart(long_path), false);
  ASSERT_TRUE(set_autostart(false, program));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST(SetupInfo, SizesDriveAndClient) {
  TempDir tmp;
  tmp.write("client/system/l2.exe", "MZ");
  // Stands for the release's sizes: the total goes into clientSize and the packed size into
  // downloadSize.
  json facts = {{"totalSize", 5000}, {"packedSize", 2000}};

  // The folder does not exist yet, but the free space, the total space and the drive are still
  // reported, which a user needs before choosing where to install.
  auto info = setup_info_json((tmp / "new/Games").string(), "system/l2.exe", facts);
  EXPECT_EQ(info["folder"], (tmp / "new/Games").string());
  EXPECT_TRUE(info["freeBytes"].is_number_unsigned());
  EXPECT_GT(info["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(info["drive"].is_string());
  // The drive is a leading part of the path, so the test holds whichever file system the temporary
  // folder is on.
  EXPECT_TRUE(tmp.path().string().starts_with(info["drive"].get<std::string>()));
  EXPECT_EQ(info["existingClient"], false);
  EXPECT_EQ(info["clientSize"], 5000);
  EXPECT_EQ(info["downloadSize"], 2000);
  EXPECT_EQ(info.size(), 7u);

  info = setup_info_json((tmp / "client").string(), "system/l2.exe", facts);
  // The game's executable in its expected place is what makes the folder an existing client. The
  // download size is then null, as the full package no longer describes what would be fetched.
  EXPECT_EQ(info["existingClient"], true);
  EXPECT_EQ(info["downloadSize"], nullptr);

  info = setup_info_json((tmp / "client").string(), "system/l2.exe", nullptr);
  EXPECT_EQ(info["clientSize"], nullptr);

  // A folder that fails the folder check is not looked at.
  for (const std::string& bad :
       {std::string("relative/Games"), (tmp / "client/../client").string(), std::string("/proc/Games")}) {
    SCOPED_TRACE(bad);
    // The space values are null and no client is reported, but the sizes from the release do not
    // depend on the folder and remain.
    info = setup_info_json(bad, "system/l2.exe", facts);
    EXPECT_EQ(info["freeBytes"], nullptr);
    EXPECT_EQ(info["totalBytes"], nullptr);
    EXPECT_EQ(info["existingClient"], false);
    EXPECT_EQ(info["downloadSize"], 2000);
  }
  // The drive is taken from the text of the path even when the folder is refused: the first
  // component of a relative path, "/" for an absolute one and null for an empty one.
  EXPECT_EQ(setup_info_json("relative/Games", "x", nullptr)["drive"], "relative");
  EXPECT_EQ(setup_info_json("", "x", nullptr)["drive"], nullptr);
  EXPECT_EQ(setup_info_json("/proc/Games", "x", nullptr)["drive"], "/");
}

TEST(SetupInfo, DefaultFolderByChannel) {
  EnvGuard home("HOME", "/home/player");
  // The name of the settings file decides the channel, so the two channels get separate default
  // folders and do not install over each other.
  EXPECT_EQ(default_setup_folder("settings.json"), "/home/player/Games/Lineage2Tarnell591");
  EXPECT_EQ(default_setup_folder("settings.pts.json"), "/home/player/Games/Lineage2Tarnell591-PTS");
}

}  // namespace
}  // namespace tarnell::session

// ---- On the launcher context ------------------------------------------------------------------

namespace tarnell::session {
namespace {

// Builds the smallest host that apply_setting and setup_info need here. State, services and the
// stop flag are held by shared pointers that have to be filled in, since the code works through
// them; copies of the returned host share the same state.
context::Host context_host(bool demo = false) {
  context::Host host;
  host.config.gameExecutable = "system/l2.exe";
  host.demo = demo;
  host.settings_file = "settings.json";
  context::LauncherState st;
  st.settings = core::default_settings();
  host.state = std::make_shared<context::StateLock>(std::move(st));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  return host;
}

// Like the autostart fixture, but the program path comes through the dependencies, so a test can
// choose it or make it fail. The path contains a space, which the written entry has to cope with.
class SettingOnHost : public ::testing::Test {
 protected:
  TempDir tmp;
  EnvGuard config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  fs::path program = tmp / "opt/Tarnell Launcher/Tarnell.Launcher";
  SettingDeps deps() {
    SettingDeps d;
    // The lambda holds the fixture's address and reads program when it is called, so the
    // dependencies must not outlive the test.
    d.program_path = [this]() -> Result<fs::path> { return program; };
    return d;
  }
  fs::path entry() const { return tmp / "config/autostart/Tarnell.Launcher.desktop"; }
};

TEST_F(SettingOnHost, StartWithTheSessionWritesAndRemovesTheEntry) {
  context::Host host = context_host();
  ASSERT_TRUE(apply_setting(host, "startWithWindows", true, deps()));
  // The flag is stored in the state together with the entry on disk; the two are checked side by
  // side because a stored flag without an entry would mislead the user.
  EXPECT_TRUE(host.state->with([](auto& s) { return s.settings.startWithWindows; }));
  EXPECT_EQ(read_autostart(program), true);
  ASSERT_TRUE(apply_setting(host, "startWithWindows", false, deps()));
  EXPECT_FALSE(host.state->with([](auto& s) { return s.settings.startWithWindows; }));
  EXPECT_FALSE(fs::exists(entry()));

  // A failed change keeps the old value and returns the error.
  fs::remove_all(tmp / "config");
  tmp.write("config/autostart", "a file");
  auto failed = apply_setting(host, "startWithWindows", true, deps());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Не удалось изменить автозапуск");
  EXPECT_FALSE(host.state->with([](auto& s) { return s.settings.startWithWindows; }));

  // The program's path cannot be had: its error, nothing stored.
  SettingDeps no_path = deps();
  no_path.program_path = []() -> Result<fs::path> { return fail_os(ENOENT); };
  EXPECT_FALSE(apply_setting(host, "startWithWindows", true, no_path));
  EXPECT_FALSE(host.state->with([](auto& s) { return s.settings.startWithWindows; }));
}

TEST_F(SettingOnHost, DemonstrationModeStoresWithoutTouchingTheEntry) {
  context::Host host = context_host(true);
  SettingDeps d = deps();
  d.program_path = []() -> Result<fs::path> { return fail_os(ENOENT); };  // never asked
  // Succeeds although the path lookup is set to fail, which shows that the demonstration stores
  // the value without asking for the path.
  ASSERT_TRUE(apply_setting(host, "startWithWindows", true, d));
  EXPECT_TRUE(host.state->with([](auto& s) { return s.settings.startWithWindows; }));
  EXPECT_FALSE(fs::exists(tmp / "config"));
}

TEST_F(SettingOnHost, VerifiedFlagGateAndRefusals) {
  context::Host host = context_host();
  release::Localization table;
  table.default_ = "en";
  table.languages = {{"en", 1}, {"ru", 8}};
  host.state->with([&](context::LauncherState& s) {
    s.verified = true;
    s.game_language_table = table;
    s.settings.language = "ru";
  });
  ASSERT_TRUE(apply_setting(host, "gameLanguage", "ru", deps()));  // "auto" already meant Russian
  EXPECT_TRUE(host.state->with([](auto& s) { return s.verified; }));
  // The game goes from Russian to English, so the files verified for the old language no longer
  // count.
  ASSERT_TRUE(apply_setting(host, "gameLanguage", "en", deps()));
  EXPECT_FALSE(host.state->with([](auto& s) { return s.verified; }));

  // Takes the token that running reports would hold. Switching on cancels it as well and hands out
  // a fresh one. Switching off cancels that one and leaves the gate with a cancelled token, so
  // work started later is stopped too.
  auto before = host.services->error_report_gate.current();
  ASSERT_TRUE(apply_setting(host, "autoErrorReports", true, deps()));
  EXPECT_TRUE(before.is_cancelled());
  auto on = host.services->error_report_gate.current();
  EXPECT_FALSE(on.is_cancelled());
  ASSERT_TRUE(apply_setting(host, "autoErrorReports", false, deps()));
  EXPECT_TRUE(on.is_cancelled());
  EXPECT_TRUE(host.services->error_report_gate.current().is_cancelled());
  EXPECT_FALSE(host.state->with([](auto& s) { return s.settings.autoErrorReports; }));

  host.state->with([](context::LauncherState& s) { s.busy = true; });
  // Being busy refuses autoUpdate on the host just as on plain values, while the theme still goes
  // through.
  EXPECT_EQ(apply_setting(host, "autoUpdate", true, deps()).error().message, "Дождитесь завершения операции");
  ASSERT_TRUE(apply_setting(host, "theme", "light", deps()));
  EXPECT_EQ(host.state->with([](auto& s) { return s.settings.theme; }), "light");
}

TEST_F(SettingOnHost, SetupInfoFolderChoice) {
  EnvGuard home("HOME", (tmp / "home").string());
  context::Host host = context_host();
  host.settings_file = "settings.pts.json";
  // The sizes come from the release pointer in the state, so clientSize becomes 9 and downloadSize
  // 3.
  host.state->with([](context::LauncherState& s) { s.release_pointer = json{{"totalSize", 9}, {"packedSize", 3}}; });
  auto info = setup_info(host, std::nullopt);
  EXPECT_EQ(info["folder"], (tmp / "home/Games/Lineage2Tarnell591-PTS").string());
  EXPECT_EQ(info["clientSize"], 9);
  EXPECT_EQ(info["downloadSize"], 3);
  EXPECT_TRUE(info["freeBytes"].is_number());

  // The folder is chosen in a fixed order: an explicit argument comes first, then the stored game
  // folder, and the channel's default under HOME last. The stored folder need not exist for this.
  host.state->with([&](context::LauncherState& s) { s.settings.gameFolder = (tmp / "chosen").string(); });
  EXPECT_EQ(setup_info(host, std::nullopt)["folder"], (tmp / "chosen").string());
  EXPECT_EQ(setup_info(host, "/elsewhere")["folder"], "/elsewhere");
  host.settings_file = "settings.json";
  // With the stored folder empty again the default returns, now without "-PTS" because the
  // settings file was changed just above.
  host.state->with([&](context::LauncherState& s) { s.settings.gameFolder.clear(); });
  EXPECT_EQ(setup_info(host, std::nullopt)["folder"], (tmp / "home/Games/Lineage2Tarnell591").string());
}

}  // namespace
}  // namespace tarnell::session
