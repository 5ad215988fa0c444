#pragma once
// The sign-in of a command-line operation: a session token piped or typed at the prompt
// "Сессия МА: " (--session-stdin), or a browser sign-in whose code is printed on the console.
// Nothing is stored: the session lives only as long as the operation.

#include <functional>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "account/authorization.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::string_view kSessionPrompt = "Сессия МА: ";
inline constexpr std::string_view kBadConsoleSession = "Неверная сессия МА";
inline constexpr std::string_view kConfirmInBrowser = "Подтвердите вход в браузере. Код: ";

// What the command line lends the sign-in. `read_console` asks with a prompt and returns the
// line (hidden on a terminal, a line of standard input otherwise); it blocks and runs on the
// blocking pool. `open_browser` opens an address in the desktop's browser (blocking too).
// `write_output` writes to standard output.
struct ConsoleSignIn {
  bool session_from_stdin = false;  // --session-stdin true
  std::string language;             // the interface language, for the browser's result page
  std::function<Result<std::string>(std::string_view prompt)> read_console;
  std::function<Status(std::string_view url)> open_browser;
  std::function<void(std::string_view text)> write_output;
};

// With --session-stdin: the line read must be exactly 64 lowercase hex ("Неверная сессия МА");
// the reader's errors pass unchanged; the site is not asked. Otherwise the browser sign-in, with
// "Подтвердите вход в браузере. Код: <code>" and a line feed printed before the browser opens;
// `cancel` (Ctrl+C) ends it with "Вход отменён".
Task<Result<SignInResult>> browser_sign_in_cli(const ConsoleSignIn& options, const AccountClient& client,
                                               CancellationToken cancel);

}  // namespace tarnell::account
