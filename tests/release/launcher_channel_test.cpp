/*
 * Checks how a launcher channel is read, validated, judged for freshness and opened from a signed
 * envelope, and how package names and paths are formed. Most tests take a valid JSON document from
 * the helpers, change one thing in it, dump it to text and pass that to read_channel; the
 * resulting Channel then goes to validate_channel or check_channel_freshness. open_signed_channel
 * covers envelope, reading and shape in one call. Refusals are mostly compared by exact message,
 * so the order in which rules are applied is part of what the tests fix.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/temp_dir.hpp"
#include "release/launcher_channel.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::release {
namespace {

using nlohmann::json;

// Maps success to "<ok>", so one EXPECT_EQ covers both outcomes and a mismatch prints the actual
// message. The value itself is dropped.
template <class T>
std::string message_of(const std::expected<T, Error>& s) {
  return s ? std::string("<ok>") : s.error().message;
}

// Uses EXPECT because ASSERT needs a function returning void. On a failed read the failure is
// recorded and a default Channel comes back, so the caller goes on without dereferencing an error.
Channel parsed(const json& document) {
  auto channel = read_channel(document.dump());
  EXPECT_TRUE(channel) << channel.error().full_text();
  return channel ? *channel : Channel{};
}

TEST(AppVersionText, ReadsThreePartsAndComparesThemInOrder) {
  // Leading zeros do not count: "01" reads as 1. The next line takes the largest value 32 bits can
  // hold.
  EXPECT_EQ(*parse_application_version("2.01.3"), (AppVersion{2, 1, 3}));
  EXPECT_EQ(*parse_application_version("4294967295.0.0"), (AppVersion{4294967295u, 0, 0}));
  // The last part decides here; in the next pair the first part decides, although 9 and 99 are
  // larger than the zeros opposite them.
  EXPECT_LT(*parse_application_version("2.1.21"), *parse_application_version("2.1.22"));
  EXPECT_LT(*parse_application_version("2.9.99"), *parse_application_version("3.0.0"));
  EXPECT_EQ(*parse_application_version("1.2.3"), *parse_application_version("001.002.003"));
  // The last text is refused although its first part is worth only 1, so the number of digits is
  // limited as well as the value; the short "001" above is accepted.
  for (const char* bad : {"", "1.2", "1.2.3.4", "1..3", "1.2.", ".1.2", "1.2.x", "+1.2.3", " 1.2.3", "1.2.3 ", "1.2.-3",
                          "000000000000000000000000000001.2.3"}) {
    auto v = parse_application_version(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message, "Неверная версия приложения") << bad;
  }
  // A part beyond 32 bits is an overflow, not a malformed text.
  auto big = parse_application_version("4294967296.0.0");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message, "Неверная версия приложения");
  // The form of every part is judged before any is converted.
  EXPECT_EQ(parse_application_version("4294967296.0.x").error().message, "Неверная версия приложения");
}

TEST(ChannelReading, ObjectOrArrayWithTheReadersErrors) {
  json doc = test::channel_document(3);
  // An unknown key must not make the read fail.
  doc["unknown"] = {{"anything", 1}};
  Channel c = parsed(doc);
  EXPECT_EQ(c.sequence, 3u);
  EXPECT_FALSE(c.interface);
  ASSERT_EQ(c.applications.size(), 1u);
  EXPECT_EQ(c.applications[0].platform, "linux-x64");

  // The array form: seven values in declaration order, the interface given as null.
  json array = json::array();
  // The keys are spelled out because nlohmann::json keeps object keys sorted by name, which is not
  // the order the array form needs.
  for (const char* key : {"format", "purpose", "sequence", "created", "expires", "interface", "applications"})
    array.push_back(doc[key]);
  EXPECT_EQ(parsed(array), c);
  // The interface's place cannot be left out: the applications would be read as the interface.
  json without_interface = array;
  // Index 5 is the interface. Once it is gone, the applications slide from index 6 into its place.
  without_interface.erase(5);
  EXPECT_FALSE(read_channel(without_interface.dump()));
  // Drops the applications at the end, leaving six of seven values; the error has to name the
  // expected count.
  array.erase(6);
  auto short_array = read_channel(array.dump());
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct Channel with 7 elements"), std::string::npos)
      << short_array.error().message;

  const std::string text = doc.dump();
  // A json object cannot hold a key twice, so the duplicate is made in the text: the closing brace
  // is cut off and a second sequence appended.
  const std::string twice = text.substr(0, text.size() - 1) + ",\"sequence\":4}";
  auto duplicate = read_channel(twice);
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("duplicate field `sequence`"), std::string::npos);

  json missing = doc;
  missing.erase("expires");
  EXPECT_FALSE(read_channel(missing.dump()));
  json negative = doc;
  negative["sequence"] = -1;
  EXPECT_FALSE(read_channel(negative.dump()));
  json fraction = doc;
  // A double is dumped as "1000.0", which is refused for an integer field even though its value is
  // whole.
  fraction["applications"][0]["size"] = 1000.0;
  EXPECT_FALSE(read_channel(fraction.dump()));
  // Text after a complete document is an error too.
  EXPECT_FALSE(read_channel(text + " x"));
}

// One change to a valid document and the exact message validate_channel must then give, "<ok>" if
// the change is allowed.
struct ShapeCase {
  const char* what;
  // std::function holds both the plain lambdas and those that capture ui_digest.
  std::function<void(json&)> change;
  const char* message;
};

TEST(ChannelShape, EveryRuleWithItsMessage) {
  const std::string ui_digest(64, 'b');
  const std::vector<ShapeCase> cases = {
      {"valid as made", [](json&) {}, "<ok>"},
      {"no applications", [](json& d) { d["applications"] = json::array(); }, "<ok>"},
      {"format 2", [](json& d) { d["format"] = 2; }, "Некорректный канал Native-лаунчера"},
      {"other purpose", [](json& d) { d["purpose"] = "tarnell-client"; }, "Некорректный канал Native-лаунчера"},
      {"sequence 0", [](json& d) { d["sequence"] = 0; }, "Некорректный канал Native-лаунчера"},
      {"expires equals created", [](json& d) { d["expires"] = d["created"]; }, "Некорректный канал Native-лаунчера"},
      {"exactly 93 days",
       [](json& d) {
         // January, February and March 2030 have 31 + 28 + 31 = 90 days, and three more lead to 4
         // April: 93 in all, the longest lifetime allowed.
         d["created"] = "2030-01-01T00:00:00Z";
         d["expires"] = "2030-04-04T00:00:00Z";
       },
       "<ok>"},
      {"93 days and a nanosecond",
       [](json& d) {
         // One nanosecond over the limit is refused, so the comparison must not round to whole
         // seconds.
         d["created"] = "2030-01-01T00:00:00Z";
         d["expires"] = "2030-04-04T00:00:00.000000001Z";
       },
       "Некорректный канал Native-лаунчера"},
      {"bad date", [](json& d) { d["created"] = "yesterday"; }, "Некорректная дата RFC 3339"},
      {"nine applications",
       [](json& d) {
         // With the entry already there this makes nine. The repeated platform alone would give
         // "Неверная платформа", so the expected text shows that the count is judged before the
         // entries.
         for (int i = 0; i < 8; ++i) d["applications"].push_back(test::channel_application("win-x64", "3.0.0"));
       },
       "Некорректный канал Native-лаунчера"},
      {"unknown platform", [](json& d) { d["applications"][0]["platform"] = "win-arm64"; }, "Неверная платформа"},
      {"platform twice", [](json& d) { d["applications"].push_back(test::channel_application("linux-x64", "2.1.23")); },
       "Неверная платформа"},
      {"every known platform",
       [](json& d) {
         // The list is emptied first, since the document already has a linux-x64 entry and a
         // platform may appear only once.
         d["applications"] = json::array();
         for (const char* p :
              {"win-x64", "win-x86", "linux-x64", "linux-x64-deb", "linux-x64-rpm", "linux-x64-arch", "osx-arm64"})
           d["applications"].push_back(test::channel_application(p, "2.1.22"));
       },
       "<ok>"},
      {"bad version", [](json& d) { d["applications"][0]["version"] = "2.1"; }, "Неверная версия приложения"},
      {"minimum above version", [](json& d) { d["applications"][0]["minimumVersion"] = "2.1.23"; },
       "Минимальная версия выше версии обновления"},
      {"minimum equal to version", [](json& d) { d["applications"][0]["minimumVersion"] = "2.1.22"; }, "<ok>"},
      {"signer on linux", [](json& d) { d["applications"][0]["windowsSignerSha256"] = std::string(64, 'c'); },
       "Неверный сертификат установщика в канале"},
      {"signer on windows",
       [](json& d) {
         // The whole entry is replaced, because the file suffix has to fit the platform too.
         d["applications"][0] = test::channel_application("win-x86", "2.1.22");
         d["applications"][0]["windowsSignerSha256"] = std::string(64, 'c');
       },
       "<ok>"},
      {"signer in capitals",
       [](json& d) {
         // Differs from the case before only in the capitals of the digest.
         d["applications"][0] = test::channel_application("win-x86", "2.1.22");
         d["applications"][0]["windowsSignerSha256"] = std::string(64, 'C');
       },
       "Неверный сертификат установщика в канале"},
      {"version 2.1.2 for a 2.1.22 file",
       [](json& d) {
         // The helper derives the file from the version, so the file is overwritten afterwards.
         // "2.1.2" is a prefix of "2.1.22"; a check that only compared beginnings would let this
         // pair through.
         d["applications"][0] = test::channel_application("win-x86", "2.1.2");
         d["applications"][0]["file"] = "2.1.22/Tarnell-Launcher-2.1.22-Setup.exe";
       },
       "Версия пакета не совпадает"},
      {"second slash", [](json& d) { d["applications"][0]["file"] = "2.1.22/sub/Tarnell-Launcher-x.tar.gz"; },
       "Некорректный пакет лаунчера"},
      {"windows suffix on linux",
       [](json& d) { d["applications"][0]["file"] = "2.1.22/Tarnell-Launcher-2.1.22-Setup.exe"; },
       "Некорректный пакет лаунчера"},
      {"digest in capitals", [](json& d) { d["applications"][0]["sha256"] = std::string(64, 'A'); },
       "Некорректный пакет лаунчера"},
      {"size 0", [](json& d) { d["applications"][0]["size"] = 0; }, "Некорректный пакет лаунчера"},
      {"size 512 MiB", [](json& d) { d["applications"][0]["size"] = 536'870'912; }, "<ok>"},
      {"size above 512 MiB", [](json& d) { d["applications"][0]["size"] = 536'870'913; },
       "Некорректный пакет лаунчера"},
      {"interface", [&](json& d) { d["interface"] = test::channel_interface(100, ui_digest); }, "<ok>"},
      {"interface revision 0", [&](json& d) { d["interface"] = test::channel_interface(100, ui_digest, 0); },
       "Несовместимый интерфейс"},
      {"interface bridge 0",
       [&](json& d) {
         // Set by hand, as channel_interface writes bridge 1.
         d["interface"] = test::channel_interface(100, ui_digest);
         d["interface"]["bridge"] = 0;
       },
       "Несовместимый интерфейс"},
      {"interface hosts reversed",
       [&](json& d) {
         // The helper's maxHost is 2.9.9, so a minHost of 3.0.0 leaves an empty range.
         d["interface"] = test::channel_interface(100, ui_digest);
         d["interface"]["minHost"] = "3.0.0";
       },
       "Несовместимый интерфейс"},
      {"interface host not a version",
       [&](json& d) {
         // The version parser's own message comes through here, not the one about an incompatible
         // interface.
         d["interface"] = test::channel_interface(100, ui_digest);
         d["interface"]["maxHost"] = "latest";
       },
       "Неверная версия приложения"},
      {"interface above 8 MiB", [&](json& d) { d["interface"] = test::channel_interface(8'388'609, ui_digest); },
       "Некорректный пакет лаунчера"},
      {"interface not a zip",
       [&](json& d) {
         d["interface"] = test::channel_interface(100, ui_digest);
         d["interface"]["file"] = "1.0.1/Tarnell-Launcher-ui.tar.gz";
       },
       "Некорректный пакет лаунчера"},
  };
  // Each case gets a fresh document, so changes do not add up.
  for (const ShapeCase& c : cases) {
    json doc = test::channel_document(1);
    c.change(doc);
    auto channel = read_channel(doc.dump());
    // Every changed document must still be readable; otherwise the refusal would come from
    // read_channel and say nothing about the shape rules.
    ASSERT_TRUE(channel) << c.what << ": " << channel.error().full_text();
    EXPECT_EQ(message_of(validate_channel(*channel)), c.message) << c.what;
  }
}

TEST(PackageName, TheFileRule) {
  const std::string digest(64, '0');
  // Size, digest, limit and suffix are fixed at acceptable values, so the file name alone decides
  // the result.
  const auto check = [&](std::string_view file) {
    return message_of(check_launcher_package_name(file, 10, digest, 100, ".zip"));
  };
  EXPECT_EQ(check("1.0.0/Tarnell-Launcher-.zip"), "<ok>");  // the prefix alone and the suffix
  EXPECT_EQ(check("1.0.0/Tarnell-Launcher_.zip"), "Некорректный пакет лаунчера");
  EXPECT_EQ(check("1.0.0/Tarnell-Launche.zip"), "Некорректный пакет лаунчера");
  EXPECT_EQ(check("Tarnell-Launcher-a.zip"), "Некорректный пакет лаунчера");
  // The part before the slash is parsed as an application version and fails with that parser's
  // message.
  EXPECT_EQ(check("1.0/Tarnell-Launcher-a.zip"), "Неверная версия приложения");
  EXPECT_EQ(check("1.0.0/Tarnell-Launcher-a b.zip"), "Некорректный пакет лаунчера");
  EXPECT_EQ(check("1.0.0/Tarnell-Launcher-a.ZIP"), "Некорректный пакет лаунчера");
  EXPECT_EQ(check("1.0.0/Tarnell-Launcher-%2e.zip"), "Некорректный пакет лаунчера");
  // The fixed parts take 27 characters: 6 for "1.0.0/", 17 for "Tarnell-Launcher-" and 4 for
  // ".zip". With 153 fillers the name is 180 long; one more filler, below, is refused.
  const std::string longest = "1.0.0/Tarnell-Launcher-" + std::string(180 - 27, 'x') + ".zip";
  ASSERT_EQ(longest.size(), 180u);
  EXPECT_EQ(check(longest), "<ok>");
  EXPECT_EQ(check("1.0.0/Tarnell-Launcher-" + std::string(180 - 26, 'x') + ".zip"), "Некорректный пакет лаунчера");
  // The name is fine here; the size of 101 exceeds the limit of 100 by one.
  EXPECT_EQ(message_of(check_launcher_package_name("1.0.0/Tarnell-Launcher-a.zip", 101, digest, 100, ".zip")),
            "Некорректный пакет лаунчера");
}

TEST(ChannelFreshness, TheTimeWindowAroundNow) {
  // A fixed "now" keeps the results independent of the clock.
  const UtcTime now = *parse_rfc3339("2030-06-01T12:00:00Z");
  const auto at = [&](const char* created, const char* expires) {
    json doc = test::channel_document(1);
    doc["created"] = created;
    doc["expires"] = expires;
    return message_of(check_channel_freshness(parsed(doc), now));
  };
  // A creation time nine minutes ahead is tolerated, eleven minutes is not.
  EXPECT_EQ(at("2030-06-01T12:09:00Z", "2030-07-01T00:00:00Z"), "<ok>");
  EXPECT_EQ(at("2030-06-01T12:11:00Z", "2030-07-01T00:00:00Z"), "Канал устарел или выпущен в будущем");
  // A channel has already expired at the very instant in "expires"; one nanosecond later, in the
  // next line, it is still valid.
  EXPECT_EQ(at("2030-05-01T00:00:00Z", "2030-06-01T12:00:00Z"), "Канал устарел или выпущен в будущем");
  EXPECT_EQ(at("2030-05-01T00:00:00Z", "2030-06-01T12:00:00.000000001Z"), "<ok>");
  // The shape comes first.
  EXPECT_EQ(at("2030-06-01T00:00:00Z", "2030-06-01T00:00:00Z"), "Некорректный канал Native-лаунчера");
}

TEST(SignedChannel, OpensWithinItsCapAndChecksTheShape) {
  const std::string key = test::release_public_key();
  json doc = test::channel_document(7);
  auto opened = open_signed_channel(test::sealed_channel(doc), key);
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(opened->sequence, 7u);

  // An envelope padded with white space to exactly the cap opens; one byte more does not.
  std::string envelope = test::sealed_channel(doc);
  // The subtraction is unsigned, so the sealed envelope has to be smaller than the cap before
  // padding.
  envelope.append(65'536 - envelope.size(), ' ');
  EXPECT_TRUE(open_signed_channel(envelope, key));
  envelope.push_back(' ');
  EXPECT_EQ(message_of(open_signed_channel(envelope, key)), "Канал слишком большой");

  // The same document sealed with another private key does not open with this public key.
  EXPECT_FALSE(open_signed_channel(test::seal_text(doc.dump(), test::other_release_keys().private_pem), key));
  // The signature is valid this time, so the message comes from the shape check after it.
  doc["format"] = 2;
  EXPECT_EQ(message_of(open_signed_channel(test::sealed_channel(doc), key)), "Некорректный канал Native-лаунчера");
  // An expired channel still opens: the time window is the caller's.
  doc = test::channel_document(7);
  // These dates are 31 days apart, within the lifetime rule, so being expired is the only thing
  // special about them.
  doc["created"] = "2020-01-01T00:00:00Z";
  doc["expires"] = "2020-02-01T00:00:00Z";
  EXPECT_TRUE(open_signed_channel(test::sealed_channel(doc), key));
}

TEST(PackagePath, NamedByDigestAndThePlatformsExtension) {
  test::TempDir dir;
  Application app;
  app.sha256 = std::string(64, 'e');
  // clang-format off
  for (auto [platform, extension] : std::vector<std::pair<std::string, std::string>>{
           {"win-x64", "exe"}, {"win-x86", "exe"}, {"linux-x64", "tar.gz"}, {"linux-x64-deb", "deb"},
           {"linux-x64-rpm", "rpm"}, {"linux-x64-arch", "pkg.tar.zst"}, {"osx-arm64", "dmg"},
           {"other", "dmg"}}) {
    // clang-format on
    app.platform = platform;
    // The platform selects nothing but the extension. An unknown one such as "other" gets "dmg"
    // and is not refused here.
    auto path = launcher_package_path(dir.path(), app);
    ASSERT_TRUE(path) << platform;
    EXPECT_EQ(*path, dir.path() / (app.sha256 + "." + extension)) << platform;
  }
  // The digest becomes a file name, so text that is not a digest must be refused; this one would
  // lead out of the folder.
  app.sha256 = "../escape";
  EXPECT_FALSE(launcher_package_path(dir.path(), app));
}

}  // namespace
}  // namespace tarnell::release
