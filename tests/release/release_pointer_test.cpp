/*
 * Checks the rules for a release pointer, the document that names one manifest by its digest and
 * bounds the time its publication holds. The table tests start from the valid pointer of
 * good_pointer(), change it and compare the error text with the expected one. The rules come in
 * layers: validate_pointer() judges the shape, check_publication_term() adds sequence, purpose and
 * dates, and check_pointer_not_expired() adds the comparison with a clock. An error of an earlier
 * layer hides those of a later one, so the cases also fix the order of checks. Release ids, notes,
 * the JSON form and the base addresses taken from channel sources have tests of their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "release/release_envelope.hpp"
#include "release/release_pointer.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::release {
namespace {

// Sixty-four lower-case hex digits, the form the shape rules accept. It contains letters, so the
// case that turns the digest into capitals really changes it.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Valid at kNow: created 14 days before it, expiring 17 days after it, a term of 31 days. The
// manifest path repeats the digest, so a case that changes one of them must rebuild the other or
// it breaks two rules at once.
Pointer good_pointer() {
  Pointer p;
  p.format = 2;
  p.version = "1.2.3-rc+build_7";
  p.manifestSha256 = kDigest;
  p.manifest = "releases/" + kDigest + ".json";
  p.totalSize = 1000;
  p.packedSize = 600;
  p.created = "2030-01-01T00:00:00Z";
  p.sequence = 5;
  p.expires = "2030-02-01T00:00:00Z";
  p.purpose = "tarnell-client";
  p.notes = {{"en", {"Fixes"}}, {"ru", {"Исправления"}}};
  return p;
}

// A fixed clock keeps the term cases independent of the day they run. The parse result is
// dereferenced unchecked during static initialisation, so the literal must stay a valid date.
const UtcTime kNow = *parse_rfc3339("2030-01-15T00:00:00Z");

// Success becomes the text "<ok>", which lets one table column hold both accepted and refused
// outcomes.
std::string message_of(const Status& s) { return s ? std::string("<ok>") : s.error().message; }
std::string message_of(const Result<UtcTime>& s) { return s ? std::string("<ok>") : s.error().message; }

TEST(ReleaseId, Rule) {
  // The last good id has 40 characters and the last bad one below has 41, which marks the length
  // limit.
  for (const char* ok : {"1", "a", "Z9", "1.2.3-rc+build_7", "0000000000000000000000000000000000000040"})
    EXPECT_TRUE(is_valid_release_id(ok)) << ok;
  // The signs - . + _ may stand inside an id, as in 1.2.3-rc+build_7, but may not begin it. A
  // space, slash, comma or non-ASCII letter is refused.
  for (const char* bad :
       {"", "-1", ".1", "+1", "_1", "1 2", "1/2", "1,2", "релиз", "00000000000000000000000000000000000000041"})
    EXPECT_FALSE(is_valid_release_id(bad)) << bad;
}

TEST(ReleaseNotes, Rule) {
  // The letter takes two bytes in UTF-8 but one UTF-16 unit, so 300 of them are 600 bytes and
  // still fit a line. A limit counted in bytes would refuse this text.
  const std::string cyrillic300 = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "ж";
    return s;
  }();
  // 150 of these characters make 300 units and pass; 151 make 302 and fail. A limit counted in
  // code points would let the second through, as 151 is well under 300.
  std::string astral150;
  for (int i = 0; i < 150; ++i) astral150 += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    ReleaseNotes notes;
    bool ok;
  };
  // Accepted languages here are en, uk and ru in lower case; a line may have 300 units and a
  // language 40 lines. Having no notes is valid.
  const Case cases[] = {
      {"none", {}, true},
      {"three languages", {{"en", {"a"}}, {"uk", {"б"}}, {"ru", {"в"}}}, true},
      {"other language", {{"de", {"a"}}}, false},
      {"upper-case code", {{"EN", {"a"}}}, false},
      {"long code", {{"eng", {"a"}}}, false},
      {"40 lines of 300 Cyrillic letters", {{"ru", std::vector<std::string>(40, cyrillic300)}}, true},
      {"41 lines", {{"ru", std::vector<std::string>(41, "x")}}, false},
      {"301 units", {{"ru", {cyrillic300 + "x"}}}, false},
      {"150 astral characters", {{"en", {astral150}}}, true},
      {"151 astral characters", {{"en", {astral150 + "\xF0\x9F\x98\x80"}}}, false},
      {"not UTF-8", {{"en", {"\xff"}}}, false},
  };
  for (const auto& c : cases) {
    auto s = validate_release_notes(c.notes);
    EXPECT_EQ(bool(s), c.ok) << c.name;
    // The message is compared only on refusal, since reading error() needs a failed status.
    if (!s) {
      EXPECT_EQ(s.error().message, "Некорректное описание выпуска") << c.name;
    }
  }
}

TEST(Pointer, ShapeRules) {
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures; they can still use kDigest because
    // it has namespace scope.
    void (*change)(Pointer&);
    const char* message;
  };
  // Sizes end at 2^63 - 1, the largest signed 64-bit value, although the fields could hold 2^63.
  const Case cases[] = {
      {"good", [](Pointer&) {}, "<ok>"},
      {"format 3", [](Pointer& p) { p.format = 3; }, "Некорректный указатель выпуска"},
      {"bad id", [](Pointer& p) { p.version = "-1"; }, "Некорректный указатель выпуска"},
      {"41-byte id", [](Pointer& p) { p.version = std::string(41, '1'); }, "Некорректный указатель выпуска"},
      {"upper-case digest",
       [](Pointer& p) {
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (auto& c : p.manifestSha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The path is rebuilt from the capital digest, so digest and path still agree and the
         // letter case alone is wrong.
         p.manifest = "releases/" + p.manifestSha256 + ".json";
       },
       "Некорректный указатель выпуска"},
      {"short digest", [](Pointer& p) { p.manifestSha256.pop_back(); }, "Некорректный указатель выпуска"},
      {"suffix in capitals", [](Pointer& p) { p.manifest = "releases/" + kDigest + ".JSON"; },
       "Некорректный указатель выпуска"},
      {"other digest in path", [](Pointer& p) { p.manifest = "releases/" + std::string(64, 'a') + ".json"; },
       "Некорректный указатель выпуска"},
      {"total size 2^63", [](Pointer& p) { p.totalSize = 1ull << 63; }, "Некорректный указатель выпуска"},
      {"packed size 2^63", [](Pointer& p) { p.packedSize = 1ull << 63; }, "Некорректный указатель выпуска"},
      {"size 2^63 - 1", [](Pointer& p) { p.totalSize = (1ull << 63) - 1; }, "<ok>"},
      {"created not a date", [](Pointer& p) { p.created = "yesterday"; }, "Некорректная дата RFC 3339"},
      {"bad notes", [](Pointer& p) { p.notes["de"] = {"x"}; }, "Некорректное описание выпуска"},
      // Expiry, sequence and purpose are the publication term's business.
      {"no expiry", [](Pointer& p) { p.expires.reset(); }, "<ok>"},
      {"sequence 0", [](Pointer& p) { p.sequence = 0; }, "<ok>"},
  };
  for (const auto& c : cases) {
    // A new pointer for each case keeps one change from leaking into the next.
    Pointer p = good_pointer();
    c.change(p);
    EXPECT_EQ(message_of(validate_pointer(p)), c.message) << c.name;
  }
}

TEST(Pointer, PublicationTerm) {
  // Shared by several rules: a sequence outside 1 to 2^63 - 1, a missing or different purpose, an
  // expiry not after creation, a term over 93 days and a creation date over 10 minutes ahead. A
  // missing expiry has its own message. From 2030-01-01, 93 days end on 2030-04-04 (31 + 28 + 31 +
  // 3), and 03:00+03:00 on that day is the same instant as midnight UTC.
  const char* kBadTerm = "Указатель клиента имеет неверный срок публикации";
  struct Case {
    const char* name;
    void (*change)(Pointer&);
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {"good", [](Pointer&) {}, "<ok>"},
      {"no expiry", [](Pointer& p) { p.expires.reset(); }, "Указатель клиента требует обновления на сервере"},
      {"expiry not a date", [](Pointer& p) { p.expires = "2030-02-30T00:00:00Z"; }, "Некорректная дата RFC 3339"},
      {"shape first", [](Pointer& p) { p.format = 1; p.expires.reset(); }, "Некорректный указатель выпуска"},
      {"sequence 0", [](Pointer& p) { p.sequence = 0; }, kBadTerm},
      {"sequence 2^63", [](Pointer& p) { p.sequence = 1ull << 63; }, kBadTerm},
      {"sequence 2^63 - 1", [](Pointer& p) { p.sequence = (1ull << 63) - 1; }, "<ok>"},
      {"no purpose", [](Pointer& p) { p.purpose.reset(); }, kBadTerm},
      {"channel purpose", [](Pointer& p) { p.purpose = "tarnell-launcher-native"; }, kBadTerm},
      {"expiry equals creation", [](Pointer& p) { p.expires = p.created; }, kBadTerm},
      {"expiry before creation", [](Pointer& p) { p.expires = "2029-12-31T23:59:59Z"; }, kBadTerm},
      {"term of exactly 93 days", [](Pointer& p) { p.expires = "2030-04-04T00:00:00Z"; }, "<ok>"},
      {"term 93 days and half a second", [](Pointer& p) { p.expires = "2030-04-04T00:00:00.5Z"; }, kBadTerm},
      {"term 93 days and a nanosecond", [](Pointer& p) { p.expires = "2030-04-04T00:00:00.000000001Z"; }, kBadTerm},
      {"term measured across offsets", [](Pointer& p) { p.expires = "2030-04-04T03:00:00+03:00"; }, "<ok>"},
      {"created 9 minutes ahead",
       [](Pointer& p) {
         // Against kNow at 00:00 this is nine minutes ahead. The expiry moves along to keep the
         // term at about a month, leaving the lead over the clock as the one thing tested.
         p.created = "2030-01-15T00:09:00Z";
         p.expires = "2030-02-15T00:00:00Z";
       },
       "<ok>"},
      {"created exactly 10 minutes ahead",
       [](Pointer& p) {
         // The limit is inclusive: a lead of exactly ten minutes passes, while the eleven minutes
         // of the next case do not.
         p.created = "2030-01-15T00:10:00Z";
         p.expires = "2030-02-15T00:00:00Z";
       },
       "<ok>"},
      {"created 11 minutes ahead",
       [](Pointer& p) {
         p.created = "2030-01-15T00:11:00Z";
         p.expires = "2030-02-15T00:00:00Z";
       },
       kBadTerm},
  };
  // clang-format on
  for (const auto& c : cases) {
    Pointer p = good_pointer();
    c.change(p);
    EXPECT_EQ(message_of(check_publication_term(p, kNow)), c.message) << c.name;
  }
  // On success the check hands back the parsed expiry, so a caller need not parse it again.
  auto expires = check_publication_term(good_pointer(), kNow);
  ASSERT_TRUE(expires);
  EXPECT_EQ(*expires, *parse_rfc3339("2030-02-01T00:00:00Z"));
}

TEST(Pointer, ExpiryIsStrictlyInTheFuture) {
  const Pointer p = good_pointer();
  const UtcTime expires = *parse_rfc3339(*p.expires);
  // The last nanosecond before expiry still counts as valid; the loop below shows that the expiry
  // instant itself does not.
  EXPECT_TRUE(check_pointer_not_expired(p, {expires.seconds - 1, 999'999'999}));
  for (UtcTime now : {expires, expires.plus_seconds(1)}) {
    auto s = check_pointer_not_expired(p, now);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Срок публикации клиента истёк");
    EXPECT_TRUE(is_publication_expired(s.error()));
  }
  // Both expired and wrong in sequence: the term error must win, so is_publication_expired() stays
  // false and a malformed pointer is not taken for a merely stale one.
  Pointer bad = p;
  bad.sequence = 0;
  auto s = check_pointer_not_expired(bad, expires.plus_seconds(1));
  ASSERT_FALSE(s);
  EXPECT_FALSE(is_publication_expired(s.error()));
  // Against the real clock.
  Pointer fresh = p;
  // A day on either side of the present leaves ample room for a slow run, and the two-day term is
  // far below the limit.
  fresh.created = format_rfc3339(utc_now().plus_seconds(-86400));
  fresh.expires = format_rfc3339(utc_now().plus_seconds(86400));
  EXPECT_EQ(message_of(check_publication_term(fresh)), "<ok>");
  EXPECT_TRUE(check_pointer_not_expired(fresh));
  // Its own term of 31 days is valid, so the refusal comes from the expiry against the real clock.
  Pointer old = p;
  old.created = "2020-01-01T00:00:00Z";
  old.expires = "2020-02-01T00:00:00Z";
  EXPECT_EQ(message_of(check_pointer_not_expired(old)), "Срок публикации клиента истёк");
}

TEST(Pointer, WritesElevenMembers) {
  Pointer p = good_pointer();
  auto json = write_pointer_json(p);
  // One member for each of the eleven fields that good_pointer() sets.
  EXPECT_EQ(json.size(), 11u);
  EXPECT_EQ(json["manifestSha256"], kDigest);
  EXPECT_EQ(json["totalSize"], 1000u);
  EXPECT_EQ(json["notes"]["ru"][0], "Исправления");
  p.expires.reset();
  p.purpose.reset();
  p.notes.clear();
  // Absent optional values read as null, and empty notes stay an object rather than becoming null.
  json = write_pointer_json(p);
  EXPECT_TRUE(json["expires"].is_null());
  EXPECT_TRUE(json["purpose"].is_null());
  EXPECT_TRUE(json["notes"].is_object() && json["notes"].empty());
}

TEST(ClosedChannel, FolderOfEachSource) {
  const std::vector<std::string> good{"https://cdn.example.com/client/latest.json",
                                      "https://mirror.example.net/latest.json",
                                      "http://127.0.0.1:8080/a/b/latest.json"};
  auto bases = next_client_release_base(good);
  ASSERT_TRUE(bases) << bases.error().full_text();
  // The name latest.json is cut off and the slash kept, so a relative path such as
  // releases/<digest>.json can be appended directly. The order of the sources is preserved.
  EXPECT_EQ(*bases, (std::vector<std::string>{"https://cdn.example.com/client/", "https://mirror.example.net/",
                                              "http://127.0.0.1:8080/a/b/"}));
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"https://cdn.example.com/client/latest.json?x=1", "Некорректный закрытый канал клиента"},
      {"https://cdn.example.com/client/latest.json?", "Некорректный закрытый канал клиента"},
      {"https://cdn.example.com/client/latest.json/", "Некорректный закрытый канал клиента"},
      {"https://cdn.example.com/client/other.json", "Некорректный закрытый канал клиента"},
      {"https://cdn.example.com/client/LATEST.JSON", "Некорректный закрытый канал клиента"},
      {"https://cdn.example.com/", "Некорректный закрытый канал клиента"},
      {"http://cdn.example.com/latest.json", "Нужен адрес HTTPS; HTTP разрешён только для локальной проверки"},
      {"ftp://cdn.example.com/latest.json", "Нужен адрес HTTPS; HTTP разрешён только для локальной проверки"},
      {"not a url", "Некорректный адрес"},
  };
  for (const auto& c : cases) {
    // The bad source stands between two good ones, so one bad entry must fail the whole list
    // instead of being skipped.
    const std::vector<std::string> sources{good[0], c.source, good[1]};
    auto r = next_client_release_base(sources);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().message, c.message) << c.source;
  }
}

}  // namespace
}  // namespace tarnell::release
