/*
 * Sends one named action to the account site and turns the reply into an answer or an error. Both
 * outward calls run through call_action, which checks the action and session before anything is
 * sent and hands the received reply to read_master_account_reply. They differ in what they pass
 * on: the parsed tree, or the body text with the tree wiped. Nothing is kept between calls.
 */
#include "account/account.hpp"

#include "support/hex.hpp"
#include "support/secret.hpp"
#include "support/unicode.hpp"

namespace tarnell::account {

Result<nlohmann::json> read_master_account_reply(std::uint16_t status, std::string_view body) {
  auto answer = core::parse_json_reply(body);
  // A body that does not parse is refused even with status 200; the error then carries the status
  // and no code.
  if (!answer) return fail(core::ApiError{std::nullopt, status}.to_error());
  // An "error" member outranks a good status: 200 with {"error":1} is refused, while 200 with []
  // is accepted.
  const bool refused = status < 200 || status > 299 || (answer->is_object() && answer->contains("error"));
  if (!refused) return std::move(*answer);
  core::ApiError error{std::nullopt, status};
  if (answer->is_object()) {
    auto it = answer->find("code");
    if (it != answer->end() && it->is_string()) {
      const auto& code = it->get_ref<const std::string&>();
      // An unknown code is dropped rather than passed on, so callers see either a code from the
      // known list or the status alone.
      if (core::ApiError::is_known_code(code)) error.code = code;
    }
  }
  return fail(error.to_error());
}

namespace {

struct AcceptedReply {
  nlohmann::json answer;
  std::string body;
};

Task<Result<AcceptedReply>> call_action(const AccountClient& client_ref, const CancellationToken& cancel_ref,
                                        std::string_view action, std::optional<std::string_view> session,
                                        const std::optional<core::Form>& form, core::RequestOptions options) {
  // A coroutine frame stores reference parameters as references, so client and token are copied
  // here to outlive the caller's objects. The form and the session text stay borrowed: the caller
  // keeps them alive until the task ends.
  AccountClient client = client_ref;
  CancellationToken cancel = cancel_ref;
  // These characters would change the address's structure: "config?x" would become the path
  // "config" with a query.
  if (!is_valid_utf8(action) || action.find_first_of("/?#") != std::string_view::npos)
    co_return fail("Недопустимое действие МА");
  if (session && !is_lower_hex(*session, 64)) co_return fail("Некорректная сессия");
  std::string reference = "launcher/";
  reference += action;
  auto address = client.site.resolve(reference);
  if (!address) co_return fail(std::move(address).error());
  auto reply = co_await core::send_api_request(client.api, address->href(), form, kAnswerCap, session, cancel, options);
  if (!reply) co_return fail(std::move(reply).error());
  auto answer = read_master_account_reply(reply->status, reply->body);
  if (!answer) co_return fail(std::move(answer).error());
  // The tree owns its strings, so the body can be moved out without disturbing it.
  co_return AcceptedReply{std::move(*answer), std::move(reply->body)};
}

// Zeroes every string of a tree before it is dropped (answers carry tokens and permits).
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    wipe_secret(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Iterating an object yields its values, so member names are left as they are, as are numbers.
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace

Task<Result<nlohmann::json>> call_master_account(const AccountClient& client, const CancellationToken& cancel,
                                                 std::string_view action, std::optional<std::string_view> session,
                                                 const std::optional<core::Form>& form, core::RequestOptions options) {
  auto reply = co_await call_action(client, cancel, action, session, form, options);
  if (!reply) co_return fail(std::move(reply).error());
  co_return std::move(reply->answer);
}

Task<Result<std::string>> call_master_account_text(const AccountClient& client, const CancellationToken& cancel,
                                                   std::string_view action, std::optional<std::string_view> session,
                                                   const std::optional<core::Form>& form,
                                                   core::RequestOptions options) {
  auto reply = co_await call_action(client, cancel, action, session, form, options);
  if (!reply) co_return fail(std::move(reply).error());
  // Only the text goes on, to be read again by the action's own reader.
  wipe_strings(reply->answer);
  co_return std::move(reply->body);
}

}  // namespace tarnell::account
