// Game accounts of one game server against a master-account site double over TLS: the list with
// its delegations, the last character with its portrait, and the creation of a game account.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/game_accounts.hpp"
#include "doubles/http_double.hpp"
#include "support/base64.hpp"

namespace tarnell::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpDouble;
using test::Response;

const std::string kSession(64, 'e');
// The eight signature bytes of a PNG followed by plain text. That is enough for the portrait
// tests, which shows that the check looks at the start of the body and does not decode the
// picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-rest-of-picture";

// Each test scripts the site with answer() and then calls one of the wrappers, which run the
// account coroutines to completion with an uncancelled token. What was sent is read back from
// site_.
class GameAccountsTest : public ::testing::Test {
 protected:
  // The CA has to be trusted before the client makes its TLS connection. The client's base is the
  // "/ma/" folder, which matters for portraits, as their paths start at the host's root instead.
  void SetUp() override {
    test::TestCa::trust();
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    auto client = core::make_account_api_client(site_->url("/ma/"));
    ASSERT_TRUE(client) << client.error().full_text();
    client_ = *client;
  }

  // Sets the answer of one action and replaces an earlier one, so the table tests can call it
  // again for each row.
  void answer(const std::string& action, int status, std::string body) {
    site_->route("POST", "/ma/launcher/" + action, Response::json(status, std::move(body)));
  }
  // Without a last account the optional stays empty, which is different from passing a login that
  // then has to be valid.
  Result<GameAccounts> list(std::uint16_t server = 1, std::optional<std::string_view> last = std::nullopt) {
    return rt_.block_on(fetch_game_accounts(client_, {}, kSession, server, last));
  }
  // The default login equals the one in a_character(), since an answer about another login is
  // refused.
  Result<std::optional<LastCharacter>> character(std::string_view login = "hero1", std::uint16_t server = 2) {
    return rt_.block_on(fetch_last_character(client_, {}, kSession, server, login));
  }
  Result<std::string> create(std::uint16_t server, std::string_view login, std::string_view password,
                             std::string_view confirmation, std::string_view operation) {
    return rt_.block_on(create_game_account(client_, {}, kSession, server, login, password, confirmation, operation));
  }

  Runtime rt_{2};
  std::unique_ptr<HttpDouble> site_;
  AccountClient client_;
};

// Gives distinct, valid logins: "acct0" has 5 characters and "acct1000" has 8, both within the 4
// to 16 allowed. In the 1001 row the number of logins is therefore the one thing wrong.
std::vector<std::string> logins(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("acct" + std::to_string(i));
  return out;
}

// Logins are 4 to 16 lowercase letters and digits: "a1b2c3d4e5f6g7h8" has 16 and passes, one more
// letter fails.
TEST(GameLogin, LengthAndAlphabet) {
  for (const char* ok : {"abcd", "a1b2c3d4e5f6g7h8", "0000"}) EXPECT_TRUE(is_game_login(ok)) << ok;
  for (const char* bad : {"abc", "a1b2c3d4e5f6g7h8i", "Abcd", "ab_c", "abc ", ""})
    EXPECT_FALSE(is_game_login(bad)) << bad;
  // Passwords are 6 to 16 printable ASCII characters without spaces. Unlike logins they may
  // contain punctuation, while 0x7f and Cyrillic letters are refused.
  for (const char* ok : {"abc!~1", "0123456789abcdef"}) EXPECT_TRUE(is_game_password(ok)) << ok;
  for (const char* bad : {"abcde", "abc def", "0123456789abcdefg", "abcdef\x7f", "пароль1"})
    EXPECT_FALSE(is_game_password(bad)) << bad;
}

