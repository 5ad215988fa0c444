// The launch listener against a master-account site double: the game's requests, the ticket
// replies, the two-key confirmation, the refusals and the listener's end.

#include "account/launch_listener.hpp"
#include "account/game_start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "account/launch_ticket_helpers.hpp"
#include "common/temp_dir.hpp"
#include "doubles/http_double.hpp"
#include "platform/process.hpp"
#include "support/hex.hpp"

namespace tarnell::account {
namespace {

using test::HttpDouble;
using test::Response;

using Bytes = std::vector<std::uint8_t>;

ClientKey key_of(std::uint8_t fill) {
  ClientKey key{};
  key.fill(fill);
  return key;
}

// Sends `request` and reads until the listener closes the connection.
Bytes talk(std::uint16_t port, const Bytes& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{30, 0};  // a hang fails the test instead of stopping it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::uint8_t chunk[512];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.insert(reply.end(), chunk, chunk + n);
  } else {
    reply = {0xff, 0xff, 0xff};  // refused: the listener is gone
  }
  ::close(fd);
  return reply;
}

class LaunchListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestCa::trust();
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    // A ticket for whatever key the request names; the key 66..66 fails at the site and the key
    // 77..77 finds the session refused.
    site_->route("POST", "/ma/launcher/launch", [](const test::RecordedRequest& request) {
      const std::string key = request.form()["clientKey"];
      if (key == to_hex(key_of(0x66))) return Response::json(500, "{}");
      if (key == to_hex(key_of(0x77))) return Response::json(401, "{}");
      return test::launch_ticket_answer(request);
    });
    auto authorization = build_launch_request(site_->url("/ma/"), std::string(64, '9'));
    ASSERT_TRUE(authorization) << authorization.error().full_text();
    authorization_ = *authorization;
  }

  LaunchListener start(std::string login = "hero01", std::uint16_t server = 3) {
    auto listener = rt_.block_on(start_launch_listener(login, authorization_, server));
    EXPECT_TRUE(listener) << listener.error().full_text();
    return std::move(*listener);
  }

  Bytes request(const LaunchListener& listener, const ClientKey& key) {
    Bytes r = {'Z', 'P', 'Q', '1'};
    auto token = from_hex(listener.token);
    r.insert(r.end(), token->begin(), token->end());
    r.insert(r.end(), key.begin(), key.end());
    return r;
  }

  static bool confirmed(const LaunchListener& listener) { return listener.confirmed->current().first; }

  Runtime rt_{2};
  std::unique_ptr<HttpDouble> site_;
  std::shared_ptr<const LaunchAuthorization> authorization_;
};

TEST_F(LaunchListenerTest, TicketsGoToTheGameAndTwoKeysConfirm) {
  auto listener = start();
  EXPECT_EQ(listener.token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(listener.token, 64));
  EXPECT_NE(listener.port, 0);

  auto first = talk(listener.port, request(listener, key_of(0x01)));
  ASSERT_EQ(first.size(), 202u);
  EXPECT_EQ(first[0], 0xCA);
  EXPECT_EQ(first[1], 0x00);
  EXPECT_EQ(Bytes(first.begin() + 2, first.end()), test::make_launch_ticket(key_of(0x01), "hero01", 77));
  // The same key again is another ticket but not a second key.
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x01))).size(), 202u);
  EXPECT_FALSE(confirmed(listener));
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x02))).size(), 202u);
  EXPECT_TRUE(rt_.block_on(await_launch_confirmation(listener)));
  EXPECT_FALSE(launch_failure_text(listener));

  auto forms = site_->requests();
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[0].form()["login"], "hero01");
  EXPECT_EQ(forms[0].form()["server"], "3");
  std::string key_text;
  for (int i = 0; i < 32; ++i) key_text += "01";
  EXPECT_EQ(forms[0].form()["clientKey"], key_text);
  EXPECT_EQ(forms[0].form()["launchInstance"], forms[2].form()["launchInstance"]);
  rt_.block_on(await_launch_listener(std::move(listener)));
}

TEST_F(LaunchListenerTest, InvalidRequestsAreClosedWithoutAReplyOrATrace) {
  auto listener = start();
  auto good = request(listener, key_of(0x01));
  auto with = [&](auto change) {
    Bytes r = good;
    change(r);
    return r;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"magic", with([](Bytes& r) { r[3] = '2'; })},
      {"token", with([](Bytes& r) { r[35] ^= 1; })},
      {"all-zero key", with([](Bytes& r) { std::fill(r.begin() + 36, r.end(), 0); })},
      {"short, then the end", with([](Bytes& r) { r.resize(67); })},
      {"nothing sent within the time limit", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(talk(listener.port, row.bytes).empty());
  }
  EXPECT_FALSE(launch_failure_text(listener));
  EXPECT_EQ(site_->request_count(), 0u);
  // The listener still serves the real game afterwards.
  EXPECT_EQ(talk(listener.port, good).size(), 202u);
}

