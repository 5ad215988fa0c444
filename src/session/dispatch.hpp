#pragma once
// The body of the host command "dispatch" after the shell admitted the call (window "main",
// compact text at most 8,192 bytes): the command runs through the router, and whatever error it
// ends with becomes exactly one `notice`. Also the local end of the master-account session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// Runs the command and turns its error into a notice; the call itself always succeeds.
Task<Status> dispatch_command(platform::App app, Host host, PageDesk desk, nlohmann::json message);

// The notice of a command's error, in this order: a launcher refusal gives its page key; an
// ApiError 401 ends the session and gives "notice.sessionExpired" only while the slot still holds
// `session_used`, the session the command began with (otherwise it gives no notice at all); the
// service code "clientAccessDenied" gives "client.inviteRequired";
// anything else the notice of its text, with the id of an error report when one was recorded
// (never in demonstration mode, never for "sessionExpired" and "HTTP 401").
Task<void> notify_command_error(platform::App app, Host host, PageDesk desk, Error error,
                                std::optional<std::string> session_used);

// Ends the local master-account session on an answer to a request made with the session
// `ended`: the stored session file of the configured site is deleted (a failure is ignored), the
// session slot emptied, the account data of the running state cleared (the settings file is not
// written), then `account` {} and a fresh `state` are sent. Nothing happens when the slot holds
// another session since (a newer sign-in) or none (a sign-out). Returns whether it ended it.
bool end_master_session_if_current(const Host& host, const PageDesk& desk, std::string_view ended);

}  // namespace tarnell::session