// Arguments are validated first, so bad ones cost no call. In answers two errors are told apart: a
// list that can be read but breaks a rule (length, login shape, duplicates) and a body that does
// not have the expected JSON shape.
TEST_F(GameAccountsTest, TheListIsCheckedBeforeAndAfterTheCall) {
  // Inputs: nothing is sent.
  auto server = list(10'000);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message, "Неверный сервер");
  for (const char* bad : {"abc", "Abcd", "ab_c"}) {
    auto r = list(1, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Неверный игровой аккаунт");
  }
  EXPECT_EQ(site_->request_count(), 0u);

  // Answers.
  const struct {
    const char* name;
    std::string body;
    // nullptr marks the accepted row. Trailing text has an error of its own, the one for an
    // unusable site, unlike the other malformed bodies.
    const char* error;
  } rows[] = {
      {"1000 logins", json{{"accounts", logins(1000)}}.dump(), nullptr},
      {"1001 logins", json{{"accounts", logins(1001)}}.dump(), "Неверный список игровых аккаунтов"},
      {"bad login", R"({"accounts":["good1","Bad1"]})", "Неверный список игровых аккаунтов"},
      {"twice", R"({"accounts":["good1","good1"]})", "Неверный список игровых аккаунтов"},
      {"not a list", R"({"accounts":"good1"})", "Некорректный ответ JSON"},
      {"not strings", R"({"accounts":["good1",5]})", "Некорректный ответ JSON"},
      {"missing", R"({"delegated":{}})", "Некорректный ответ JSON"},
      {"member twice", R"({"accounts":["good1"],"accounts":["good2"]})", "Некорректный ответ JSON"},
      {"trailing", R"({"accounts":["good1"]}])", "accountUnavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer("gameaccounts", 200, row.body);
    auto r = list();
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, row.error) << r.error().full_text();
    } else {
      ASSERT_TRUE(r) << r.error().full_text();
      // The one accepted row has exactly 1000 logins, the largest number allowed, so the expected
      // size can be fixed here.
      EXPECT_EQ(r->accounts.size(), 1000u);
    }
  }
}

TEST_F(GameAccountsTest, DelegationsAndTheLastAccount) {
  // Of the four delegations one is usable. "lent2" is not an object, "stranger" is not among the
  // accounts and the character of "main1" is a number. Such entries are dropped one by one and do
  // not fail the list.
  answer("gameaccounts", 200, R"({"accounts":["main1","lent1","lent2"],
    "delegated":{"lent1":{"character":"Aria"},"lent2":"Bolt","stranger":{"character":"X"},"main1":{"character":5}},
    "last_account":"lent1"})");
  // 9999 is the highest server number accepted; the test above has 10000 refused.
  auto r = list(9'999, "main1");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->accounts, (std::vector<std::string>{"main1", "lent1", "lent2"}));
  EXPECT_EQ(r->delegated, (std::map<std::string, std::string>{{"lent1", "Aria"}}));
  // The site's choice replaces the "main1" that was sent, and it is accepted because "lent1" is in
  // the returned accounts.
  EXPECT_EQ(r->last_account, "lent1");
  EXPECT_TRUE(r->last_account_given);
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].form(), (std::map<std::string, std::string>{{"server", "9999"}, {"last_account", "main1"}}));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSession);

  const struct {
    const char* body;
    std::optional<std::string> last;
    // True whenever the member is present, even if null, of the wrong type or naming an unlisted
    // account. A caller can thus tell "the site says there is none" from "the site said nothing".
    bool given;
  } rows[] = {
      {R"({"accounts":["main1"],"last_account":"other1"})", std::nullopt, true},
      {R"({"accounts":["main1"],"last_account":null})", std::nullopt, true},
      {R"({"accounts":["main1"],"last_account":7})", std::nullopt, true},
      {R"({"accounts":["main1"]})", std::nullopt, false},
      {R"({"accounts":["main1"],"last_account":"main1","delegated":[1]})", "main1", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    answer("gameaccounts", 200, row.body);
    auto got = list();
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->last_account, row.last);
    EXPECT_EQ(got->last_account_given, row.given);
    // Holds for the last row too, where "delegated" is an array: a wrong type there counts as no
    // delegations and leaves the rest of the answer usable.
    EXPECT_TRUE(got->delegated.empty());
  }
}

// A complete, valid character that tests alter in one place. It has no portrait, so reading it
// causes no second request unless a test adds one.
json a_character(std::string login = "hero1") {
  return {{"login", login},
          {"name", "Эльвира"},
          {"level", 85},
          {"classNames", {{"en", "Mage"}, {"ru", "Маг"}, {"uk", "Маг"}}},
          {"portraitCrop", "center"}};
}

