#pragma once
// The operations that the command line names: `help`; `doctor`, the report of the installation
// with its optional launch check; `verify`, the full check of the game client; `update`, the
// install, update or repair of the client; `play`, the game start after its launch check;
// `create-account`, a game account for the master account.

#include <filesystem>
#include <string>

#include "context/launcher_context.hpp"
#include "startup/cli.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kGiveGameDir = "Укажите --game-dir";
inline constexpr std::string_view kNoSessionOnOpenChannel =
    "Для публичного канала не нужна сессия при проверке или обновлении";
inline constexpr std::string_view kClosedChannelNeedsStdin =
    "Для проверки закрытого канала передайте сессию через stdin";
inline constexpr std::string_view kLaunchCheckFoundChanges = "Проверка перед запуском выявила файлы для обновления";
inline constexpr std::string_view kEmptyLaunchCheck = "Пустая проверка перед запуском";
inline constexpr std::string_view kBundleIsNotUpdated = "Переносимый клиент обновляется новым комплектом";
inline constexpr std::string_view kNoSignedLoader = "Нет подписанного загрузчика";
inline constexpr std::string_view kNoLoader = "Нет загрузчика";
inline constexpr std::string_view kInstalledClientPurpose = "installed-client";

// Exit codes of the operations besides success and failure.
inline constexpr int kExitFilesDiffer = 2;  // `verify` found files to change; a launch check counted otherwise

// The game folder of an operation: absolute without ".." or links (that check's error), and an
// existing folder ("Укажите --game-dir"), except that `update` also takes a path where nothing
// exists yet. Another error of the look-up is returned with the path.
Result<std::filesystem::path> operation_game_folder(const std::string& folder, bool update);

// Runs the command of `command_line` (anything but `gui`) on a copy of the launcher context with
// the options applied; returns the exit code or an error.
Task<Result<int>> cli_main(const CommandLine& command_line, context::Host host, CancellationToken token);

}  // namespace tarnell::startup
