// The game bridge against a fake game on the input socket: the hello, request results, input
// forwarding and its release, and the watchdog's view of a game that stops answering.

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "bridge_watchdog.hpp"
#include "client_bridge.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "peer.hpp"
#include "platform/capture_fixture.hpp"
#include "stream_host/host_helpers.hpp"

namespace zep {
namespace {

using test::FakeGame;
using test::Record;

// readlink adds no terminating zero, so the string is built from the returned length.
std::string self_exe() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  return std::string(exe, static_cast<std::size_t>(n));
}

// The test process plays the game itself: its own pid and executable path are what the bridge has
// to find. The order of the members matters, because the environment guard is initialised from the
// directory's path and so must come after it.
struct Bridge : ::testing::Test {
  tarnell::test::TempDir dir;
  tarnell::test::EnvGuard runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::string exe = self_exe();
};

using test::error_of;

// Rows are the operation, its two arguments and the verdict, mostly placed at the edges of a
// range: operation 2 takes 4096 but not 4097, operation 6 takes -1200 but not 1201. Operation 4
// accepts 8 and 254 yet refuses 91 and 92 in between, and its second argument cannot be 2.
TEST(InputRecords, ValidateEveryOperationsRanges) {
  struct Case {
    std::uint32_t op;
    std::int32_t a, b;
    bool valid;
  } cases[] = {
      {0, 0, 0, true},     {0, 1, 0, false},  {1, 0, 65535, true}, {1, -1, 0, false},   {2, -4096, 4096, true},
      {2, 4097, 0, false}, {3, 1, 1, true},   {3, 0, 0, false},    {3, 4, 0, false},    {4, 8, 0, true},
      {4, 254, 1, true},   {4, 91, 1, false}, {4, 92, 0, false},   {4, 7, 0, false},    {4, 65, 2, false},
      {5, 65535, 0, true}, {5, 0, 0, false},  {6, -1200, 0, true}, {6, 1201, 0, false}, {7, 0, 0, true},
      {8, 3, 0, true},     {8, 2, 0, false},  {9, 0, 0, true},     {9, 1, 0, false},    {10, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidRequest({0x53323935, 1, c.op, c.a, c.b}), c.valid) << c.op << " " << c.a << " " << c.b;
  }
  // The rest of the record is the table's valid first row, so the refusal can come only from the
  // changed field: the leading constant here, the second field in the next line.
  EXPECT_FALSE(isValidRequest({0x53323936, 1, 0, 0, 0}));
  EXPECT_FALSE(isValidRequest({0x53323935, 2, 0, 0, 0}));
}

TEST(WindowTitle, KeepsPrintableBytesUpToEightyWithoutSplittingACharacter) {
  EXPECT_EQ(clean_window_title(std::string(90, 'a')), std::string(80, 'a'));
  // Once the control bytes are removed nothing is left, and the result is the same default as for
  // an empty title.
  EXPECT_EQ(clean_window_title("\x01\x02\x7f"), "Lineage II");
  EXPECT_EQ(clean_window_title(""), "Lineage II");
  EXPECT_EQ(clean_window_title("Game\tTitle"), "GameTitle");
  // A plain cut at 80 bytes would keep the first byte of the letter and leave invalid UTF-8, so
  // the letter is dropped whole and 79 bytes remain.
  std::string cyrillic = std::string(79, 'a') + "\xd0\x96";  // the 2-byte letter would end at 81
  EXPECT_EQ(clean_window_title(cyrillic), std::string(79, 'a'));
}

TEST_F(Bridge, ConnectsWithTheTokenAndRefusesTheWrongGame) {
  // A missing socket is reported as false, unlike the refusals below, which throw. A caller can
  // thus tell a game that is not ready from one that is wrong.
  ClientBridge absent;
  EXPECT_FALSE(absent.connect(pid, exe, test::kStreamToken));  // no socket yet

  FakeGame game(dir.path(), test::kStreamToken);
  ClientBridge bridge;
  // The same bridge goes through four refusals and still connects afterwards, so a failed attempt
  // must leave no half-open state behind.
  EXPECT_EQ(error_of([&] { bridge.connect(pid, "/usr/bin/other", test::kStreamToken); }), "Game executable mismatch");
  EXPECT_EQ(error_of([&] { bridge.connect(pid, exe, std::string(64, 'd')); }),
            "Zep game bridge authentication rejected");
  EXPECT_EQ(error_of([&] { bridge.connect(pid + 1, exe, test::kStreamToken); }), "Game process changed");
  EXPECT_EQ(error_of([&] { bridge.connect(pid, exe, "xyz"); }), "Invalid Zep stream bridge token");
  // Upper-case digits are the same token.
  std::string upper(64, 'E');
  EXPECT_TRUE(bridge.connect(pid, exe, upper));
  EXPECT_EQ(bridge.window(), game.window);
  EXPECT_EQ(error_of([&] { bridge.connect(pid, exe, test::kStreamToken); }), "Zep game bridge already connected");

  // Needs a bridge of its own, since the connected one would refuse before looking at the process.
  // The pid is above the highest one Linux gives out.
  ClientBridge gone;
  EXPECT_EQ(error_of([&] { gone.connect(0x7ffffff0, exe, test::kStreamToken); }), "Game process unavailable");
}

// Operation 0 does not count as input: after it, release sends nothing, and the fake game's list
// leaves it out. Real input makes the next release send operations 7 and 8 once; the second
// release finds nothing left to let go.
TEST_F(Bridge, ReleasesHeldInputOnceAfterInputButNotAfterPings) {
  FakeGame game(dir.path(), test::kStreamToken);
  ClientBridge bridge;
  ASSERT_TRUE(bridge.connect(pid, exe, test::kStreamToken));
  EXPECT_TRUE(bridge.sendInput(0, 0, 0));
  bridge.release();
  EXPECT_TRUE(game.inputs().empty());
  EXPECT_FALSE(bridge.sendInput(4, 91, 1));  // invalid: nothing sent
  EXPECT_TRUE(bridge.sendInput(4, 65, 1));
  EXPECT_TRUE(bridge.sendInput(2, -10, 20));
  bridge.release();
  bridge.release();
  EXPECT_EQ(game.inputs(), (std::vector<Record>{{4, 65, 1}, {2, -10, 20}, {7, 0, 0}, {8, 0, 0}}));
}

TEST_F(Bridge, RequestResultsFollowTheReply) {
  FakeGame game(dir.path(), test::kStreamToken);
  ClientBridge bridge;
  ASSERT_TRUE(bridge.connect(pid, exe, test::kStreamToken));
  // Requests are made with the bridge's mutex held by the caller, here for the whole test.
  std::lock_guard lock(bridge.mutex());
  EXPECT_EQ(bridge.request(4, 91, 0), kResultInvalid);
  game.error_reply = true;
  game.result = 5;
  EXPECT_EQ(bridge.request(0, 0, 0), 5u);  // an error reply: the socket stays open
  game.error_reply = false;
  game.result = 0;
  EXPECT_EQ(bridge.request(0, 0, 0), kResultOk);
  // A reply that names another process is malformed, and the bridge then closes the connection:
  // the window becomes 0 and the next request finds no pipe. This is kept apart from a broken
  // pipe, so pipeBroken stays false.
  game.reply_pid = pid + 1;
  EXPECT_EQ(bridge.request(0, 0, 0), kResultMalformed);
  EXPECT_FALSE(bridge.pipeBroken());
  EXPECT_EQ(bridge.window(), 0u);
  EXPECT_EQ(bridge.request(0, 0, 0), kResultNoPipe);
}

TEST_F(Bridge, InputChannelForwardsOnlyValidBinaryRecordsWhileConnected) {
  FakeGame game(dir.path(), test::kStreamToken);
  auto bridge = std::make_shared<ClientBridge>();
  ASSERT_TRUE(bridge->connect(pid, exe, test::kStreamToken));
  InputChannel channel(bridge);
  auto bytes = [](const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  auto key = bytes(test::record_hex(4, 65, 1));
  channel.onInputMessage(key, true);  // not connected yet
  channel.setConnected();
  std::vector<std::uint8_t> longer = key;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(key.begin(), key.end() - 1);
  // Besides wrong lengths, a bad range and a wrong leading constant, this holds operations 8 and
  // 9. The bridge itself may send those, but they are not taken from the peer.
  for (const auto& dropped : {shorter, longer, bytes(test::record_hex(8, 1, 0)), bytes(test::record_hex(9, 0, 0)),
                              bytes(test::record_hex(3, 0, 0)), bytes(test::record_hex(0, 0, 0, 0x53323936))}) {
    channel.onInputMessage(dropped, true);
  }
  channel.onInputMessage(key, false);  // a text message
  EXPECT_EQ(channel.inputs(), 0u);
  channel.onInputMessage(key, true);
  // Operation 0 is forwarded and counted, so the counter reaches 2, while the game's list at the
  // end shows just the key.
  channel.onInputMessage(bytes(test::record_hex(0, 0, 0)), true);
  EXPECT_EQ(channel.inputs(), 2u);
  channel.close();
  channel.onInputMessage(key, true);
  EXPECT_EQ(channel.inputs(), 2u);
  EXPECT_EQ(game.inputs(), (std::vector<Record>{{4, 65, 1}}));
}

// Runs the watchdog on a thread against a real window and the fake game. A test sets the session
// flag before start(), causes one event and reads the flags after the thread has ended.
struct Watch : Bridge {
  // The game's window, made by this process as the game's are by the game.
  platform::CaptureFixture gameWindow;
  std::unique_ptr<FakeGame> game = std::make_unique<FakeGame>(dir.path(), test::kStreamToken);
  ClientBridge bridge;
  std::unique_ptr<platform::StopEvent> stop = std::make_unique<platform::StopEvent>();
  std::atomic<bool> session{false}, reconnecting{false}, lost{false};
  std::uint64_t window = 0;
  std::string token = test::kStreamToken;
  void SetUp() override {
    ASSERT_EQ(tarnell::test::ensure_display(), "");
    // Has to be set before connecting, because the bridge takes the window from the game's hello.
    game->window = static_cast<std::uint32_t>(gameWindow.start({}));
    ASSERT_TRUE(bridge.connect(pid, exe, token));
    window = bridge.window();
  }
  // The thread uses members of the fixture by reference. A test keeps the returned jthread as a
  // local, so it is joined before those members are destroyed.
  std::jthread start() {
    return std::jthread([this](std::stop_token t) {
      BridgeWatchdog{window, pid, *stop, bridge, session, reconnecting, exe, token, lost}.run(t);
    });
  }
};

TEST_F(Watch, ABusyGameIsToleratedForEightSecondsDuringASession) {
  session = true;
  game->result = 170;
  auto began = std::chrono::steady_clock::now();
  auto thread = start();
  // No stop is requested: the watchdog must give up by itself. The game still answers throughout,
  // with result 170. The lower bound of 7 s leaves a second of slack below the eight.
  thread.join();
  EXPECT_TRUE(lost.load());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(7));
}

TEST_F(Watch, ReconnectsABrokenSocketWhileNoSessionRuns) {
  auto thread = start();
  game->drop_connection();
  // The first hello came from SetUp, so the second is the reconnection.
  ASSERT_TRUE(game->wait_for([&](const auto&) { return game->hellos() >= 2; }));
  // The hello arrives before the watchdog has finished reconnecting; the pause lets it clear its
  // flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(reconnecting.load());
  EXPECT_FALSE(lost.load());
  stop->set();
  thread.join();
  EXPECT_FALSE(lost.load());  // a stop is not a lost bridge
}

TEST_F(Watch, AClosedGameWindowEndsTheWatchWithoutLosingTheBridge) {
  EXPECT_TRUE(isGameWindow(window, bridge));
  EXPECT_FALSE(isGameWindow(window + 1, bridge));  // no window of the game
  // With a session running, a failing bridge would be reported as lost, as the next test shows, so
  // the flag staying false is meaningful here.
  session = true;
  auto thread = start();
  gameWindow.stop();
  thread.join();
  EXPECT_FALSE(isGameWindow(window, bridge));
  EXPECT_FALSE(lost.load());
}

TEST_F(Watch, TheSameBreakDuringASessionLosesTheBridge) {
  session = true;
  auto thread = start();
  game->drop_connection();
  thread.join();
  EXPECT_TRUE(lost.load());
  // The one hello is SetUp's: during a session the watchdog does not try to reconnect.
  EXPECT_EQ(game->hellos(), 1);
}

}  // namespace
}  // namespace zep
