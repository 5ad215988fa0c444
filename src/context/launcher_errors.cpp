/*
 * Turns each launcher refusal into an error value and back, using one constant table of texts and
 * page keys. Building an error joins a fixed prefix and the row's name into the error's code;
 * recognition checks that prefix and looks up the rest by name. The user text plays no part in
 * recognition, so it can be reworded freely, while a changed name changes the code.
 */
#include "context/launcher_errors.hpp"

#include <array>
#include <string>

namespace tarnell::context {
namespace {

struct CodeInfo {
  LauncherErrorCode code;
  std::string_view name;
  std::string_view text;
  std::string_view page_key;
};

// The rows stand in the order of the enum values, because info() uses the value as an index
// without a check: RuntimeDamaged = 6 reads the seventh row.
constexpr std::array<CodeInfo, 7> kCodes = {{
    {LauncherErrorCode::Busy, "Busy", "Дождитесь завершения операции", "error.busy"},
    {LauncherErrorCode::VerifyFirst, "VerifyFirst", "Проверьте клиент перед игрой", "error.verifyFirst"},
    {LauncherErrorCode::LoginRequired, "LoginRequired", "Войдите в личный кабинет через лаунчер",
     "error.launchLoginRequired"},
    {LauncherErrorCode::GameAccountRequired, "GameAccountRequired", "Выберите привязанный игровой аккаунт",
     "error.gameAccountRequired"},
    {LauncherErrorCode::GameFolderUnavailable, "GameFolderUnavailable",
     "Папка клиента недоступна. Выберите существующую папку в настройках.", "error.gameFolderUnavailable"},
    {LauncherErrorCode::SessionExpired, "SessionExpired", "Сеанс лаунчера завершён. Войдите снова.",
     "notice.sessionExpired"},
    {LauncherErrorCode::RuntimeDamaged, "RuntimeDamaged", "Среда Wine лаунчера повреждена. Переустановите лаунчер.",
     "error.runtimeDamaged"},
}};

// Page keys are kept in the error's code under this prefix so that no service code or other
// error can be mistaken for a refusal.
constexpr std::string_view kCodePrefix = "launcher:";

const CodeInfo& info(LauncherErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view launcher_error_text(LauncherErrorCode code) { return info(code).text; }
std::string_view launcher_error_page_key(LauncherErrorCode code) { return info(code).page_key; }

Error launcher_error(LauncherErrorCode code) {
  return Error(std::string(info(code).text), std::string(kCodePrefix) + std::string(info(code).name));
}

std::optional<LauncherErrorCode> launcher_error_code(const Error& error) {
  if (!error.code || !error.code->starts_with(kCodePrefix)) return std::nullopt;
  // "launcher:Busy" leaves "Busy". The view points into the error's own string and is used only
  // within this call.
  std::string_view name = std::string_view(*error.code).substr(kCodePrefix.size());
  for (const auto& c : kCodes)
    if (c.name == name) return c.code;
  // A prefixed code whose name is in no row counts as no refusal.
  return std::nullopt;
}

}  // namespace tarnell::context
