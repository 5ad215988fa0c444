#pragma once
// The game accounts of a master account on one game server: listing them (with the logins
// delegated to it and the last one played), the last played character with its portrait, and
// creating a game account. Inputs are checked before anything is sent; answers strictly after.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "account/account_character.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::uint16_t kServerLimit = 10'000;  // game server numbers are below it
inline constexpr std::size_t kMaxGameAccounts = 1'000;
inline constexpr std::uint64_t kPortraitCap = 131'072;
inline constexpr std::chrono::seconds kPortraitTimeLimit{2};

inline constexpr std::string_view kBadServer = "Неверный сервер";
inline constexpr std::string_view kBadGameAccount = "Неверный игровой аккаунт";
inline constexpr std::string_view kBadGameAccountList = "Неверный список игровых аккаунтов";
inline constexpr std::string_view kBadCharacterAnswer = "Неверный ответ о персонаже";
inline constexpr std::string_view kBadCreationAnswer = "Неверный ответ создания аккаунта";
// Bad input of a creation: the service code's text, which the page shows as its own key.
inline constexpr std::string_view kInvalidGameAccount = "invalidGameAccount";

struct GameAccounts {
  std::vector<std::string> accounts;             // the answer's order, no duplicates
  std::map<std::string, std::string> delegated;  // login of `accounts` -> the delegation's text
  std::optional<std::string> last_account;       // one of `accounts`
  bool last_account_given = false;               // the answer had a `last_account` member at all
};

// 4 to 16 characters of a-z and 0-9.
bool is_game_login(std::string_view login);
// 6 to 16 characters from '!' to '~'.
bool is_game_password(std::string_view password);

// "gameaccounts" with {server, last_account when given}. Errors: "Неверный сервер" (10000 or
// more), "Неверный игровой аккаунт" (a bad `last_login`), the call's errors, the JSON reader's
// (`accounts` not a list of strings), "Неверный список игровых аккаунтов" (more than 1000, a
// bad login, a login twice).
Task<Result<GameAccounts>> fetch_game_accounts(const AccountClient& client, const CancellationToken& cancel,
                                               std::string_view session, std::uint16_t server,
                                               std::optional<std::string_view> last_login);

// "lastcharacter" with {server, login}: none when the answer names no character. The character
// must be the asked login's, with a name and class names (en, ru, uk) of 1 to 512 bytes and a
// level from 1 to 127 ("Неверный ответ о персонаже"). Its portrait, a PNG picture on the site,
// is fetched (131072 bytes and 2 seconds at most) and handed on as a data: address; a portrait
// that fails any check is dropped, the character kept.
Task<Result<std::optional<LastCharacter>>> fetch_last_character(const AccountClient& client,
                                                                const CancellationToken& cancel,
                                                                std::string_view session, std::uint16_t server,
                                                                std::string_view login);

// "createaccount" with {server, login, password, password_confirmation, operation}: the created
// login. Any bad input fails with "invalidGameAccount" before anything is sent; every form value
// is wiped after the call; an answer without the same login is "Неверный ответ создания аккаунта".
Task<Result<std::string>> create_game_account(const AccountClient& client, const CancellationToken& cancel,
                                              std::string_view session, std::uint16_t server, std::string_view login,
                                              std::string_view password, std::string_view confirmation,
                                              std::string_view operation);

// The site path of a portrait as the answer gives it, checked: "/" then 4 to 256 characters of
// A-Z, a-z, 0-9, "-", ".", "_", "/", ending in ".png", without an empty, "." or ".." segment.
bool is_portrait_path(std::string_view path);

// True when the bytes start with the PNG signature (and so are at least 8 long).
bool is_png(std::string_view bytes);

}  // namespace tarnell::account
