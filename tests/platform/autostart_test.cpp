/*
 * Covers two halves of autostart handling: the text of a desktop entry and the file that holds it.
 * The format tests work on strings alone: a path goes through autostart_entry_text, its Exec value
 * is cut out and parsed back, and match_autostart_entry judges the whole text. The file tests run
 * in a fixture that points XDG_CONFIG_HOME into a temporary folder, so that reads, writes and
 * removals happen there. Reading and writing share one size limit, kAutostartEntryCap.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ScopedEnv = test::EnvGuard;

// Returns the raw value of the first Exec line, with its escapes still in place. The line feed at
// the front of the pattern keeps TryExec= from matching, and also means that an Exec on the very
// first line is not found. Text without such a line gives an empty string.
std::string exec_line(const std::string& text) {
  auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  // The pattern is six characters long: with at = 10 and end = 20 the value is the four characters
  // from 16 to 19. Without a closing line feed end is npos, and substr takes the rest of the text.
  return text.substr(at + 6, end - at - 6);
}

TEST(AutostartFormat, ExecLineQuotesAndEscapesByBothLevels) {
  // `"`, `$` and `\` take a backslash at the Exec level, which the string level doubles again;
  // `%` is doubled; a blank stays inside the quotes.
  auto text = autostart_entry_text("/a b/\"x\"$y%z\\w`");
  ASSERT_TRUE(text);
  // A quote becomes \" at the Exec level and \\" at the string level; the one backslash becomes
  // two and then four. The backtick is escaped like the dollar sign.
  EXPECT_EQ(exec_line(*text), R"("/a b/\\"x\\"\\$y%%z\\\\w\\`" --tray)");
  EXPECT_EQ(*autostart_entry_text("/opt/Tarnell/Tarnell.Launcher"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tarnell Launcher\n"
            "Exec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartFormat, EveryAwkwardPathSurvivesTheRoundTrip) {
  // Each path aims at a different rule: blanks inside and at the ends, quotes, dollar signs,
  // percent signs that look like field codes, backslashes, control characters, letters outside
  // ASCII and shell characters.
  const std::vector<std::string> paths = {
      "/opt/Tarnell Launcher/Tarnell.Launcher",   "/home/u/it's \"quoted\"/launcher",
      "/home/u/$HOME/${PATH}/launcher",           "/home/u/100%/%u %f %%/launcher",
      "/home/u/back\\slash\\\\/launcher",         "/home/u/`id`/launcher",
      "/home/u/tab\there/new\nline/cr\rx",        "/home/u/Игры/Лаунчер",
      "/home/u/ leading and trailing /launcher ", "/home/u/#hash;&|<>~*?()/launcher",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto text = autostart_entry_text(path);
    ASSERT_TRUE(text);
    // One entry, one line per key: a line feed in the path never breaks the line.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 6);
    // exec_line leaves the escapes in, so parse_exec_value has to undo both levels; getting the
    // raw path back shows that writer and parser agree.
    auto args = parse_exec_value(exec_line(*text));
    ASSERT_TRUE(args) << args.error().full_text();
    EXPECT_EQ(*args, (std::vector<std::string>{path, "--tray"}));
    EXPECT_EQ(match_autostart_entry(*text, path), AutostartMatch::ours);
    // One character more or one less is already another program, so a comparison by prefix would
    // fail here.
    EXPECT_EQ(match_autostart_entry(*text, path + "x"), AutostartMatch::foreign);
    EXPECT_EQ(match_autostart_entry(*text, path.substr(0, path.size() - 1)), AutostartMatch::foreign);
  }
}

TEST(AutostartFormat, PathsTheFormatCannotCarryAreRefused) {
  // The bytes ff fe are not valid UTF-8 and \a is a control character; both end in EILSEQ instead
  // of an altered path. Tab, line feed and carriage return are accepted, as the round trip shows.
  EXPECT_EQ(autostart_entry_text("/opt/\xff\xfe/launcher").error().os_error, EILSEQ);
  EXPECT_EQ(autostart_entry_text("/opt/bell\a/launcher").error().os_error, EILSEQ);
}

TEST(AutostartFormat, WhichEntriesAreOurs) {
  const fs::path program = "/opt/Tarnell/Tarnell.Launcher";
  struct Case {
    const char* text;
    AutostartMatch want;
  };
  // The accepted rows show how much may vary: quotes and --tray are optional, blanks around the
  // equals sign and CRLF endings are tolerated, and an Exec in a later group does not count. An
  // entry that is switched off but names our program is kept apart as ours_disabled. The foreign
  // rows include extra arguments, a field code, a wrapper such as env, broken quoting, a repeated
  // Exec key and the wrong group.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\n", AutostartMatch::ours},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\"\n", AutostartMatch::ours},
      {"[Desktop Entry]\nExec=/opt/Tarnell/Tarnell.Launcher --tray\n", AutostartMatch::ours},
      {"[Desktop Entry]\r\nExec = /opt/Tarnell/Tarnell.Launcher   --tray \r\n", AutostartMatch::ours},
      {"# comment\n\n[Desktop Entry]\nName=x\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\n"
       "[Desktop Action x]\nExec=/bin/other\n",
       AutostartMatch::ours},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\nHidden=true\n", AutostartMatch::ours_disabled},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\nX-GNOME-Autostart-enabled=false\n",
       AutostartMatch::ours_disabled},
      // Linux names are case-sensitive: another spelling is another program.
      {"[Desktop Entry]\nExec=\"/OPT/Tarnell/Tarnell.Launcher\" --tray\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray --debug\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" gui\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=/opt/Tarnell/Tarnell.Launcher %u\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=env A=1 /opt/Tarnell/Tarnell.Launcher --tray\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher --tray\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\"--tray\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nExec=\"/opt/Tarnell/Tarnell.Launcher\"\nExec=/bin/other\n", AutostartMatch::foreign},
      {"[Other]\nExec=\"/opt/Tarnell/Tarnell.Launcher\" --tray\n", AutostartMatch::foreign},
      {"[Desktop Entry]\nTryExec=\"/opt/Tarnell/Tarnell.Launcher\"\n", AutostartMatch::foreign},
      {"", AutostartMatch::foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match_autostart_entry(c.text, program), c.want);
  }
}

TEST(AutostartFormat, ExecParserRefusesWhatTheRulesForbid) {
  // In order: a quote left open, a backslash before a character that takes none, a backslash
  // outside quotes, a quote in the middle of a word, a field code, a percent sign at the end, and
  // a single percent sign inside quotes.
  for (const char* bad : {"\"open", "\"a\\x\"", "a\\b", "a\"b\"", "%f", "a%", "\"a%b\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_exec_value(bad));
  }
  EXPECT_EQ(*parse_exec_value("\"a\\\\$b\" c%%d \\s"), (std::vector<std::string>{"a$b", "c%d"}));
  EXPECT_EQ(*parse_exec_value(""), std::vector<std::string>{});
}

class AutostartFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are built in order, and the value needs the folder's path. The
  // config folder is only named here, not created.
  ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  // Spells the expected path out without calling autostart_folder, so a changed folder or file
  // name makes the tests fail.
  fs::path entry() const { return tmp / "config" / "autostart" / "Tarnell.Launcher.desktop"; }
};

TEST_F(AutostartFiles, FolderFollowsXdgConfigHomeThenHome) {
  EXPECT_EQ(*autostart_folder(), tmp / "config" / "autostart");
  {
    // A relative XDG_CONFIG_HOME is passed over, and .config below HOME is used instead.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", (tmp / "home").string());
    EXPECT_EQ(*autostart_folder(), tmp / "home" / ".config" / "autostart");
  }
  {
    // With neither variable set there is no folder to name, and the error is ENOENT.
    ScopedEnv none("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(autostart_folder().error().os_error, ENOENT);
  }
}

TEST_F(AutostartFiles, WriteReadRemove) {
  // The outer result tells whether the read worked, the inner optional whether there is an entry.
  // A missing entry is therefore a success that holds nothing.
  auto absent = read_autostart_entry();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(remove_autostart_entry());  // nothing there: still removed

  // The first write also has to create the missing folders; the second has to replace an existing
  // entry.
  ASSERT_TRUE(write_autostart_entry("first"));
  ASSERT_TRUE(write_autostart_entry("second"));
  EXPECT_EQ(**read_autostart_entry(), "second");
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // No temporary sibling stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(remove_autostart_entry());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(remove_autostart_entry());
}

TEST_F(AutostartFiles, AnAutostartFolderKeptElsewhereIsFollowed) {
  // Here the autostart folder itself is a link and is followed. A link in place of the entry is
  // refused, as the next test shows.
  std::filesystem::create_directories(tmp / "dotfiles/autostart");
  std::filesystem::create_directories(tmp / "config");
  std::filesystem::create_directory_symlink(tmp / "dotfiles/autostart", tmp / "config/autostart");
  ASSERT_TRUE(write_autostart_entry("entry"));
  EXPECT_EQ(tmp.read("dotfiles/autostart/Tarnell.Launcher.desktop"), "entry");
  EXPECT_EQ(**read_autostart_entry(), "entry");
  ASSERT_TRUE(remove_autostart_entry());
  EXPECT_FALSE(std::filesystem::exists(tmp / "dotfiles/autostart/Tarnell.Launcher.desktop"));
}

TEST_F(AutostartFiles, ReadRefusesLinksFoldersAndOversizedEntries) {
  // This file is written only to bring the autostart folder into being, so that the link below can
  // be made in it.
  tmp.write("config/autostart/x", "");
  // The link's target does not exist: a reader that followed it would see a missing file, so ELOOP
  // shows that the link itself was noticed.
  fs::create_directory_symlink(tmp / "elsewhere", entry());
  EXPECT_EQ(read_autostart_entry().error().os_error, ELOOP);
  fs::remove(entry());

  fs::create_directory(entry());
  // A folder in the entry's place is an error, not the empty success of a missing entry.
  EXPECT_FALSE(read_autostart_entry());
  fs::remove(entry());

  tmp.write("config/autostart/Tarnell.Launcher.desktop", std::string(kAutostartEntryCap, 'a'));
  EXPECT_TRUE(read_autostart_entry());
  tmp.write("config/autostart/Tarnell.Launcher.desktop", std::string(kAutostartEntryCap + 1, 'a'));
  EXPECT_EQ(read_autostart_entry().error().os_error, EFBIG);
}

// What the reader would refuse is never written: an entry at the cap round-trips, one byte more
// is refused before the folder or the old entry is touched.
TEST_F(AutostartFiles, WriteRefusesWhatTheReaderWouldRefuse) {
  EXPECT_EQ(write_autostart_entry(std::string(kAutostartEntryCap + 1, 'a')).error().os_error, EFBIG);
  EXPECT_FALSE(fs::exists(tmp / "config"));

  const std::string at_cap(kAutostartEntryCap, 'b');
  ASSERT_TRUE(write_autostart_entry(at_cap));
  EXPECT_EQ(**read_autostart_entry(), at_cap);
  // The refused write must leave the old entry whole, and the count below shows that it leaves no
  // temporary file either.
  EXPECT_EQ(write_autostart_entry(at_cap + "b").error().os_error, EFBIG);
  EXPECT_EQ(**read_autostart_entry(), at_cap);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnell::platform
