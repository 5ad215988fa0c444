#pragma once
// The page's readiness check at `ready` and the trial of a downloaded interface package: the
// confirmation that makes it the good one, the rejection that brings back the good one (or the
// built-in page), the watchdog that rejects a package whose page never confirmed itself, and the
// start receipt that a launcher started by its own update hand-over writes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "context/launcher_context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::webhost {

inline constexpr std::string_view kIncompatibleInterfaceText = "Несовместимый интерфейс лаунчера";
inline constexpr std::string_view kInterfaceChangedText = "Интерфейс изменился";
inline constexpr std::string_view kBadStartTokenText = "Неверный маркер проверки запуска";
inline constexpr std::string_view kNoProgramFolderText = "Нет папки приложения";
inline constexpr std::string_view kNoBackupText = "Нет сохранённой предыдущей версии";

inline constexpr std::string_view kStartTokenVariable = "TARNELL_WINDOWS_UPDATE_TOKEN";
inline constexpr std::string_view kBackupFolder = ".launcher-update-backup";
inline constexpr std::string_view kStartupReceiptFile = "startup-ready.json";
inline constexpr std::string_view kReloadScript = "location.reload()";

// A package on trial is rejected when its page has not confirmed itself this long after the page
// began to load.
inline constexpr std::chrono::seconds kInterfaceTrialTime{10};
// A page that does not even begin to load counts as failed this long after the watchdog started.
inline constexpr std::chrono::seconds kInterfaceLoadWait{60};

// The window of the page, for the page reload; none once the application has ended. The
// background tasks hold this rather than the application handle itself.
using AppSource = std::function<std::optional<platform::App>()>;

struct StartupReceipt {
  std::string token;    // 64 lowercase hexadecimal characters
  std::string version;  // the running launcher's version
  std::uint32_t pid = 0;
};

// The readiness check that `ready` runs first. A package on trial is confirmed by bridge
// contract 1 (the JSON integer) and rejected by anything else (false: the page is being
// reloaded); without a trial anything but contract 1 fails with kIncompatibleInterfaceText. A
// launcher started by its update hand-over then writes its start receipt once per process.
Result<bool> handle_ready_command(const AppSource& app, const context::Host& host, const nlohmann::json& command);

// Records the package in the slot as rejected, installs the good package (or the built-in page)
// and reloads the page. Does nothing when no launcher-update channel is configured.
Status reject_current_interface(const AppSource& app, const context::Host& host);

// Starts the watchdog when the installed package is on trial: it waits for the package's page to
// begin loading, then rejects the package when it is still on trial kInterfaceTrialTime later.
void spawn_interface_trial_watchdog(asio::any_io_executor executor, AppSource app, const context::Host& host);

// "startup-ready.json" in `folder`: {"token","version","pid"} compact, in this order.
Status write_startup_ready(const std::filesystem::path& folder, const StartupReceipt& receipt);
std::string startup_receipt_text(const StartupReceipt& receipt);

// The program's path for the start receipt and whether the receipt was written in this process;
// tests put their own in place.
struct ReadinessProcess {
  std::function<Result<std::filesystem::path>()> program_path;
  std::function<std::optional<std::string>(std::string_view)> environment;
};
ReadinessProcess& readiness_process();
// Clears the once-per-process receipt flag (for tests).
void reset_startup_confirmed();

}  // namespace tarnell::webhost
