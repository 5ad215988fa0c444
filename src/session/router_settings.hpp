#pragma once
// The router's own commands of settings, folders and the language, one function each, and the
// field readers they share with the router; shared between the router's files only.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session::router {

// The member's string value, else "" (missing or not a string).
std::string text_field(const nlohmann::json& message, std::string_view member);
// The member's value as it stands, null when missing.
nlohmann::json any_field(const nlohmann::json& message, std::string_view member);

// `Busy` when an operation or a game runs (checked under the state lock).
Status refuse_while_busy(const Host& host);

Task<Status> pick_client_folder(const Host& host, const PageDesk& desk, bool setup_browse);
Status open_game_folder(const Host& host, const PageDesk& desk);
Status setup_later(const Host& host, const PageDesk& desk);
Task<Status> setting(const Host& host, const platform::App& app, const PageDesk& desk, const nlohmann::json& message);
Status language(const Host& host, const PageDesk& desk, const nlohmann::json& message);

}  // namespace tarnell::session::router
