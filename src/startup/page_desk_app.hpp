#pragma once
// The page commands' desktop over the application shell: page messages and the snapshot, the
// main window's operations, the folder picker, links and folders through xdg-open, the preview
// content and the restart on another channel that hands the single-instance lock over.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "session/live_account.hpp"
#include "context/launcher_context.hpp"
#include "context/page_desk.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kRestartHandoverVariable = platform::kRestartHandoverVariable;
// How long a restarted launcher waits for the lock before it hands over like any second start.
inline constexpr std::chrono::seconds kRestartHandoverWait{15};
inline constexpr std::string_view kNoMainWindowText = "Окно лаунчера недоступно";
inline constexpr std::string_view kRestartFailedText = "Не удалось перезапустить лаунчер";

context::PageDesk make_app_page_desk(const platform::App& app);

// Starts the program again with the same arguments and the hand-over variable; the child only,
// nothing of this process is given up. Errors: "Не удалось перезапустить лаунчер" with the cause.
Status start_restarted_launcher(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace tarnell::startup
