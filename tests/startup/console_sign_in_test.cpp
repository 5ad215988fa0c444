// The command line's sign-in with --session-stdin as the operations wire it (console_io): typed at
// a hidden prompt on a real pseudo-terminal, and piped as a line of standard input.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "account/console_sign_in.hpp"
#include "startup/cli_console.hpp"

namespace tarnell::startup {
namespace {

const std::string kSession = std::string(32, '3') + std::string(32, 'b');

account::ConsoleSignIn session_from_console() {
  account::ConsoleSignIn options;
  options.session_from_stdin = true;
  options.read_console = [](std::string_view prompt) { return console_io(prompt); };
  options.open_browser = [](std::string_view) -> Status { return fail("no browser here"); };
  return options;
}

// The sign-in's outcome as one line: "session <token>" or "error <text>".
std::string run_sign_in() {
  Runtime rt(1, 1);
  account::AccountClient unused;
  auto result = rt.block_on(account::browser_sign_in_cli(session_from_console(), unused, {}));
  return result ? "session " + result->session : "error " + result.error().message;
}

// Runs the sign-in in a child whose controlling terminal is a new pseudo-terminal, types `keys`
// once the prompt shows, and returns all the terminal showed.
std::string sign_in_on_terminal(const std::string& keys) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    const std::string outcome = "\n[" + run_sign_in() + "]\n";
    (void)!::write(1, outcome.data(), outcome.size());
    ::_exit(0);
  }
  EXPECT_GT(child, 0);
  if (child < 0) return {};
  std::string screen;
  bool typed = false;
  for (int i = 0; i < 400; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 25) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the child has ended and the terminal hung up
    screen.append(buf, static_cast<std::size_t>(n));
    if (!typed && screen.find(account::kSessionPrompt) != std::string::npos) {
      EXPECT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      typed = true;
    }
    if (screen.find("]") != std::string::npos && screen.find("[") != std::string::npos &&
        screen.rfind(']') > screen.find('['))
      break;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  EXPECT_TRUE(typed) << screen;
  return screen;
}

TEST(ConsoleSessionSignIn, TypedAtAHiddenPromptOnATerminal) {
  const struct {
    std::string keys;
    std::string outcome;
  } rows[] = {
      {kSession + "\r", "[session " + kSession + "]"},
      // Backspace edits what was typed, unseen.
      {kSession + "x\x7f\r", "[session " + kSession + "]"},
      {std::string(64, 'B') + "\r", "[error Неверная сессия МА]"},
  };
  for (const auto& row : rows) {
    const std::string screen = sign_in_on_terminal(row.keys);
    EXPECT_TRUE(screen.starts_with(std::string(account::kSessionPrompt))) << screen;
    EXPECT_NE(screen.find(row.outcome), std::string::npos) << screen;
    // Nothing typed was shown: the token appears only in the child's own report.
    const auto first = screen.find(kSession);
    if (first != std::string::npos) {
      EXPECT_EQ(first, screen.find("[session ") + 9) << screen;
    }
    EXPECT_EQ(screen.find("BBBB"), std::string::npos) << screen;
  }
}

// Standard input replaced by a pipe holding `input` for the life of the guard.
struct PipedStandardInput {
  explicit PipedStandardInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~PipedStandardInput() {
    ::dup2(saved, 0);
    ::close(saved);
  }
  int saved = -1;
};

TEST(ConsoleSessionSignIn, PipedAsLinesOfStandardInput) {
  // The session takes exactly its own line: the next line is left for the operation's next read
  // (a game password, say).
  {
    PipedStandardInput in(kSession + "\n" + "game-password\n");
    EXPECT_EQ(run_sign_in(), "session " + kSession);
    EXPECT_EQ(console_io(kPasswordPrompt).value_or("?"), "game-password");
  }
  {
    PipedStandardInput in(kSession + "\r\n");
    EXPECT_EQ(run_sign_in(), "session " + kSession);
  }
  const struct {
    std::string input;
    std::string outcome;
  } refused[] = {
      {std::string(32, '3') + std::string(32, 'B') + "\n", "error Неверная сессия МА"},
      {kSession.substr(1) + "\n", "error Неверная сессия МА"},
      {kSession, "error Не хватает данных stdin"},  // no line feed: the input ended first
      {"", "error Не хватает данных stdin"},
  };
  for (const auto& row : refused) {
    PipedStandardInput in(row.input);
    EXPECT_EQ(run_sign_in(), row.outcome) << row.input.size();
  }
}

}  // namespace
}  // namespace tarnell::startup
