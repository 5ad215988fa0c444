#pragma once
// The launcher's own refusals. Each carries a fixed user text and a page key; an error value made
// from one is recognised by its code, never by its text.

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::context {

enum class LauncherErrorCode : std::uint8_t {
  Busy = 0,
  VerifyFirst = 1,
  LoginRequired = 2,
  GameAccountRequired = 3,
  GameFolderUnavailable = 4,
  SessionExpired = 5,
  // The launcher's own Wine runtime failed its check: the client is fine, a reinstall repairs it.
  RuntimeDamaged = 6,
};

std::string_view launcher_error_text(LauncherErrorCode code);  // "Дождитесь завершения операции", ...
std::string_view launcher_error_page_key(LauncherErrorCode code);  // "error.busy", ...

// The error value of a refusal: its message is the code's text, its `code` the page key.
Error launcher_error(LauncherErrorCode code);
inline std::unexpected<Error> refuse(LauncherErrorCode code) { return std::unexpected(launcher_error(code)); }

// The refusal an error carries, if it is one of the launcher's own.
std::optional<LauncherErrorCode> launcher_error_code(const Error& error);

}  // namespace tarnell::context
