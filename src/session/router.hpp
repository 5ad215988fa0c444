#pragma once
// The page command router: picks every admitted page command by its name, runs the commands of
// the window, the page, links, folders, settings, the language and the channel itself, and hands
// the long operations, account, stream and report commands to the handler of the current mode
// (the live handler, or the demonstration twin under --demo).

#include <optional>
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

// "Неизвестная команда «<name>»", the name as received.
Error unknown_command_error(std::string_view name);

// The command's name: the member `command` when the message is an object and it is a string,
// else the empty text.
std::string page_command_name(const nlohmann::json& message);

// Whether the router hands the command to the handler of the current mode.
bool is_forwarded_command(std::string_view name);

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

// The router. Nothing at all happens once the quit sequence has begun.
Task<Status> run_page_command(Host host, platform::App app, PageDesk desk, nlohmann::json message);

}  // namespace tarnell::session
