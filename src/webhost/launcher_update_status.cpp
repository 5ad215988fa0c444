// The `launcherUpdate` page message, the rate-bounded progress of a launcher package download and
// the background update step.

#include "webhost/launcher_update_status.hpp"

#include "core/messages.hpp"
#include "release/interface_package.hpp"
#include "release/launcher_update_channel.hpp"
#include "context/launcher_channel_open.hpp"
#include "context/launcher_state.hpp"

namespace tarnell::webhost {

using nlohmann::json;

LauncherDownloadProgress read_launcher_download_progress(const context::Host& host) {
  auto record = host.services->launcher_download_progress.get();
  return record ? *record : LauncherDownloadProgress{};
}

// Puts a new record in place instead of editing the stored one, so a reader that already fetched
// the old pointer keeps a done, version and total that belong together.
void store_launcher_download_progress(const context::Host& host, LauncherDownloadProgress progress) {
  host.services->launcher_download_progress.set(std::make_shared<LauncherDownloadProgress>(std::move(progress)));
}

// Gathers the facts first and fills the object last, because several fields combine them. An empty
// optional means that no channel is configured. canApply reflects only the download here; the
// sender below adds the launcher's busy and running flags.
Result<std::optional<json>> launcher_update_status(const context::Host& host, bool force_blocking) {
  auto channel = TARNELL_TRY(context::open_launcher_update_channel(host));
  if (!channel) return std::optional<json>{};

  std::optional<release::Application> offered;
  bool lookup_failed = false;
  // A failed lookup does not end the function: it becomes lookup_failed, so the page still gets a
  // status, one that is blocking and failed.
  if (auto found = release::find_launcher_update(*channel, host.config.offlineLaunchEnabled))
    offered = *found;
  else
    lookup_failed = true;
  const bool required = offered && release::compare_with_running_version(*channel, *offered);
  const bool unusable = force_blocking || lookup_failed;
  bool last_failed = unusable;
  if (!last_failed && offered) {
    auto state = release::pending_update_state_for(*channel, *offered);
    // A recorded state of false marks a failure, while the absence of a record is no failure by
    // itself.
    last_failed = (state && !*state) || release::is_failed_launcher_update(*channel, *offered);
  }
  const bool installed = has_uninstaller(host.launcher_folder);
  const bool package_present = installed && release::pending_launcher_package(*channel).has_value();
  const LauncherDownloadProgress progress = read_launcher_download_progress(host);
  // The recorded version must equal the offered one, so progress left by another version is not
  // shown as this one's.
  const bool downloading = offered && !unusable && installed && !package_present && progress.version &&
                           *progress.version == offered->version;

  std::uint64_t done = 0, total = 0;
  if (downloading) {
    done = progress.done;
    // The larger figure covers a download that has not reported a total yet: with total 0 and an
    // offered size of 5000 the page gets 5000.
    total = std::max(progress.total, offered->size);
  } else if (offered && installed && !package_present && !last_failed) {
    // After a failure nothing is on its way: no size either.
    total = offered->size;
  }
  std::uint64_t revision = 0;
  if (auto slot = host.services->interface_slot.get()) revision = slot->ui.revision;

  json status = json::object();
  status["checking"] = false;
  status["downloading"] = downloading;
  status["applying"] = false;
  status["version"] = offered && required ? json(offered->version) : json(nullptr);
  status["optionalVersion"] = offered && !required ? json(offered->version) : json(nullptr);
  status["blocking"] = required || unusable;
  // A running download hides an earlier failure of the same version, so a retry shows progress and
  // not an error.
  status["failed"] = last_failed && !downloading;
  status["ready"] = package_present;
  status["interfaceAvailable"] = false;
  status["manual"] = offered.has_value() && !installed;
  status["done"] = done;
  status["total"] = total;
  status["interfaceRevision"] = revision;
  status["canApply"] = !downloading;
  return std::optional<json>(std::move(status));
}

namespace {

// Sends the status through `send` under the state lock, so that canApply and the message leave
// together.
template <class Send>
Status send_launcher_update_status(const context::Host& host, bool force_blocking, const Send& send) {
  // Built before the state lock is taken, so that the lock covers only the last canApply
  // correction and the send.
  auto status = TARNELL_TRY(launcher_update_status(host, force_blocking));
  if (!status) return {};
  host.state->with([&](context::LauncherState& s) {
    (*status)["canApply"] = (*status)["canApply"].get<bool>() && !s.busy && !s.running;
    send(std::move(*status));
  });
  return {};
}

}  // namespace

Status emit_launcher_update_status(const platform::EventSink& page, const context::Host& host, bool force_blocking) {
  return send_launcher_update_status(host, force_blocking, [&](json status) {
    core::emit_launcher_message(page, kLauncherUpdateMessage, std::move(status));
  });
}

Status emit_launcher_update_status(const context::DeskParts& desk, const context::Host& host, bool force_blocking) {
  return send_launcher_update_status(host, force_blocking,
                                     [&](json status) { desk.send(kLauncherUpdateMessage, std::move(status)); });
}

json launcher_update_checking_status() { return json{{"checking", true}}; }

json launcher_update_applying_status(std::string_view version) {
  return json{{"checking", false}, {"downloading", false}, {"applying", true}, {"version", std::string(version)},
              {"blocking", true},  {"failed", false},      {"ready", true},    {"canApply", false}};
}

void report_launcher_download_progress(LauncherProgressSink& sink, std::uint64_t done, std::uint64_t total) {
  if (!sink.version) return;
  // Stored before the rate check, so a status sent for another reason carries the newest counts
  // even when this report itself is not sent.
  store_launcher_download_progress(sink.host, LauncherDownloadProgress{done, sink.version, total});
  auto now = sink.now();
  const bool edge = done == 0 || done >= total;
  // Away from the edges, first reports at 0, 30 and 90 ms send the first, skip the second and send
  // the third, since 90 ms have then passed since the last one sent. A total of 0 makes each
  // report an edge and so lifts the limit.
  if (!edge && sink.last_sent && now - *sink.last_sent < kLauncherProgressInterval) return;
  sink.last_sent = now;
  // An error in building the status is dropped, so a display problem does not stop the download.
  if (sink.page) (void)emit_launcher_update_status(*sink.page, sink.host, false);
}

}  // namespace tarnell::webhost