// Unlike the delegations, which are filtered, a character is taken whole or refused: one wrong
// field fails the call.
TEST_F(GameAccountsTest, TheLastCharacterIsCheckedStrictly) {
  answer("lastcharacter", 200, json{{"character", a_character()}}.dump());
  auto r = character();
  ASSERT_TRUE(r) << r.error().full_text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->name, "Эльвира");
  EXPECT_EQ((*r)->level, 85);
  EXPECT_EQ((*r)->classNames.at("ru"), "Маг");
  EXPECT_EQ((*r)->portraitCrop, "center");
  EXPECT_FALSE((*r)->portrait);
  EXPECT_EQ(site_->requests().at(0).form(), (std::map<std::string, std::string>{{"server", "2"}, {"login", "hero1"}}));

  // By position, as a record may be given.
  answer("lastcharacter", 200, R"({"character":["hero1","Bo",1,{"en":"a","ru":"b","uk":"c"}]})");
  // The array form lists login, name, level and class names in that order. The portrait fields at
  // the end may be left out.
  r = character();
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().full_text());
  EXPECT_EQ((*r)->level, 1);

  // A null member, a missing one and a body that is not an object all mean "no character", which
  // is a successful empty result and not an error.
  for (const char* none : {R"({"character":null})", R"({})", R"([1])"}) {
    answer("lastcharacter", 200, none);
    auto got = character();
    ASSERT_TRUE(got) << none << ": " << got.error().full_text();
    EXPECT_FALSE(got->has_value()) << none;
  }

  auto with = [](auto change) {
    // A fresh copy for each row, so that changes do not pile up and the named change is the only
    // thing wrong.
    json c = a_character();
    change(c);
    return json{{"character", c}}.dump();
  };
  const struct {
    const char* name;
    std::string body;
    // A value that is read but breaks a rule gives the character error; one that cannot be read
    // into its field gives the JSON error. So level 128 is the first kind, while 70000 and the
    // text "85" are the second.
    const char* error;
  } rows[] = {
      {"level 0", with([](json& c) { c["level"] = 0; }), "Неверный ответ о персонаже"},
      {"level 128", with([](json& c) { c["level"] = 128; }), "Неверный ответ о персонаже"},
      {"another login", with([](json& c) { c["login"] = "hero2"; }), "Неверный ответ о персонаже"},
      {"empty name", with([](json& c) { c["name"] = ""; }), "Неверный ответ о персонаже"},
      {"long name", with([](json& c) { c["name"] = std::string(513, 'n'); }), "Неверный ответ о персонаже"},
      {"fourth language", with([](json& c) { c["classNames"]["de"] = "Magier"; }), "Неверный ответ о персонаже"},
      {"no uk", with([](json& c) { c["classNames"].erase("uk"); }), "Неверный ответ о персонаже"},
      {"empty class", with([](json& c) { c["classNames"]["en"] = ""; }), "Неверный ответ о персонаже"},
      {"level as text", with([](json& c) { c["level"] = "85"; }), "Некорректный ответ JSON"},
      {"no level", with([](json& c) { c.erase("level"); }), "Некорректный ответ JSON"},
      {"level 70000", with([](json& c) { c["level"] = 70000; }), "Некорректный ответ JSON"},
      {"field twice",
       R"({"character":{"login":"hero1","login":"hero1","name":"a","level":1,"classNames":{"en":"a","ru":"b","uk":"c"}}})",
       "Некорректный ответ JSON"},
      {"language twice",
       R"({"character":{"login":"hero1","name":"a","level":1,"classNames":{"en":"a","en":"b","ru":"b","uk":"c"}}})",
       "Некорректный ответ JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer("lastcharacter", 200, row.body);
    auto got = character();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, row.error) << got.error().full_text();
  }

  // Drops the calls made by the rows above, so the zero below speaks for the two invalid inputs
  // alone.
  site_->clear_requests();
  for (auto [login, server] : {std::pair{"Hero1", 2}, std::pair{"hero1", 10'000}}) {
    auto got = character(login, static_cast<std::uint16_t>(server));
    ASSERT_FALSE(got);
    // Both bad inputs share this message, whereas the list reports a bad server with one of its
    // own.
    EXPECT_EQ(got.error().message, "Неверный игровой аккаунт");
  }
  EXPECT_EQ(site_->request_count(), 0u);
}

// One leading slash, no "." or ".." segments, no spaces or percent signs, and a lowercase ".png"
// at the very end. Since escapes are excluded, the path means the same before and after decoding.
TEST(PortraitPath, ShapeOfTheSitePath) {
  for (const char* ok : {"/a.png", "/portraits/elf-mage_2.png", "/A/b.c/d.png"})
    EXPECT_TRUE(is_portrait_path(ok)) << ok;
  // The length is counted after the first slash: 253 + 4 = 257, one over the limit. The accepted
  // path below has 252 + 4 = 256.
  const std::string long_rest = "/" + std::string(253, 'a') + ".png";  // rest of 257
  for (const std::string& bad : {std::string("a.png"), std::string("/png"), std::string("//a.png"),
                                 std::string("/x/../a.png"), std::string("/./a.png"), std::string("/a.PNG"),
                                 std::string("/a b.png"), std::string("/a%2e.png"), std::string("/a/.png/"), long_rest})
    EXPECT_FALSE(is_portrait_path(bad)) << bad;
  EXPECT_TRUE(is_portrait_path("/" + std::string(252, 'a') + ".png"));  // rest of 256
}

// A portrait that is missing, too large, not a PNG or too slow leaves the field empty and never
// fails the character. The bytes are checked before they are turned into a data URI.
TEST_F(GameAccountsTest, ThePortraitIsFetchedFromTheSiteAndCheckedBeforeItIsHandedOn) {
  auto with_portrait = [](std::string path) {
    json c = a_character();
    c["portrait"] = path;
    return json{{"character", c}}.dump();
  };
  // Padded to exactly kPortraitCap bytes, which is still accepted; the "/over.png" route adds one
  // byte and is refused.
  std::string exact_cap = kPng + std::string(kPortraitCap - kPng.size(), 'x');
  site_->route("GET", "/p.png", Response::text(200, kPng, "image/png"));
  site_->route("GET", "/cap.png", Response::text(200, exact_cap, "image/png"));
  site_->route("GET", "/over.png", Response::text(200, exact_cap + "x", "image/png"));
  // Declared as image/png although the body is a GIF, so the refusal has to rest on the bytes and
  // not on the content type.
  site_->route("GET", "/gif.png", Response::text(200, "GIF89a-picture", "image/png"));
  // Seven bytes, one fewer than the signature: the comparison must cope with a body shorter than
  // what it looks for.
  site_->route("GET", "/short.png", Response::text(200, kPng.substr(0, 7), "image/png"));
  // Carries a valid picture under a 404, so the status alone has to rule it out.
  site_->route("GET", "/gone.png", Response::text(404, kPng, "image/png"));
  Response slow = Response::text(200, kPng, "image/png");
  // The answer is held back until the end of the test and no token is cancelled, so the
  // "/slow.png" row finishes only because the portrait fetch gives up by itself.
  slow.stall_head = true;
  site_->route("GET", "/slow.png", slow);

  const struct {
    const char* path;
    bool kept;
    // Whether a GET is expected at all. Paths that fail is_portrait_path are dropped without a
    // request, even though "/x/../p.png" would lead to an existing picture.
    bool fetched;
  } rows[] = {
      {"/p.png", true, true},     {"/cap.png", true, true},      {"/over.png", false, true},
      {"/gif.png", false, true},  {"/short.png", false, true},   {"/gone.png", false, true},
      {"/slow.png", false, true}, {"/x/../p.png", false, false}, {"//p.png", false, false},
      {"p.png", false, false},    {"/P.PNG", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Makes the indices below start at zero for each row: seen[0] is the character call and
    // seen[1] the portrait.
    site_->clear_requests();
    answer("lastcharacter", 200, with_portrait(row.path));
    auto got = character();
    ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().full_text());
    const auto& c = **got;
    EXPECT_EQ(c.name, "Эльвира") << "the character stays whatever happens to its portrait";
    if (row.kept) {
      const std::string body = std::string_view(row.path) == "/p.png" ? kPng : exact_cap;
      EXPECT_EQ(c.portrait, "data:image/png;base64," + base64_encode(body));
    } else {
      EXPECT_FALSE(c.portrait);
    }
    auto seen = site_->requests();
    // Two requests when the path is acceptable, one when it is not. The size is asserted before
    // seen[1] is read.
    ASSERT_EQ(seen.size(), row.fetched ? 2u : 1u);
    if (row.fetched) {
      EXPECT_EQ(seen[1].path, row.path) << "a path on the site's own host, outside its /ma/ folder";
      EXPECT_FALSE(seen[1].header("Authorization")) << "the portrait is fetched without the session";
    }
  }
  // Lets the held "/slow.png" answer finish before the fixture takes the site double down.
  site_->release_stalls();
}

// Local checks come before any call. Afterwards the account counts as created only if the site
// returns the very login that was asked for.
TEST_F(GameAccountsTest, CreationChecksEverythingFirstAndNeedsTheSameLoginBack) {
  // An operation is 32 characters with lowercase letters; the table refuses the uppercase form and
  // one of 31 characters.
  const std::string op(32, 'd');
  const struct {
    std::uint16_t server;
    const char* login;
    const char* password;
    // Equal to the password except in the row that tests the mismatch. Without that, the rows with
    // a space or 17 characters would fail for a second reason and prove less.
    const char* confirmation;
    std::string operation;
    // clang-format off
  } bad[] = {
      {10'000, "newbie1", "secret1", "secret1", op}, {1, "nb", "secret1", "secret1", op},
      {1, "newbie1", "sec ret1", "sec ret1", op},    {1, "newbie1", "0123456789abcdefg", "0123456789abcdefg", op},
      {1, "newbie1", "secret1", "secret2", op},      {1, "newbie1", "secret1", "secret1", std::string(32, 'D')},
      {1, "newbie1", "secret1", "secret1", std::string(31, 'd')},
  };
  // clang-format on
  for (const auto& row : bad) {
    SCOPED_TRACE(row.password);
    auto r = create(row.server, row.login, row.password, row.confirmation, row.operation);
    ASSERT_FALSE(r);
    // One code for all invalid input, so the caller is not told which field was wrong.
    EXPECT_EQ(r.error().message, "invalidGameAccount");
  }
  EXPECT_EQ(site_->request_count(), 0u);

  answer("createaccount", 200, R"({"login":"newbie1"})");
  auto created = create(9'999, "newbie1", "s3cr!t~", "s3cr!t~", op);
  ASSERT_TRUE(created) << created.error().full_text();
  EXPECT_EQ(*created, "newbie1");
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 1u);
  // Compared as decoded form fields, so "!" and "~" in the password have to survive the encoding.
  // The confirmation is sent along and not just compared locally.
  EXPECT_EQ(seen[0].form(), (std::map<std::string, std::string>{{"server", "9999"},
                                                                {"login", "newbie1"},
                                                                {"password", "s3cr!t~"},
                                                                {"password_confirmation", "s3cr!t~"},
                                                                {"operation", op}}));

  const struct {
    int status;
    const char* body;
    // A 200 alone is not success: another login, none at all or a pending operation are failures.
    // A code given by the site becomes the message as it stands, and a 401 without one turns into
    // "sessionExpired".
    const char* error;
  } answers[] = {
      {200, R"({"login":"other1"})", "Неверный ответ создания аккаунта"},
      {200, R"({"created":true})", "Неверный ответ создания аккаунта"},
      {200, R"(["newbie1"])", "Неверный ответ создания аккаунта"},
      {200, R"({"login":"newbie1","login":"newbie1"})", "Некорректный ответ JSON"},
      {409, R"({"error":"taken","code":"accountTaken"})", "accountTaken"},
      {200, R"({"error":null,"code":"operationPending"})", "operationPending"},
      {401, R"({})", "sessionExpired"},
  };
  for (const auto& row : answers) {
    SCOPED_TRACE(row.body);
    answer("createaccount", row.status, row.body);
    // The arguments are valid in all rows, so the error comes from the site's answer and not from
    // the checks before the call.
    auto r = create(1, "newbie1", "secret1", "secret1", op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
  }
}

}  // namespace
}  // namespace tarnell::account
