/*
 * Checks the reader that turns configuration text into a Config, together with the text built into
 * the program. Good input is compared with an expected Config or field by field, bad input with
 * the exact message, line and column. Both the object form and the positional array form are
 * covered, for the whole configuration and for its nested launch verification part. Since the
 * error texts are compared whole, a change in wording, in member order or in the moment an error
 * is noticed shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model_config.hpp"

namespace tarnell::core {
namespace {

// Reduces a parse to "ok" or its error message, for the tables below.
std::string error_of(std::string_view text) {
  auto r = parse_config_text(text);
  return r ? std::string("ok") : r.error().message;
}

// `count` array elements of the right types in member order, the seventh being gameExecutable.
std::string config_array(int count) {
  // 27 values for 26 members: the last one is surplus and serves the test of an array that is too
  // long. The index is not checked, so count must stay within 0 to 27.
  static const std::vector<std::string> values = {
      "\"s\"", "\"a\"", "true",  "true",   "{}",      "\"sup\"", "\"bin/game.exe\"",
      "null",  "\"r\"", "false", "\"k\"",  "[]",      "\"u\"",   "\"st\"",
      "true",  "5",     "{}",    "[]",     "\"str\"", "true",    "\"d\"",
      "true",  "\"h\"", "\"w\"", "\"rm\"", "\"im\"",  "1"};
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + values[static_cast<std::size_t>(i)];
  return out + "]";
}

TEST(Config, BuiltInTextReadsToItsValues) {
  auto config = parse_default_config();
  ASSERT_TRUE(config) << config.error().message;
  // Starts from Config's own defaults, so the lines below name only members that differ from them.
  // A member left out here must read to its default.
  Config want;
  want.siteUrl = "https://tarnell.games/";
  want.accountUrl = "https://account.tarnell.games/";
  want.launchVerification.enabled = true;
  want.launchVerification.deferProtectedPackets = true;
  want.supportUrl = "https://support.tarnell.games/";
  want.streamUrl = "https://stream.tarnell.games/";
  want.releaseUrl = "https://tarnell.games/client/latest.json";
  want.gameExecutable = "system-tarnell/L2.exe";
  want.gameLanguageIds = {{"en", 9}, {"uk", 12}, {"ru", 8}};
  want.gameLanguageArguments = {"/Multilang:{languageId}"};
  want.links = json::Value{{"discord", "https://discord.gg/tarnell"}, {"telegram", "https://t.me/tarnellgames"}};
  want.personalRouting = true;
  EXPECT_EQ(*config, want);
  // want takes these two values from Config's defaults, so comparing with it would not notice if a
  // default itself changed. The literals do.
  EXPECT_EQ(config->streamHostExecutable, "Stream/zep-stream-host.exe");
  EXPECT_EQ(config->patchPublicKey, "release-public.pem");
}

TEST(Config, BuiltInTextLayout) {
  // Members in their fixed order, two-space indentation, launchVerification on one line.
  // clang-format off
  const std::vector<std::string> order = {
      "projectName", "siteUrl", "accountUrl", "diagnosticsUrl", "standalone",
      "offlineLaunchEnabled", "launchVerification", "supportUrl", "streamUrl",
      "authenticatedDownloads", "releaseUrl", "mirrors", "launcherUpdatesUrl", "patchPublicKey",
      "gameExecutable", "gameLanguageIds", "gameLanguageArguments", "links", "personalRouting",
      "routingServer"};
  // clang-format on
  std::string_view text = kDefaultConfigText;
  std::size_t at = 0;
  for (const auto& key : order) {
    // The line break and exactly two spaces tie the match to a top-level member, as nested ones on
    // their own lines are indented by four. Searching from the previous hit makes a member that is
    // out of order come back as npos.
    std::size_t found = text.find("\n  \"" + key + "\": ", at);
    ASSERT_NE(found, std::string_view::npos) << key;
    // Steps past the line break of this match, so the next search cannot find it again.
    at = found + 1;
  }
  EXPECT_NE(text.find("\n  \"launchVerification\": {\"enabled\": true, \"deferProtectedPackets\": true},\n"),
            std::string_view::npos);
  EXPECT_NE(text.find("\n    \"uk\": 12,\n"), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("{\n  \"projectName\": \"Tarnell\",\n"));
  // The last member has no comma after it, and the text ends with a line break.
  EXPECT_TRUE(text.ends_with("\n  \"routingServer\": 0\n}\n"));
}

TEST(Config, AbsentMembersTakeTheirAbsentValues) {
  // gameExecutable is the one member that must be given; without it the reader reports a missing
  // field, as the next test shows.
  auto config = parse_config_text(R"({"gameExecutable": "game/L2.exe"})");
  ASSERT_TRUE(config) << config.error().message;
  Config want;
  want.gameExecutable = "game/L2.exe";
  EXPECT_EQ(*config, want);
  EXPECT_FALSE(config->launchVerification.enabled);
  EXPECT_FALSE(config->personalRouting);
  EXPECT_TRUE(config->gameLanguageIds.empty());
  EXPECT_TRUE(config->links.is_null());
}

// Columns count bytes, and most errors point at the last byte read. A wrong scalar is reported at
// its end: in {"accountUrl": null, ...} the null ends at column 19. A repeated name is reported at
// its closing quote, before its value is read, so {"siteUrl":"a","siteUrl"} fails at column 24 as
// a duplicate although the colon is missing. A wrong opening bracket is not yet consumed, so the
// [] given for gameLanguageIds is reported at column 43, one before the bracket.
TEST(Config, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Arrays of 0, 3 and 6 elements all report length 6, because the first six members have absent
  // values and the seventh, gameExecutable, has none. An array of 26 elements takes 124 bytes
  // before its closing bracket. A 27th element puts a comma at 125 and its value at 126, and
  // inserting " x" at offset 124 also puts the x at 126, hence the same column in both cases.
  // Inside launchVerification and zepIntegrity an unknown name is an error, unlike at the top
  // level.
  const std::vector<Case> cases = {
      {"{}", "missing field `gameExecutable` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"gameExecutable\": \"g\"}", "expected value at line 1 column 1"},
      {R"({"siteUrl": "a", "gameExecutable": "g", "siteUrl": "a"})", "duplicate field `siteUrl` at line 1 column 49"},
      {R"({"accountUrl": null, "gameExecutable": "g"})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"gameExecutable": "g", "routingServer": 65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 46"},
      {R"({"gameExecutable": "g", "routingServer": -3})",
       "invalid value: integer `-3`, expected u16 at line 1 column 43"},
      {R"({"gameExecutable": "g", "routingServer": 1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 44"},
      {R"({"gameExecutable": "g", "gameLanguageIds": {"en": 256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 53"},
      {R"({"gameExecutable": "g", "gameLanguageIds": []})",
       "invalid type: sequence, expected a map at line 1 column 43"},
      {R"({"gameExecutable": "g", "mirrors": ["a", 1]})",
       "invalid type: integer `1`, expected a string at line 1 column 42"},
      {R"({"gameExecutable": "g", "mirrors": "a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 38"},
      {R"({"gameExecutable": "g", "standalone": 0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 39"},
      {R"({"gameExecutable": "g"} {})", "trailing characters at line 1 column 25"},
      {"\"text\"", "invalid type: string \"text\", expected struct Config at line 1 column 6"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      {config_array(0), "invalid length 6, expected struct Config with 26 elements at line 1 column 2"},
      {config_array(3), "invalid length 6, expected struct Config with 26 elements at line 1 column 14"},
      {config_array(6), "invalid length 6, expected struct Config with 26 elements at line 1 column 28"},
      {config_array(27), "trailing characters at line 1 column 126"},
      {config_array(26).insert(124, " x"), "trailing characters at line 1 column 126"},
      {R"({"siteUrl":"a","siteUrl"})", "duplicate field `siteUrl` at line 1 column 24"},
      {"{\"gameExecutable\": \"g\xc3\"}", "invalid unicode code point at line 1 column 23"},
      {"{\"gameExecutable\": \"g\", \"links\": {\"k\": \"\xff\"}}", "invalid unicode code point at line 1 column 42"},
      {R"({"gameExecutable": "g", "launchVerification": {"Enabled": true}})",
       "unknown field `Enabled`, expected one of `enabled`, `deferredAssetRoots`, `requiredPaths`, "
       "`deferProtectedPackets`, `zepIntegrity` at line 1 column 56"},
      {R"({"gameExecutable": "g", "launchVerification": {"zepIntegrity": {"file": []}}})",
       "unknown field `file`, expected `bootstraps` or `files` at line 1 column 70"},
      {R"({"gameExecutable": "g", "launchVerification": {"enabled": null}})",
       "invalid type: null, expected a boolean at line 1 column 62"},
      {R"({"gameExecutable": "g", "launchVerification": {"enabled": true, "enabled": true}})",
       "duplicate field `enabled` at line 1 column 73"},
      {R"({"gameExecutable": "g", "launchVerification": true})",
       "invalid type: boolean `true`, expected struct LaunchVerification at line 1 column 50"},
      {R"({"gameExecutable": "g", "launchVerification": {"zepIntegrity": 1}})",
       "invalid type: integer `1`, expected struct ZepIntegrity at line 1 column 64"},
      {R"({"gameExecutable": "g", "launchVerification": [true, [], [], true, {}, 1]})",
       "trailing characters at line 1 column 72"},
      {R"({"gameExecutable": "g", "launchVerification": {"zepIntegrity": [[], [], []]}})",
       "trailing characters at line 1 column 73"},
      {R"({"gameExecutable": "g", "launchVerification": {"requiredPaths": null}})",
       "invalid type: null, expected a sequence at line 1 column 68"},
  };
  // The input is printed on failure, as the loop alone would not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Config, AcceptedShapes) {
  // Unknown names, whatever their value, and names differing only in letter case are passed over;
  // null links mean no links; the later id of a code given twice wins.
  auto config = parse_config_text(
      "{\"projectName\": {\"x\": [1, {\"y\": null}]}, \"SiteUrl\": 5, \"odd\": \"\xff\","
      " \"gameExecutable\": \"g\", \"links\": null, \"routingServer\": 65535,"
      " \"gameLanguageIds\": {\"en\": 9, \"en\": 10}}");
  ASSERT_TRUE(config) << config.error().message;
  // "SiteUrl" with the number 5 is neither stored nor checked for type, because names match by
  // exact case.
  EXPECT_EQ(config->siteUrl, "");
  EXPECT_TRUE(config->links.is_null());
  // 65535 is the largest u16; the error table holds 65536 as the first value refused.
  EXPECT_EQ(config->routingServer, 65535);
  EXPECT_EQ(config->gameLanguageIds, (std::map<std::string, std::uint8_t>{{"en", 10}}));

  // Seven elements: the seventh is gameExecutable, the other nineteen take absent values.
  auto seven = parse_config_text(config_array(7));
  ASSERT_TRUE(seven) << seven.error().message;
  // Array positions follow the members of Config, not the layout of the built-in text: projectName
  // is an ignored name without a slot, so the first element is siteUrl.
  EXPECT_EQ(seven->siteUrl, "s");
  EXPECT_TRUE(seven->offlineLaunchEnabled);
  EXPECT_EQ(seven->gameExecutable, "bin/game.exe");
  EXPECT_EQ(seven->patchPublicKey, "release-public.pem");
  EXPECT_EQ(seven->streamHostExecutable, "Stream/zep-stream-host.exe");

  // Fills all 26 slots, ending with installedManifest.
  auto full = parse_config_text(config_array(26));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->routingServer, 5);
  EXPECT_EQ(full->installedManifest, "im");

  // The nested part has no required member: whatever is left out is false or empty.
  auto lv = parse_config_text(R"({"gameExecutable": "g", "launchVerification": {"enabled": true}})");
  ASSERT_TRUE(lv);
  EXPECT_TRUE(lv->launchVerification.enabled);
  EXPECT_FALSE(lv->launchVerification.deferProtectedPackets);
  EXPECT_TRUE(lv->launchVerification.requiredPaths.empty());

  // The positional order is enabled, deferredAssetRoots, requiredPaths, deferProtectedPackets,
  // zepIntegrity, the last holding bootstraps and then files. "B/c" keeps its capital, since
  // reading does not lower paths; check_launch_check_set does that.
  auto lv_array = parse_config_text(
      R"({"gameExecutable": "g", "launchVerification": [false, ["A"], ["B/c"], true, [["d"], ["e"]]]})");
  ASSERT_TRUE(lv_array) << lv_array.error().message;
  EXPECT_EQ(lv_array->launchVerification.requiredPaths, std::vector<std::string>{"B/c"});
  EXPECT_TRUE(lv_array->launchVerification.deferProtectedPackets);
  EXPECT_EQ(lv_array->launchVerification.zepIntegrity.files, std::vector<std::string>{"e"});
}

TEST(Config, NestingLimitInsideLinks) {
  // The configuration object is level 1, so links may open 126 more levels.
  auto nested = [](int levels) {
    return R"({"gameExecutable": "g", "links": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(error_of(nested(126)), "ok");
  // The text before the first bracket is 33 bytes long, so the 127th bracket is at column 160.
  // With the outer object it would open level 128, one more than the 127 allowed.
  EXPECT_EQ(error_of(nested(127)), "recursion limit exceeded at line 1 column 160");
  // An ignored member's value is skipped without the limit.
  EXPECT_EQ(error_of(R"({"gameExecutable": "g", "x": )" + std::string(5000, '[') + std::string(5000, ']') + "}"), "ok");
}

}  // namespace
}  // namespace tarnell::core
