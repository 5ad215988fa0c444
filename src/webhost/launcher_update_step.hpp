#pragma once
// One launcher update step: refresh the signed launcher-update channel, show the state on the
// page, fetch what the channel offers (this launcher's package or the interface zip) and record
// the result, all under the maintenance lock so that steps never overlap.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/event_sink.hpp"
#include "platform/shell.hpp"
#include "context/launcher_context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::webhost {

// Posts `maintenanceIdle` once when the page is idle: home view shown, no dialog open, the
// account popover hidden and no text input focused. It installs no listener and no timer.
inline constexpr std::string_view kIdleProbeScript =
    "if(document.getElementById('view-home')?.hidden===false&&!document.querySelector('dialog[open]')&&"
    "document.getElementById('account-pop')?.hidden!==false&&!document.activeElement?.matches('input,textarea,"
    "select,[contenteditable=true]'))window.tarnellNativeBridge.postMessage({command:'maintenanceIdle'});";
inline constexpr std::string_view kNoVerifiedChannelText = "Нет проверенного канала обновлений";

// Where a step talks to: the page's messages, and the script evaluation in the window "main"
// (success when that window does not exist).
struct UpdateStepPage {
  std::shared_ptr<const platform::EventSink> sink;
  std::function<Status(std::string_view script)> evaluate_in_main;
};

UpdateStepPage app_update_step_page(const platform::App& app);

// The step. No channel configured: success with nothing sent. A refresh failure ends it with
// that error (success when offline launch may fall back to the stored channel on a retryable
// error); a failed package of an optional update ends it with success, the failure being shown.
Task<Status> run_launcher_update_step(UpdateStepPage page, const context::Host& host);
Task<Status> run_launcher_update_step(const platform::App& app, const context::Host& host);

}  // namespace tarnell::webhost
