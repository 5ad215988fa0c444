#pragma once
// Master-account sign-in in the system's browser: a one-shot listener on 127.0.0.1 receives the
// browser back from the account site with a return code, which is redeemed together with the
// proof key for a session token; the browser then gets a small self-contained result page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::chrono::seconds kSignInTimeLimit{300};
inline constexpr std::size_t kReturnHeadCap = 8192;
inline constexpr std::chrono::seconds kReturnHeadTimeLimit{2};
inline constexpr std::chrono::seconds kBrowserAnswerTimeLimit{1};

inline constexpr std::string_view kSignInCancelled = "Вход отменён";
inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A session obtained by a sign-in: 64 lowercase hex, and the account the site named (null when
// it named none). The token is wiped when the result ends.
struct SignInResult {
  std::string session;
  nlohmann::json account;

  SignInResult() = default;
  SignInResult(std::string s, nlohmann::json a) : session(std::move(s)), account(std::move(a)) {}
  SignInResult(SignInResult&& other) noexcept;
  SignInResult& operator=(SignInResult&& other) noexcept;
  SignInResult(const SignInResult&) = delete;
  SignInResult& operator=(const SignInResult&) = delete;
  ~SignInResult();
};

// What the flow takes from its caller: the sign-in code shown to the player (called once, after
// `begin` succeeded and before the browser opens), the browser opener (blocking; it runs on the
// blocking pool), and the colour theme of the result page.
struct SignInHooks {
  std::function<void(std::string_view code)> show_code;
  std::function<Status(std::string_view url)> open_browser;
  std::string theme = "auto";
};

// The whole flow, within 300 seconds ("deadline has elapsed" after them): listener on
// 127.0.0.1:0, verifier and challenge, `begin` (its `return_port` must be the listener's port,
// "Личный кабинет не поддерживает этот способ входа"; `id` a string of 64 lowercase hex, "Нет
// идентификатора входа" / "Некорректный идентификатор входа"; `code` a string or empty), the
// code shown, the browser opened at launcher/authorize/<id>, the return awaited ("Вход отменён"
// when `cancel` fires first), `poll` ("Вход не подтверждён", "Нет сессии", "Неверная сессия"),
// and the result page written to the browser's connection (1 second, failures ignored).
// `language` chooses the page's language.
Task<Result<SignInResult>> browser_sign_in(const AccountClient& client, CancellationToken cancel, std::string language,
                                           SignInHooks hooks);

// The value of a `Host` header line (name without regard to ASCII case), white space trimmed.
std::optional<std::string> host_header_value(std::string_view line);

// Checks one request head as the return listener sees it: a valid UTF-8 head, "GET
// /launcher/return/<id>/<64 hex> HTTP/1.1", and exactly one Host header, "127.0.0.1:<port>".
// Returns the return code (the 64 hex), none for anything else.
std::optional<std::string> read_return_request(std::string_view head, std::string_view sign_in_id, std::uint16_t port);

// The complete HTTP answer to the browser: 200 with the success page or 503 with the failure
// page, in `language` (ru, uk, es, pt, zh, ko; anything else is English) and in the launcher's
// theme ("light" or "dark"; anything else follows the browser's own preference).
std::string sign_in_result_page(std::string_view language, std::string_view theme, bool success);

// The inline script of the result page (it takes the return code out of the address bar) and
// the Content-Security-Policy that admits exactly it.
std::string_view sign_in_page_script();
std::string sign_in_page_policy();

}  // namespace tarnell::account
