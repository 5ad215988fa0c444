#pragma once
// The router's own commands: the window, the page, links, folders, settings, the interface
// language, the client channel and the launcher's own update, one function each, with the link
// rules they share. The router's table (router.cpp) names them.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model_config.hpp"
#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kUnknownLinkText = "Неизвестная ссылка";
inline constexpr std::string_view kInvalidLinkText = "Недопустимая ссылка";
inline constexpr std::string_view kNoMasterAccountLinkText = "Мастер-аккаунт не подключён";
inline constexpr std::string_view kProfileNotConfiguredText = "Профиль не настроен";
inline constexpr std::string_view kNoTestClientAccessText = "Нет доступа к тестовому клиенту";
inline constexpr std::string_view kFolderPickerTitle = "Tarnell — папка клиента";
inline constexpr std::string_view kModeFile = "mode.txt";

// The address of an `open` target before the theme: "Неизвестная ссылка" for an unknown name
// (and "stream" without `streamUrl`), "Мастер-аккаунт не подключён" for an account link without
// a master account. The address itself is not checked here.
struct LinkTarget {
  std::string address;
  bool theme = false;  // the theme query may be added
};
Result<LinkTarget> resolve_link(const core::Config& config, std::string_view target);

// Adds the query pair theme=<value> (after any query, before a fragment) when the theme is
// "light" or "dark" and the address parses as an https URL; otherwise the address unchanged.
std::string with_theme_query(std::string_view address, std::string_view theme);

// Opens an address only when it begins with "https://" (and is at least 8 bytes long), else
// "Недопустимая ссылка". Every address the page commands open goes through here.
Status open_https_link(const PageDesk& desk, std::string_view address);

// The address that a launcher which is not an installed copy opens for a newer launcher: the
// site followed by "#start". Opened through open_https_link like every other.
std::string site_start_link(const core::Config& config);

namespace router {

// `Busy` when an operation or a game runs (checked under the state lock).
Status refuse_while_busy(const Host& host);

Status mode(const Host& host, const PageDesk& desk, const nlohmann::json& message);
Status open(const Host& host, const PageDesk& desk, const nlohmann::json& message);
Status window(const PageDesk& desk, const nlohmann::json& message);
Task<Status> pick_client_folder(const Host& host, const PageDesk& desk, bool setup_browse);
Status open_game_folder(const Host& host, const PageDesk& desk);
Status setup_later(const Host& host, const PageDesk& desk);
Task<Status> setting(const Host& host, const platform::App& app, const PageDesk& desk, const nlohmann::json& message);
Status language(const Host& host, const PageDesk& desk, const nlohmann::json& message);
// `launcherUpdate` and `maintenanceIdle` (nothing in demonstration mode or without a channel).
Task<Status> launcher_update(const Host& host, const platform::App& app, const nlohmann::json& message);

}  // namespace router
}  // namespace tarnell::session
