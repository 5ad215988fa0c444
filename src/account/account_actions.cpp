/*
 * Runs the sign-in configuration, profile and sign-out actions, each as one call through
 * call_master_account_text. The two that return data read the body text again with the strict
 * reader, so a repeated member becomes an error instead of silently winning. Sign-out looks at
 * success or failure alone.
 */
#include "account/account_actions.hpp"

#include <optional>
#include <string>

#include "account/account_reply.hpp"
#include "support/secret.hpp"

namespace tarnell::account {

namespace {

struct ProfileAnswer {
  StrictValue account;  // null when absent
};

}  // namespace

}  // namespace tarnell::account

// The template belongs to tarnell::json, so the account namespace is closed around this
// specialization. It has to stand before fetch_profile, whose read of ProfileAnswer needs it.
template <>
struct tarnell::json::Record<tarnell::account::ProfileAnswer> {
  static constexpr std::string_view name = "ProfileAnswer";
  static constexpr auto members = std::tuple{json::member("account", &tarnell::account::ProfileAnswer::account)};
};

namespace tarnell::account {

Task<Result<json::Value>> fetch_auth_config(const AccountClient& client, const CancellationToken& cancel) {
  // An empty optional means GET; sign_out passes a present but empty form, which means POST.
  const std::optional<core::Form> no_form;
  auto body = co_await call_master_account_text(client, cancel, "config", std::nullopt, no_form);
  if (!body) co_return fail(std::move(body).error());
  // Read again as a whole with the strict reader: only the page reads the members.
  auto answer = read_account_answer<StrictValue>(*body);
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(answer->value);
}

Task<Result<json::Value>> fetch_profile(const AccountClient& client, const CancellationToken& cancel,
                                        std::string_view session_view) {
  // The caller's text may be gone once the task suspends, so the bearer views this copy. The wiper
  // is declared after the string and is therefore destroyed first, while the characters still
  // exist.
  std::string session(session_view);
  ScopedWipe wipe_session{session};
  const std::optional<core::Form> no_form;
  const std::optional<std::string_view> bearer = session;
  auto body = co_await call_master_account_text(client, cancel, "profile", bearer, no_form);
  if (!body) co_return fail(std::move(body).error());
  // An accepted answer such as [] or "x" means no profile rather than an error; without this check
  // the record reader would get it.
  if (!answer_is_object(*body)) co_return json::Value(nullptr);
  auto answer = read_account_answer<ProfileAnswer>(*body);
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(answer->account.value);
}

Task<Status> sign_out(const AccountClient& client, const CancellationToken& cancel, std::string_view session_view) {
  std::string session(session_view);
  ScopedWipe wipe_session{session};
  const std::optional<core::Form> empty_form = core::Form{};
  const std::optional<std::string_view> bearer = session;
  auto answer = co_await call_master_account_text(client, cancel, "logout", bearer, empty_form);
  if (!answer) co_return fail(std::move(answer).error());
  co_return Status{};
}

}  // namespace tarnell::account
