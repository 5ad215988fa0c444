#pragma once
// The page's long client operations: update, verify and the first installation, one at a time,
// with progress, pause (resumable), cancel (discards the unfinished update) and a fresh `state`
// at the end; the portable client's verification against its signed bundle.

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/live_gate.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kChooseClientFolder = "Выберите папку клиента";
inline constexpr std::string_view kPortableClientNotUpdated =
    "Переносимый клиент обновляется установкой нового подписанного комплекта";

// A client is portable when the configuration names the signed manifest of an installed bundle.
bool portable_client(const Host& host);

// "update", "verify" or "setupInstall" with the page's command object (`folder`, `autoUpdate`,
// `shortcut` read by setupInstall). Errors before the admission leave the state untouched; after
// it the operation always ends by clearing `busy` and sending `state`. A paused operation ends
// without error.
Task<Status> run_client_operation(const platform::App& app, const Host& host, nlohmann::json message);

// "pause" and "cancel": interrupt the running client operation; a cancel with nothing running
// discards a paused update.
Task<Status> run_pause_or_cancel(const platform::App& app, const Host& host, PauseOrCancel request);

}  // namespace tarnell::session
