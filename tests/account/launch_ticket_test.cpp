// Launch authorization and launch tickets: the request record, the ticket request against a
// master-account site double over TLS, and the checks of the ticket's bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/launch_ticket.hpp"
#include "doubles/http_double.hpp"
#include "support/hex.hpp"

namespace tarnell::account {
namespace {

using nlohmann::json;
using test::HttpDouble;
using test::Response;

// 64 decimal digits also count as lowercase hex, so this session is accepted where 64 capital A's
// are refused.
const std::string kSession(64, '9');

ClientKey key_of(std::uint8_t fill) {
  ClientKey key{};
  key.fill(fill);
  return key;
}

// The defaults describe a ticket that passes the check, and the fixture's fetch() uses the same
// login and key by default. A test therefore changes just the field it is about.
struct TicketFields {
  std::uint8_t version = 2;
  // Number of filler bytes between the fixed head and the login, so it moves the login's offset.
  std::uint8_t variable = 10;  // A
  std::string login = "hero01";
  ClientKey key = key_of(0x5a);
  std::uint64_t expiry = 1'790'000'000;
  std::uint8_t byte7 = 2;
};

// A ticket of the layout the site issues.
std::vector<std::uint8_t> make_ticket(const TicketFields& t) {
  // The version 1 head is 20 bytes shorter. With the default fields the sizes are 96 + 10 + 6 + 64
  // = 176 for version 1 and 116 + 10 + 6 + 64 = 196 for version 2. The expiry at 16 and the key at
  // 48 lie inside both heads.
  const std::size_t head = t.version == 1 ? 96 : 116;
  std::vector<std::uint8_t> b(head + t.variable + t.login.size() + 64, 0xee);
  b[0] = 'Z', b[1] = 'P', b[2] = 'T', b[3] = '1';
  b[4] = t.version;
  b[5] = t.variable;
  b[6] = static_cast<std::uint8_t>(t.login.size());
  b[7] = t.byte7;
  // Least significant byte first. The default expiry fits in 32 bits, so b[20] to b[23] are zero,
  // and setting b[23] to 1 is enough to make the expiry differ.
  for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(t.expiry >> (8 * i));
  std::copy(t.key.begin(), t.key.end(), b.begin() + 48);
  std::copy(t.login.begin(), t.login.end(), b.begin() + head + t.variable);
  return b;
}

TEST(LaunchTicketCheck, LayoutKeyLoginAndExpiry) {
  const TicketFields base;
  EXPECT_EQ(make_ticket(base).size(), 196u) << "version 2, A = 10, a 6-byte login";
  // Unless told otherwise, this compares with the default key, login and expiry, so a changed
  // ticket is held against the values it was first built from.
  auto check = [&](std::vector<std::uint8_t> bytes, const TicketFields& against = TicketFields{}) {
    return check_launch_ticket(bytes, against.key, against.login, against.expiry);
  };
  EXPECT_TRUE(check(make_ticket(base)));
  TicketFields v1 = base;
  v1.version = 1;
  // Byte 7 is 3 in this version 1 ticket and 2 in the version 2 one, and both pass; the table
  // below has a version 2 ticket refused for carrying 1.
  v1.byte7 = 3;
  EXPECT_TRUE(check(make_ticket(v1)));
  EXPECT_EQ(make_ticket(v1).size(), 176u);

  // Starts from a fresh valid ticket on each call, so one row's change does not leak into another.
  auto changed = [&](auto change) {
    auto bytes = make_ticket(base);
    change(bytes);
    return bytes;
  };
  // The three messages separate the stages of the check: the layout, then total length and key,
  // then login and expiry. Dropping or adding one byte, or raising A to 11 (which calls for 197
  // bytes), breaks the length sum and is reported as a key mismatch. The key covers bytes 48 to
  // 79, so its first and last bytes are both tried; 116 + 10 is the login's first byte.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  } rows[] = {
      {"magic", changed([](auto& b) { b[3] = '2'; }), "Некорректный билет запуска"},
      {"version 3", changed([](auto& b) { b[4] = 3; }), "Некорректный билет запуска"},
      {"byte 7", changed([](auto& b) { b[7] = 1; }), "Некорректный билет запуска"},
      {"164 bytes", changed([](auto& b) { b.resize(164); }), "Некорректный билет запуска"},
      {"195 bytes", changed([](auto& b) { b.pop_back(); }), "Билет не соответствует ключу"},
      {"197 bytes", changed([](auto& b) { b.push_back(0); }), "Билет не соответствует ключу"},
      {"A too large", changed([](auto& b) { b[5] = 11; }), "Билет не соответствует ключу"},
      {"key's last byte", changed([](auto& b) { b[79] ^= 1; }), "Билет не соответствует ключу"},
      {"key's first byte", changed([](auto& b) { b[48] ^= 0x80; }), "Билет не соответствует ключу"},
      {"login case", changed([](auto& b) { b[116 + 10] = 'H'; }), "Билет не соответствует аккаунту/сроку"},
      {"expiry", changed([](auto& b) { b[23] = 1; }), "Билет не соответствует аккаунту/сроку"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = check(row.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
  }
  // B must be the login's length: a ticket for a shorter login with the same bytes around it.
  TicketFields shorter = base;
  // One byte less of login and one more of filler keep the total at 116 + 11 + 5 + 64 = 196. The
  // length and key checks therefore pass, and only the login comparison can refuse the ticket.
  shorter.login = "hero0";
  shorter.variable = 11;
  auto r = check(make_ticket(shorter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Билет не соответствует аккаунту/сроку");
}

TEST(LaunchAuthorizationRecord, SessionAddressAndInstance) {
  test::TestCa::trust();
  auto bad = build_launch_request("https://ma.example/", std::string(64, 'A'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Недействительная сессия");
  // Two separate rules show here. Plain HTTP to a remote host fails the general address rule; HTTP
  // to the loopback address gets past that one but is still refused for the master account, with
  // the same message as an address that has a query.
  for (auto [site, error] :
       {std::pair{"http://ma.example/", "Нужен адрес HTTPS; HTTP разрешён только для локальной проверки"},
        std::pair{"http://127.0.0.1/", "Для МА требуется HTTPS без параметров"},
        std::pair{"https://ma.example/?x=1", "Для МА требуется HTTPS без параметров"}}) {
    auto r = build_launch_request(site, kSession);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error) << site;
  }
  // The site address is taken as a folder, as for every master-account call.
  auto folder = build_launch_request("https://ma.example/site/", kSession);
  auto file = build_launch_request("https://ma.example/site", kSession);
  ASSERT_TRUE(folder && file);
  EXPECT_EQ((*folder)->address, "https://ma.example/site/launcher/launch");
  EXPECT_EQ((*file)->address, "https://ma.example/site/launcher/launch");
  EXPECT_EQ((*folder)->session, kSession);
  EXPECT_TRUE(is_lower_hex((*folder)->launch_instance, 64));
  // Each call draws a new instance, even for the same site and session, so one authorization has
  // to be kept for the whole of one launch.
  EXPECT_NE((*folder)->launch_instance, (*file)->launch_instance);
  EXPECT_TRUE(is_lower_hex(random_hex_token64(), 64));
}

class LaunchTicketRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestCa::trust();
    // TLS is needed even on the loopback address, because build_launch_request refuses plain HTTP
    // there.
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    auto authorization = build_launch_request(site_->url("/ma/"), kSession);
    ASSERT_TRUE(authorization) << authorization.error().full_text();
    authorization_ = *authorization;
  }
  // Sets the reply for the fetches that follow; calling it again within a test replaces the
  // earlier reply.
  void answer(int status, std::string body) {
    site_->route("POST", "/ma/launcher/launch", Response::json(status, std::move(body)));
  }
  Result<LaunchTicket> fetch(std::string login = "hero01", std::uint16_t server = 3, ClientKey key = key_of(0x5a)) {
    return rt_.block_on(fetch_launch_ticket(authorization_, login, server, key, {}));
  }

  Runtime rt_{2};
  std::unique_ptr<HttpDouble> site_;
  std::shared_ptr<const LaunchAuthorization> authorization_;
};

// The report correlation of the start goes with the ticket request only in its one valid form.
TEST_F(LaunchTicketRequest, CarriesAValidReportCorrelationOnly) {
  // An empty object holds no ticket, so these fetches fail. That does not matter here: the site
  // has recorded the request by then, and only its header is examined.
  answer(200, "{}");
  const std::string valid = "0123456789abcdef0123456789abcdef";
  // The bad forms are 31 characters, 33 characters and capital letters. They do not make
  // build_launch_request fail; the header is just left out.
  const std::pair<std::string, bool> cases[] = {
      {valid, true}, {valid.substr(1), false}, {valid + "0", false}, {"0123456789ABCDEF0123456789abcdef", false}};
  for (const auto& [correlation, sent] : cases) {
    auto authorization = build_launch_request(site_->url("/ma/"), kSession, correlation);
    ASSERT_TRUE(authorization) << correlation;
    (void)rt_.block_on(fetch_launch_ticket(*authorization, "hero01", 3, key_of(0x5a), {}));
    // The double keeps the requests of earlier rounds, so the last one belongs to this case.
    auto seen = site_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header("X-Tarnell-Correlation"),
              sent ? std::optional<std::string>(correlation) : std::nullopt)
        << correlation;
  }
}

TEST_F(LaunchTicketRequest, AnIssuedTicketIsCheckedAndHandedOnUnchanged) {
  const TicketFields fields;
  const auto bytes = make_ticket(fields);
  answer(200, json{{"ticket", to_hex(bytes)}, {"expires_at", fields.expiry}}.dump());
  auto ticket = fetch();
  ASSERT_TRUE(ticket) << ticket.error().full_text();
  EXPECT_EQ(std::vector<std::uint8_t>(ticket->bytes().begin(), ticket->bytes().end()), bytes);
  // Moving must leave the source empty, which the check on the old object two lines down relies
  // on.
  LaunchTicket moved = std::move(*ticket);
  EXPECT_EQ(moved.bytes().size(), bytes.size());
  EXPECT_TRUE(ticket->bytes().empty());

  // The key's hex is lowercase; every request of one launch carries the same instance.
  answer(200, "{}");
  (void)fetch("hero01", 9'999, key_of(0x01));
  (void)fetch("hero01", 9'999, key_of(0xab));
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSession);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Comparing the whole map also catches a field that should not be there.
  EXPECT_EQ(seen[0].form(), (std::map<std::string, std::string>{{"server", "3"},
                                                                {"login", "hero01"},
                                                                {"clientKey", to_hex(key_of(0x5a))},
                                                                {"autoLogin", "1"},
                                                                {"launchInstance", authorization_->launch_instance}}))
      << "fields of the request";
  EXPECT_FALSE(seen[0].header("X-Tarnell-Correlation"));
  // The expected text is put together by hand, so a mistake in to_hex could not hide itself on
  // both sides of the comparison.
  std::string ones, abs;
  for (int i = 0; i < 32; ++i) ones += "01", abs += "ab";
  EXPECT_EQ(seen[1].form().at("clientKey"), ones);
  EXPECT_EQ(seen[2].form().at("clientKey"), abs);
  EXPECT_EQ(seen[2].form().at("server"), "9999");
  EXPECT_EQ(seen[1].form().at("launchInstance"), seen[2].form().at("launchInstance"));
}

// Covers a capital letter, a login of three characters, a server above 9999 and an all-zero key.
// The request count at the end shows that the refusal comes before anything is sent.
TEST_F(LaunchTicketRequest, BadInputIsRefusedBeforeTheRequest) {
  for (auto [login, server, key] : {std::tuple{"Hero01", 3, key_of(1)}, std::tuple{"abc", 3, key_of(1)},
                                    std::tuple{"hero01", 10'000, key_of(1)}, std::tuple{"hero01", 3, key_of(0)}}) {
    auto r = fetch(login, static_cast<std::uint16_t>(server), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Некорректный игровой аккаунт или ключ") << login << " " << server;
  }
  EXPECT_EQ(site_->request_count(), 0u);
}

TEST_F(LaunchTicketRequest, RepliesThatAreNotAUsableTicket) {
  const TicketFields fields;
  const std::string hex = to_hex(make_ticket(fields));
  std::string upper = hex;
  // Character 100 is the high digit of byte 50, inside the key. The expected message is the one
  // for malformed text and not the key mismatch, so the letter case is checked before the ticket's
  // content.
  upper[100] = 'E';
  auto with = [&](json ticket, json expires) {
    json reply = json::object();
    if (!ticket.is_discarded()) reply["ticket"] = ticket;
    if (!expires.is_discarded()) reply["expires_at"] = expires;
    return reply.dump();
  };
  // A discarded value tells with() to leave the member out, which differs from sending it as null.
  const json none(json::value_t::discarded);
  TicketFields other = fields;
  other.key = key_of(0x5b);
  // The wrong lengths use valid hex digits, so length alone refuses them; 522 characters would be
  // 261 bytes. The doubled member is written as raw text because a json object cannot hold the
  // same name twice. The 403 row carries a good ticket to show that the status decides, and the
  // padded ticket must fail on the reply's size before its text is judged.
  const struct {
    const char* name;
    int status;
    std::string body;
    const char* error;
  } rows[] = {
      {"no ticket", 200, with(none, fields.expiry), "Нет билета"},
      {"ticket not text", 200, with(5, fields.expiry), "Нет билета"},
      {"not an object", 200, json::array({hex, fields.expiry}).dump(), "Нет билета"},
      {"329 characters", 200, with(std::string(329, 'a'), fields.expiry), "Некорректный билет"},
      {"331 characters", 200, with(std::string(331, 'a'), fields.expiry), "Некорректный билет"},
      {"522 characters", 200, with(std::string(522, 'a'), fields.expiry), "Некорректный билет"},
      {"uppercase", 200, with(upper, fields.expiry), "Некорректный билет"},
      {"no expiry", 200, with(hex, none), "Нет срока билета"},
      {"expiry as text", 200, with(hex, "1790000000"), "Нет срока билета"},
      {"fractional expiry", 200, with(hex, 1.5), "Нет срока билета"},
      {"negative expiry", 200, with(hex, -1), "Нет срока билета"},
      {"another expiry", 200, with(hex, fields.expiry + 1), "Билет не соответствует аккаунту/сроку"},
      {"another key", 200, with(to_hex(make_ticket(other)), fields.expiry), "Билет не соответствует ключу"},
      {"member twice", 200, R"({"ticket":")" + hex + R"(","ticket":")" + hex + R"(","expires_at":1790000000})",
       "Некорректный ответ JSON"},
      {"trailing bytes", 200, with(hex, fields.expiry) + "x", "Некорректный ответ JSON"},
      {"not JSON", 200, "<html>", "Некорректный ответ JSON"},
      {"refused", 403, with(hex, fields.expiry), "HTTP 403"},
      {"over 2048 bytes", 200, with(hex + std::string(2048, ' '), fields.expiry), "Ответ слишком большой"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer(row.status, row.body);
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error) << r.error().full_text();
  }
}

}  // namespace
}  // namespace tarnell::account
