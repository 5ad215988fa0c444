// The interface trial: confirmation and rejection of a package at `ready`, the watchdog of a
// package whose page never confirms itself, and the start receipt of the update hand-over.

#include "webhost/interface_trial.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "platform/process.hpp"
#include "release/interface_package.hpp"
#include "context/launcher_channel_open.hpp"
#include "context/launcher_state.hpp"
#include "webhost/interface_serving.hpp"

namespace tarnell::webhost {

namespace {

// Shared by the whole process: set once the start receipt is on disk, so that later `ready`
// commands do not write it again.
std::atomic<bool> startup_confirmed{false};

// Only the JSON integer 1 passes: not "1", not 1.0, not a missing member.
bool speaks_bridge_one(const nlohmann::json& command) {
  auto it = command.find("bridgeApi");
  if (it == command.end() || !it->is_number_integer()) return false;
  // The JSON parser stores non-negative integers as unsigned, while a value built in code from an
  // int is signed; both forms of 1 must pass.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  return it->get<std::int64_t>() == 1;
}

// Exactly 64 hexadecimal digits, in lower case only; an empty token fails on its length.
bool valid_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Makes the package in the slot the good one; its files are written before `onTrial` is cleared,
// so a failure leaves it on trial.
Status confirm_trial(const context::Host& host, std::shared_ptr<const release::InterfacePackage>& slot) {
  auto channel = TARNELL_TRY(context::open_launcher_update_channel(host));
  if (!channel) return {};  // no channel: the package stays on trial
  // The package's stored document is opened again with the channel's release key, and its
  // interface entry must still equal the one in the slot. A mismatch returns before any file is
  // written.
  auto document = TARNELL_TRY(release::open_signed_channel(slot->document, channel->release_key));
  if (!document.interface || !(*document.interface == slot->ui)) return fail(std::string(kInterfaceChangedText));
  if (auto good = release::read_stored_signed_channel(*channel, release::kGoodInterfaceFile)) {
    // The old good package becomes the previous one only if its hash differs. Otherwise confirming
    // the same package twice would make the previous and the good one identical. This has to come
    // before the good file is overwritten below.
    if (!good->channel.interface || good->channel.interface->sha256 != slot->ui.sha256)
      TARNELL_TRY(core::write_file_atomically(channel->folder, release::kPreviousInterfaceFile, good->bytes));
  }
  TARNELL_TRY(core::write_file_atomically(channel->folder, release::kGoodInterfaceFile, slot->document));
  TARNELL_TRY(core::write_file_atomically(channel->folder, release::kTrialInterfaceFile, ""));
  // The slot points to a const package that others may be holding, so a copy is changed and put in
  // its place.
  auto confirmed = std::make_shared<release::InterfacePackage>(*slot);
  confirmed->candidate = false;
  slot = std::move(confirmed);
  return {};
}

// Without a start token there is nothing to report, and that counts as success. The flag is set
// only after the write succeeds, so a failure here is tried again at the next `ready`.
Status write_receipt_once(const context::Host&) {
  if (startup_confirmed.load()) return {};
  auto& process = readiness_process();
  auto token = process.environment(kStartTokenVariable);
  if (!token) return {};
  if (!valid_token(*token)) return fail(std::string(kBadStartTokenText));
  auto program = TARNELL_TRY(process.program_path());
  // A root path is its own parent, so the second test refuses it as a program folder.
  if (!program.has_parent_path() || program.parent_path() == program) return fail(std::string(kNoProgramFolderText));
  auto backup = TARNELL_TRY(core::safe_join(program.parent_path(), kBackupFolder));
  std::error_code ec;
  // The error code overload turns a failed lookup into false instead of an exception, so it ends
  // in the same error as a missing folder.
  if (!std::filesystem::is_directory(backup, ec)) return fail(std::string(kNoBackupText));
  TARNELL_TRY(write_startup_ready(
      backup, StartupReceipt{*token, std::string(core::kLauncherVersion), static_cast<std::uint32_t>(::getpid())}));
  startup_confirmed.store(true);
  return {};
}

// No application, or no main window, counts as success, since there is no page to reload.
Status reload_page(const AppSource& app) {
  auto a = app ? app() : std::nullopt;
  if (!a) return {};
  auto window = a->get_window(core::kMainWindowLabel);
  if (!window) return {};
  return window->eval(std::string(kReloadScript));
}

}  // namespace

// Made on the first call and handed out by reference, so a change made through it holds for all
// later callers.
ReadinessProcess& readiness_process() {
  static ReadinessProcess process{
      []() -> Result<std::filesystem::path> {
        const auto& path = context::current_process_inputs().program_path;
        if (path.empty()) return fail_os(ENOENT);
        return path;
      },
      [](std::string_view name) { return platform::find_environment_variable(platform::current_environment(), name); }};
  return process;
}

void reset_startup_confirmed() { startup_confirmed.store(false); }

// Put together by hand to keep the order token, version, pid, as in
// {"token":"ab","version":"1.2.3","pid":42}; a default JSON object would sort its members by name.
// dump() adds the quotes and escapes.
std::string startup_receipt_text(const StartupReceipt& receipt) {
  nlohmann::json token = receipt.token, version = receipt.version;
  return "{\"token\":" + token.dump() + ",\"version\":" + version.dump() + ",\"pid\":" + std::to_string(receipt.pid) +
         "}";
}

Status write_startup_ready(const std::filesystem::path& folder, const StartupReceipt& receipt) {
  return core::write_file_atomically(folder, kStartupReceiptFile, startup_receipt_text(receipt));
}

Result<bool> handle_ready_command(const AppSource& app, const context::Host& host, const nlohmann::json& command) {
  const bool bridge_one = speaks_bridge_one(command);
  // Held through the confirmation and the receipt; released before a rejection, which takes it
  // again.
  auto outcome = host.services->interface_slot.with(
      [&](std::shared_ptr<const release::InterfacePackage>& slot) -> Result<std::optional<bool>> {
        if (slot && slot->candidate) {
          // An empty optional, not an error, asks for the rejection that follows once the slot is
          // released.
          if (!bridge_one) return std::optional<bool>{};
          TARNELL_TRY(confirm_trial(host, slot));
        }
        // Reached only when no package is on trial, so there is nothing to reject: the caller gets
        // the error and the page stays.
        if (!bridge_one) return fail(std::string(kIncompatibleInterfaceText));
        TARNELL_TRY(write_receipt_once(host));
        return std::optional<bool>(true);
      });
  if (!outcome) return fail(outcome.error());
  if (*outcome) return **outcome;
  TARNELL_TRY(reject_current_interface(app, host));
  return false;
}

// The hash is noted before the install replaces the slot, and a failed write of it leaves the
// current package in place. If no good package can be loaded, the built-in page returns. Without
// an update channel nothing is changed and the call succeeds.
Status reject_current_interface(const AppSource& app, const context::Host& host) {
  auto channel = TARNELL_TRY(context::open_launcher_update_channel(host));
  if (!channel) return {};
  auto installed = host.services->interface_slot.get();
  if (installed)
    TARNELL_TRY(core::write_file_atomically(channel->folder, release::kRejectedInterfaceFile, installed->ui.sha256));
  TARNELL_TRY(install_interface_package(*host.services, release::load_good_interface_descriptor(*channel)));
  return reload_page(app);
}

namespace {

struct WatchdogBox {
  AppSource app;
  context::Host host;
  std::string sha256;
};

// The hash ties a watchdog to its own package: once another candidate takes the slot, the old
// watchdog ends without rejecting it.
bool still_on_trial(const context::Host& host, const std::string& sha256) {
  auto slot = host.services->interface_slot.get();
  return slot && slot->candidate && slot->ui.sha256 == sha256;
}

Task<void> interface_trial_watchdog(WatchdogBox* raw) {
  // Takes ownership at once, so every way out of the coroutine frees the box.
  std::unique_ptr<WatchdogBox> box(raw);
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto deadline = started + kInterfaceLoadWait;
  // The trial time counts from the page's load, which may come well after the set-up (a slow
  // machine, a window still being made).
  for (;;) {
    if (!still_on_trial(box->host, box->sha256)) co_return;
    if (auto served = current_served_interface(*box->host.services)) {
      if (auto stamp = served->first_load.load(); stamp != 0) {
        // The stamp holds ticks of the same steady clock. A page first loaded 3 seconds after the
        // start gets until 3 seconds plus kInterfaceTrialTime, whatever was left of the load wait.
        deadline = clock::time_point(clock::duration(stamp)) + kInterfaceTrialTime;
        break;
      }
    }
    // The stamp is checked first, so a load noticed in the last step still gets its full trial
    // time. If no load was seen, the loop below finds the deadline passed and goes straight to the
    // rejection.
    if (clock::now() >= deadline) break;
    co_await sleep_for(std::chrono::milliseconds(100));
  }
  // Short steps, so that a package confirmed meanwhile lets the task end at once.
  for (;;) {
    if (!still_on_trial(box->host, box->sha256)) co_return;
    auto now = clock::now();
    if (now >= deadline) break;
    co_await sleep_for(std::min<clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  (void)reject_current_interface(box->app, box->host);
}

}  // namespace

// Call this after the package is in the slot; without a candidate there it starts nothing. The
// host is cloned because the task can outlive the caller's reference.
void spawn_interface_trial_watchdog(asio::any_io_executor executor, AppSource app, const context::Host& host) {
  auto slot = host.services->interface_slot.get();
  if (!slot || !slot->candidate) return;
  auto* box = new WatchdogBox{std::move(app), context::clone_host(host), slot->ui.sha256};
  asio::co_spawn(executor, interface_trial_watchdog(box), asio::detached);
}

}  // namespace tarnell::webhost