TEST_F(LaunchListenerTest, FailedTicketFreesItsKeyAndAThirdKeyIsRefused) {
  auto listener = start();
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x01))).size(), 202u);
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x66))), (Bytes{0x02, 0x00}));
  // The failed key left the table, so another key takes its place and confirms (its step starts
  // only after the loop took in the failure).
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x03))).size(), 202u);
  EXPECT_EQ(launch_failure_text(listener), std::string(kLaunchNotConfirmed));
  EXPECT_TRUE(rt_.block_on(await_launch_confirmation(listener)));
  // Two keys are held: a third one is closed without a reply and never reaches the site.
  const auto asked = site_->request_count();
  EXPECT_TRUE(talk(listener.port, request(listener, key_of(0x04))).empty());
  EXPECT_EQ(site_->request_count(), asked);
  EXPECT_EQ(launch_failure_text(listener), std::string(kLaunchNotConfirmed));
}

TEST_F(LaunchListenerTest, ARefusedSessionIsToldApartFromOtherTicketFailures) {
  auto listener = start();
  // The loop takes in a step's end after the step has closed the connection.
  auto settled = [&](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x66))), (Bytes{0x02, 0x00}));
  ASSERT_TRUE(settled([&] { return launch_failure_text(listener).has_value(); }));
  EXPECT_EQ(launch_failure_text(listener), std::string(kLaunchNotConfirmed));
  EXPECT_FALSE(launch_session_refused(listener)) << "a server error is no end of the session";
  // The game hears the same failure reply and the text stays fixed; the refusal is kept beside it
  // and a later ticket does not clear it.
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x77))), (Bytes{0x02, 0x00}));
  ASSERT_TRUE(settled([&] { return launch_session_refused(listener); }));
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x01))).size(), 202u);
  EXPECT_EQ(launch_failure_text(listener), std::string(kLaunchNotConfirmed));
  EXPECT_TRUE(launch_session_refused(listener));
  rt_.block_on(await_launch_listener(std::move(listener)));
}

TEST_F(LaunchListenerTest, EightTicketsEndTheListener) {
  auto listener = start();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(talk(listener.port, request(listener, key_of(0x01))).size(), 202u) << i;
  // One key only: the channel closes without the confirmation.
  auto confirmation = rt_.block_on(await_launch_confirmation(listener));
  ASSERT_FALSE(confirmation);
  EXPECT_EQ(confirmation.error().message, kLaunchChannelClosed);
  EXPECT_EQ(talk(listener.port, request(listener, key_of(0x01))), (Bytes{0xff, 0xff, 0xff}));
}

TEST_F(LaunchListenerTest, DroppingOrAwaitingTheHandleStopsTheListener) {
  std::uint16_t port = 0;
  std::shared_ptr<ConfirmedFlag> flag;
  {
    auto listener = start();
    port = listener.port;
    flag = listener.confirmed;
  }
  // The task ends by itself at its next wait; the closed flag shows it.
  for (int i = 0; i < 1000 && !flag->current().second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(flag->current().second);
  EXPECT_EQ(talk(port, {}), (Bytes{0xff, 0xff, 0xff}));

  auto listener = start();
  port = listener.port;
  rt_.block_on(await_launch_listener(std::move(listener)));
  EXPECT_EQ(talk(port, {}), (Bytes{0xff, 0xff, 0xff}));
}

TEST_F(LaunchListenerTest, AccountAndServerAreChecked) {
  for (auto [login, server] :
       {std::pair{"Hero01", 3}, {"abc", 3}, {"a234567890123456z", 3}, {"hero_1", 3}, {"hero01", 10000}}) {
    auto listener = rt_.block_on(start_launch_listener(login, authorization_, static_cast<std::uint16_t>(server)));
    ASSERT_FALSE(listener) << login;
    EXPECT_EQ(listener.error().message, kBadListenerAccount);
  }
  EXPECT_TRUE(rt_.block_on(start_launch_listener("a234567890123456", authorization_, 9999)));
}

TEST_F(LaunchListenerTest, TheFakeGameGetsItsTicket) {
  auto listener = start();
  test::TempDir dir;
  GameCommand command;
  command.environment = {{"ZEP_LAUNCH_TOKEN", "stale"},
                         {"FAKE_GAME_OUT", (dir / "out.txt").native()},
                         {"FAKE_GAME_KEY", std::string(64, 'a')}};
  set_launch_channel_env(listener, command);
  platform::ProcessRequest to_spawn;
  to_spawn.program = TARNELL_FAKE_GAME;
  to_spawn.environment = game_environment(command);
  auto child = platform::spawn_process(to_spawn);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  EXPECT_NE(dir.read("out.txt").find("reply 202 202\n"), std::string::npos) << dir.read("out.txt");
}

}  // namespace
}  // namespace tarnell::account
