#pragma once
// The page command router and its one table: every command that the page sends, by name, with
// its live body, its demonstration body (or the demonstration notice) and whether the router
// answers it itself or forwards it to the handler of the current mode. The tray and the periodic
// task run their commands through the same table.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// Who answers a command: the router itself (window, page, links, folders, settings, language,
// channel, `ready`, the launcher's own update), the same in both modes, or the handler of the
// current mode it forwards to (long operations, account, stream and report commands).
enum class Route { Router, Forwarded };

// One per row; the router runs a command's body by a switch over it.
enum class PageCommandId {
  Mode,
  Open,
  Play,
  Ready,
  Pause,
  Login,
  Reload,
  Window,
  Folder,
  Update,
  Verify,
  Cancel,
  Logout,
  Refresh,
  Setting,
  Language,
  SetupInfo,
  OpenFolder,
  SetupLater,
  StreamPair,
  Diagnostic,
  SetupBrowse,
  CancelLogin,
  SetupInstall,
  StreamReject,
  StreamRevoke,
  StreamEnable,
  PreviewReset,
  StreamRefresh,
  StreamApprove,
  StreamDisable,
  SendDiagnostic,
  LauncherUpdate,
  MaintenanceIdle,
  CreateGameAccount,
  RefreshGameAccounts,
};

struct PageCommand {
  std::string_view name;
  Route route;
  PageCommandId id;
};

// The table, in the order of the page command list.
std::span<const PageCommand> page_commands();

// The row of `name`, or none.
const PageCommand* find_page_command(std::string_view name);

// "Неизвестная команда «<name>»", the name as received.
Error unknown_command_error(std::string_view name);

// The live handler's answer to a forwarded command that only the demonstration serves
// (`previewReset`): "Функция «<name>» ещё переносится в Native; демонстрационный ответ отключён".
Error live_command_refusal(std::string_view name);

// The command's name: the member `command` when the message is an object and it is a string,
// else the empty text.
std::string page_command_name(const nlohmann::json& message);

// The body of the command named by the message: the router's own, or in the launcher's mode the
// live handler's or under --demo the demonstration's (its notice where it has no answer of its
// own). A name outside
// the table is refused with unknown_command_error. The tray and the periodic task run their
// commands through here.
Task<Status> run_command(platform::App app, Host host, PageDesk desk, nlohmann::json message);

// The router: nothing at all happens once the quit sequence has begun; a name of another length
// than 4 to 19 characters is unknown at once; every other goes through the table.
Task<Status> run_page_command(Host host, platform::App app, PageDesk desk, nlohmann::json message);

}  // namespace tarnell::session
