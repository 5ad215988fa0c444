#pragma once
// The master-account actions of the session controller that read little of their answers: the
// site's sign-in configuration for the page, the signed-in account's profile and the sign-out.

#include <string_view>

#include "account/account.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::account {

// "config" (GET, no session): the whole answer, which the page receives as `authConfig`.
Task<Result<json::Value>> fetch_auth_config(const AccountClient& client, const CancellationToken& cancel);

// "profile" (GET with the session): the member `account` of the answer, null when the answer is
// not an object or has none. An ApiError of status 401 means the session has ended.
Task<Result<json::Value>> fetch_profile(const AccountClient& client, const CancellationToken& cancel,
                                        std::string_view session);

// "logout" (POST with the session and an empty form). The site's answer, whatever it is, does
// not change what the caller does next (it forgets the session either way); it is returned only
// so that the caller can log it.
Task<Status> sign_out(const AccountClient& client, const CancellationToken& cancel, std::string_view session);

}  // namespace tarnell::account
