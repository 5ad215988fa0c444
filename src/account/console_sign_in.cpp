#include "account/console_sign_in.hpp"

#include "support/hex.hpp"
#include "support/secret.hpp"

namespace tarnell::account {

Task<Result<SignInResult>> browser_sign_in_cli(const ConsoleSignIn& options_ref, const AccountClient& client_ref,
                                               CancellationToken cancel) {
  const ConsoleSignIn options = options_ref;
  const AccountClient client = client_ref;
  if (options.session_from_stdin) {
    // The line is read on the blocking pool. Standard input cannot be interrupted there: an
    // interrupt cancels the operation once the line (or the end of the input) has arrived.
    auto read = [&options]() { return options.read_console(kSessionPrompt); };
    Result<std::string> line = co_await run_blocking(read);
    if (!line) co_return fail(std::move(line).error());
    if (cancel.is_cancelled()) {
      wipe_secret(*line);
      co_return fail(cancelled_error());
    }
    if (!is_lower_hex(*line, 64)) {
      wipe_secret(*line);
      co_return fail(std::string(kBadConsoleSession));
    }
    co_return SignInResult(std::move(*line), nullptr);
  }
  SignInHooks hooks;
  hooks.show_code = [write = options.write_output](std::string_view code) {
    std::string line(kConfirmInBrowser);
    line += code;
    line += '\n';
    if (write) write(line);
  };
  hooks.open_browser = options.open_browser;
  co_return co_await browser_sign_in(client, std::move(cancel), options.language, std::move(hooks));
}

}  // namespace tarnell::account
