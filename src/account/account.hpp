#pragma once
// Calls of the master-account site ("launcher/<action>") and the mapping of its refusals.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/net.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

// The checked site address and the shared HTTP client, lent to every call.
using AccountClient = core::AccountApi;

inline constexpr std::uint64_t kAnswerCap = 65536;

// Turns the status and body of a reply into the answer or an ApiError error value: a body that
// is not JSON, a status outside 200..299, or an object with a member "error" is a refusal.
Result<nlohmann::json> read_master_account_reply(std::uint16_t status, std::string_view body);

// One master-account action: POST with the form when one is given (even empty), GET otherwise;
// the session, when given, as the bearer. Errors: "Недопустимое действие МА", "Некорректная
// сессия", the address and transport errors, "Ответ слишком большой", "Операция отменена",
// or an ApiError (see core::ApiError::from_error).
Task<Result<nlohmann::json>> call_master_account(const AccountClient& client, const CancellationToken& cancel,
                                                 std::string_view action, std::optional<std::string_view> session,
                                                 const std::optional<core::Form>& form,
                                                 core::RequestOptions options = {});

// The same call, giving the accepted answer's body text instead of its tree, so that the
// action's own record reader reads it strictly (a member named twice, a wrong type or bytes
// after the value are refused there).
Task<Result<std::string>> call_master_account_text(const AccountClient& client, const CancellationToken& cancel,
                                                   std::string_view action, std::optional<std::string_view> session,
                                                   const std::optional<core::Form>& form,
                                                   core::RequestOptions options = {});

}  // namespace tarnell::account
