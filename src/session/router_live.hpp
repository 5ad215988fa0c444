#pragma once
// The router's live table: the handler that runs a page command of the live launcher by its name,
// and its refusal of a name it does not serve.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// The live handler's refusal of a name outside its table (`previewReset`, which only the
// demonstration serves): "Функция «<name>» ещё переносится в Native; демонстрационный ответ
// отключён".
Error live_command_refusal(std::string_view name);

// The live handler: runs the command of the router's live table named by the message's
// "command" (the message whole), and refuses any other name with live_command_refusal. The tray
// and the automatic update run their commands through it as well.
Task<Status> run_live_command(const platform::App& app, const Host& host, nlohmann::json message);

}  // namespace tarnell::session
