// Console input: the hidden prompt on a real pseudo-terminal, and the shared line reader of
// standard input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "startup/cli_console.hpp"

namespace tarnell::startup {
namespace {

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

// A pseudo-terminal pair; the test types on the master side, the prompt reads the slave side.
class HiddenPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    slave_name_ = name;
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  // Reads what the terminal shows until `want` has appeared (or a few seconds passed).
  std::string read_screen_until(std::string_view want) {
    std::string seen;
    for (int i = 0; i < 200 && seen.find(want) == std::string::npos; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 25) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
  }

  struct Outcome {
    Result<std::string> result;
    std::string screen;
    bool echo_was_off = false;
  };

  // Opens the prompt, waits for it to show, types `keys`, and collects the result.
  Outcome type(const std::string& keys) {
    Outcome out{fail("not run"), {}, false};
    auto terminal = platform::TerminalSession::open(slave_name_.c_str());
    if (!terminal) {
      out.result = fail(terminal.error());
      return out;
    }
    std::thread reader([&] { out.result = read_hidden_line(*terminal, "Пароль: "); });
    out.screen = read_screen_until("Пароль: ");
    termios during{};
    ::tcgetattr(slave_, &during);
    out.echo_was_off = (during.c_lflag & (ECHO | ICANON | ISIG)) == 0;
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    reader.join();
    out.screen += drain_screen();
    return out;
  }

  // What the terminal shows now; the prompt's writes are complete once it has returned.
  std::string drain_screen() {
    std::string seen;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return seen;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return seen;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }

  void expect_terminal_restored() {
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc), 0);
  }

  int master_ = -1, slave_ = -1;
  std::string slave_name_;
  termios before_{};
};

TEST_F(HiddenPrompt, EditingKeysAndNothingEchoed) {
  // clang-format off
  struct Case {
    std::string keys;
    std::string expected;
  } cases[] = {
      {"ab\x7f" "c\r", "ac"},
      {"ab\b" "c\n", "ac"},
      {"one two\x17\r", "one "},
      {"one two  \x17\r", "one "},
      {"word\x17\r", ""},
      {"anything\x15x\r", "x"},
      {"пароль\x7f\r", "парол"},          // backspace removes a whole two-byte character
      {"ж€\x7f\x7f" "a\r", "a"},
      {"a😀\x7f" "b\r", "ab"},              // and a four-byte one
      {"a\x1b[Db\x1bOAc\x1b[1;5Cd\r", "abcd"},  // arrow keys and friends are skipped
      {"a\x1bxb\r", "ab"},                  // escape drops the character after it
      {"a\x04" "b\r", "ab"},               // Ctrl+D after characters does nothing
      {"\x01\x1fx\xc2\x85y\r", "xy"},       // controls and C1 characters are ignored
      {"p@ss w0rd!\r", "p@ss w0rd!"},
      {"\r", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto out = type(c.keys);
    ASSERT_TRUE(out.result) << c.keys << ": " << out.result.error().message;
    EXPECT_EQ(*out.result, c.expected) << c.keys;
    EXPECT_TRUE(out.echo_was_off) << c.keys;
    // Only the prompt and the final line feed reach the screen.
    EXPECT_EQ(out.screen, "Пароль: \r\n") << c.keys;
    expect_terminal_restored();
  }
}

TEST_F(HiddenPrompt, CtrlDOnAnEmptyLineIsEndOfInput) {
  for (std::string keys : {"\x04", "ab\x15\x04"}) {
    auto out = type(keys);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "unexpected end of file");
    expect_terminal_restored();
  }
}

TEST_F(HiddenPrompt, CtrlCRestoresTheTerminalAndRaisesTheInterrupt) {
  struct sigaction action {
  }, old{};
  action.sa_handler = count_interrupt;
  ASSERT_EQ(::sigaction(SIGINT, &action, &old), 0);
  g_interrupts = 0;
  auto out = type("secret\x03");
  ::sigaction(SIGINT, &old, nullptr);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "interrupted");
  EXPECT_EQ(g_interrupts.load(), 1);
  EXPECT_EQ(out.screen, "Пароль: \r\n");
  expect_terminal_restored();
}

TEST_F(HiddenPrompt, InvalidUtf8AndHangUpEndTheReadWithTheTerminalRestored) {
  auto bad = type("a\xff\r");
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().message, "invalid utf-8 sequence of 1 bytes from index 0");
  auto cut = type("\xd0\x01");
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().message, "invalid utf-8 sequence of 1 bytes from index 0");
  expect_terminal_restored();

  // The terminal goes away in the middle of the read.
  auto terminal = platform::TerminalSession::open(slave_name_.c_str());
  ASSERT_TRUE(terminal);
  Result<std::string> result = fail("not run");
  std::thread reader([&] { result = read_hidden_line(*terminal, "Пароль: "); });
  read_screen_until("Пароль: ");
  ASSERT_EQ(::write(master_, "abc", 3), 3);
  ::close(master_);
  master_ = -1;
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "unexpected end of file");
}

