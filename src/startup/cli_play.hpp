#pragma once
// The game start of `play` once the client has passed its check (the master-account sign-in,
// the game account, the launch listener, the game's exit code) and `create-account`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "account/game_accounts.hpp"
#include "core/model_settings.hpp"
#include "release/release_localization.hpp"
#include "context/launcher_context.hpp"
#include "startup/cli.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kNoUsableGameAccount = "Игровой аккаунт недоступен. Укажите --account";
inline constexpr std::string_view kBadCreateAccountOptions = "Неверные параметры создания аккаунта";

// What an operation lends the steps below; every member outlives the awaited call.
struct CliRun {
  const CommandLine* command_line = nullptr;
  const context::Host* host = nullptr;
  const core::Settings* settings = nullptr;  // the operation's copy
  CancellationToken token;
};

// The client as its check left it: what the game start verifies and hands to the game.
struct CheckedClient {
  std::filesystem::path game_folder;
  std::filesystem::path executable;  // the game executable beneath the game folder
  std::string loader_digest;         // the executable's digest in the signed document
  std::string signed_document;       // the bundle manifest file, or the release manifest text
  bool bundle = false;
  std::optional<std::string> integrity_digest;     // what the game's own check must find
  std::optional<release::Localization> languages;  // the game-language data, if known
};

// The master-account session of an operation: from standard input with --session-stdin, else
// through the browser, its code printed on standard output.
Task<Result<std::string>> sign_in_for_operation(const CliRun& run, const core::AccountApi& site);

// The game account to start: the requested login when given, else the one the service names as
// last used, else the only one listed; it must be listed ("Игровой аккаунт недоступен. Укажите
// --account").
Result<std::string> choose_game_account(const account::GameAccounts& listed, std::string_view requested);

// Starts the game from the checked client and waits for it; the result is the game's exit
// code. `session` is the closed channel's session when the operation signed in already.
Task<Result<int>> play_checked_client(const CliRun& run, CheckedClient client, std::optional<std::string> session);

// Creates a game account on `routingServer` for the master account; writes {"created":true,
// "login":...}. The passwords are asked only after the sign-in.
Task<Result<int>> create_account_operation(const CliRun& run);

}  // namespace tarnell::startup