// A byte source that hands out the input in pieces of `chunk` bytes and remembers where the
// reader's buffer is, so the test can look at what stays in it.
struct ChunkSource {
  std::string input;
  std::size_t chunk;
  std::size_t pos = 0;
  std::span<char> last_buffer;
  Result<std::size_t> operator()(std::span<char> buffer) {
    last_buffer = buffer;
    std::size_t n = std::min({chunk, buffer.size(), input.size() - pos});
    std::memcpy(buffer.data(), input.data() + pos, n);
    pos += n;
    return n;
  }
};

std::vector<std::string> read_all(const std::string& input, std::size_t chunk, int reads) {
  auto source = std::make_shared<ChunkSource>(ChunkSource{input, chunk});
  LineReader reader([source](std::span<char> b) { return (*source)(b); });
  std::vector<std::string> out;
  for (int i = 0; i < reads; ++i) {
    auto line = reader.read_line();
    out.push_back(line ? "=" + *line : "!" + line.error().message);
  }
  return out;
}

TEST(StdinLines, LinesAndTheirErrors) {
  // clang-format off
  struct Case {
    std::string input;
    int reads;
    std::vector<std::string> expected;
  } cases[] = {
      {"alpha\r\n", 1, {"=alpha"}},
      {"alpha\r\r\n", 1, {"=alpha"}},
      {"alpha\n\r\n", 2, {"=alpha", "="}},  // the line ends at its first line feed
      {"a\nb\n", 3, {"=a", "=b", "!Не хватает данных stdin"}},
      {"abc", 1, {"!Не хватает данных stdin"}},
      {"", 1, {"!Не хватает данных stdin"}},
      {"\n", 1, {"="}},
      {std::string(4095, 'x') + "\n", 1, {"=" + std::string(4095, 'x')}},
      {std::string(4096, 'x') + "\n", 1, {"!Слишком длинная строка stdin"}},
      {std::string(5000, 'x'), 1, {"!Слишком длинная строка stdin"}},
      // The rest of a line refused as too long is dropped, not read as a line of its own: from
      // inside the buffer, across refills, when the refusal took the line feed itself, and when
      // the input ends before the line feed.
      {std::string(5000, 'x') + "\nnext\n", 2, {"!Слишком длинная строка stdin", "=next"}},
      {std::string(20000, 'x') + "\r\nnext\n", 2, {"!Слишком длинная строка stdin", "=next"}},
      {std::string(4096, 'x') + "\nnext\n", 2, {"!Слишком длинная строка stdin", "=next"}},
      {std::string(4097, 'x') + "\nnext\n", 2, {"!Слишком длинная строка stdin", "=next"}},
      {std::string(5000, 'x') + "\n" + std::string(5000, 'y') + "\nlast\n", 3,
       {"!Слишком длинная строка stdin", "!Слишком длинная строка stdin", "=last"}},
      {std::string(5000, 'x'), 2, {"!Слишком длинная строка stdin", "!Не хватает данных stdin"}},
      {"\xd0\n", 1, {"!incomplete utf-8 byte sequence from index 0"}},
      {"ok\xff" "ok\n", 1, {"!invalid utf-8 sequence of 1 bytes from index 2"}},
      {"сессия\n", 1, {"=сессия"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
      std::string shown = c.input.substr(0, 20);
      EXPECT_EQ(read_all(c.input, chunk, c.reads), c.expected) << shown << " chunk " << chunk;
    }
  }
}

TEST(StdinLines, ConsumedBytesAreWipedFromTheReadersBuffer) {
  auto source = std::make_shared<ChunkSource>(ChunkSource{"secret-one\nsecret-two\n", 1000});
  LineReader reader([source](std::span<char> b) { return (*source)(b); });
  auto first = reader.read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "secret-one");
  std::string_view left(source->last_buffer.data(), 22);
  EXPECT_EQ(left.substr(0, 11), std::string(11, '\0'));
  EXPECT_EQ(left.substr(11), "secret-two\n");
  auto second = reader.read_line();
  ASSERT_TRUE(second);
  EXPECT_EQ(left, std::string(22, '\0'));

  // The dropped rest of an over-long line is wiped too.
  auto long_source = std::make_shared<ChunkSource>(ChunkSource{std::string(5000, 's') + "\nnext\n", 100000});
  LineReader long_reader([long_source](std::span<char> b) { return (*long_source)(b); });
  EXPECT_FALSE(long_reader.read_line());
  EXPECT_EQ(long_reader.read_line().value_or("?"), "next");
  EXPECT_EQ(std::string_view(long_source->last_buffer.data(), 5006), std::string(5006, '\0'));
}

TEST(StdinLines, ProcessStandardInputIsSharedBetweenCalls) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string input = "first\nsecond\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  auto pair = read_game_password_pair();
  auto third = console_io(kSessionPrompt);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->first, "first");
  EXPECT_EQ(pair->second, "second");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "Не хватает данных stdin");
}

}  // namespace
}  // namespace tarnell::startup
