// The launcher update step: channel refresh, status messages, the package fetch under the
// channel's package lock, the pending record and the end rule for optional updates.

#include "webhost/launcher_update_step.hpp"

#include <sys/stat.h>

#include "core/messages.hpp"
#include "release/interface_package.hpp"
#include "release/launcher_package_download.hpp"
#include "release/launcher_update_channel.hpp"
#include "release/release_check.hpp"
#include "context/launcher_channel_open.hpp"
#include "context/launcher_state.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::webhost {

namespace {

using release::Application;
using release::LauncherUpdateChannel;

// Removing the version is what ends the "downloading" state, because the status compares it with
// the offered version. The counts stay as they were.
void clear_download_version(const context::Host& host) {
  const LauncherDownloadProgress progress = read_launcher_download_progress(host);
  store_launcher_download_progress(host, LauncherDownloadProgress{progress.done, std::nullopt, progress.total});
}

// A path that cannot be examined, such as a missing one, counts as no file, and so does a
// directory.
bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first entry of the handle's platform above the running version, in document order;
// entries whose version does not parse are passed over.
std::optional<Application> first_newer_entry(const LauncherUpdateChannel& handle, const release::Channel& channel) {
  for (const auto& application : channel.applications) {
    if (application.platform != handle.platform) continue;
    auto version = release::parse_application_version(application.version);
    if (!version) continue;
    // The first match wins, not the highest: with 1.2 running and entries 1.3 and 1.5 in that
    // order, 1.3 is returned.
    if (*version > handle.running_version) return application;
  }
  return std::nullopt;
}

// Fetches what the stored channel offers, holding the package lock throughout.
Task<Status> fetch_offered_packages(LauncherUpdateChannel& handle, const UpdateStepPage& page,
                                    const context::Host& host, bool installed) {
  AsyncMutex::Guard guard = co_await handle.package_lock.lock();
  // The channel is read again from storage under the lock, so the choice below rests on what is
  // stored now and not on what the caller looked up earlier.
  auto stored = release::read_stored_signed_channel(handle, release::kStoredChannelFile);
  if (!stored) co_return fail(std::string(kNoVerifiedChannelText));
  if (auto fresh = release::check_channel_freshness(stored->channel); !fresh) co_return fresh;

  // A newer launcher goes before the interface: each path through this block returns, so an
  // interface package is fetched only when no newer launcher entry exists.
  if (auto entry = first_newer_entry(handle, stored->channel)) {
    if (!installed) co_return Status{};
    // A version whose start failed here is not fetched and offered again on its own.
    if (release::is_failed_launcher_update(handle, *entry)) {
      release::set_pending_launcher_update(handle, *entry, false);
      co_return Status{};
    }
    auto path = release::launcher_package_path(handle.folder, *entry);
    if (!path) co_return fail(path.error());
    auto state = release::pending_update_state_for(handle, *entry);
    // The record alone is not enough. If it says true but the package file has gone, the download
    // runs again.
    if (state && *state && is_file(*path)) co_return Status{};

    release::PackageDownload request;
    request.name = path->filename().string();
    request.file = entry->file;
    request.size = entry->size;
    request.sha256 = entry->sha256;
    auto sink = std::make_shared<LauncherProgressSink>();
    sink->version = entry->version;
    sink->host = context::clone_host(host);
    sink->page = page.sink;
    // The sink is shared by pointer, so copies of this callback keep one last_sent and the rate
    // limit holds across them.
    request.progress = [sink](std::uint64_t done, std::uint64_t total) {
      report_launcher_download_progress(*sink, done, total);
    };
    Status downloaded = co_await release::download_launcher_package(handle, std::move(request), CancellationToken{});
    // This edition's package is an archive trusted through the signed size and digest, which the
    // download has checked; there is no separate installer check.
    release::set_pending_launcher_update(handle, *entry, downloaded.has_value());
    co_return downloaded;
  }

  const auto& ui = stored->channel.interface;
  // Rejection is remembered by digest, so a package with other contents is fetched again even
  // after an earlier one was turned down.
  if (!ui || !release::interface_fits_host(handle, *ui) || release::is_rejected_interface(handle.folder, ui->sha256))
    co_return Status{};
  release::PackageDownload request;
  // Naming the file by its digest keeps packages with different contents apart. No progress
  // callback is set, so this download reports nothing to the page.
  request.name = ui->sha256 + std::string(release::kInterfaceSuffix);
  request.file = ui->file;
  request.size = ui->size;
  request.sha256 = ui->sha256;
  request.interface_package = true;
  co_return co_await release::download_launcher_package(handle, std::move(request), CancellationToken{});
}

}  // namespace

UpdateStepPage app_update_step_page(const platform::App& app) {
  UpdateStepPage page;
  page.sink = std::make_shared<platform::App>(app);
  // The application handle is captured by value, so the function may outlive the caller's
  // reference, and the window is looked up anew at each call.
  page.evaluate_in_main = [app](std::string_view script) -> Status {
    auto window = app.get_window(core::kMainWindowLabel);
    if (!window) return {};
    return window->eval(std::string(script));
  };
  return page;
}

// Runs refresh, status, fetch, status and idle probe in that order, holding the maintenance lock
// to the end. `host` stays a reference inside the coroutine, so it must outlive the task.
Task<Status> run_launcher_update_step(UpdateStepPage page, const context::Host& host) {
  AsyncMutex::Guard maintenance = co_await host.services->maintenance_lock.lock();

  auto opened = context::open_launcher_update_channel(host);
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<LauncherUpdateChannel> handle = *opened;
  if (!handle) co_return Status{};
  const bool installed = has_uninstaller(host.launcher_folder);

  if (!read_launcher_download_progress(host).version)
    core::emit_launcher_message(*page.sink, kLauncherUpdateMessage, launcher_update_checking_status());

  Status refreshed = co_await release::refresh_launcher_channel(*handle, CancellationToken{});
  if (!refreshed) {
    clear_download_version(host);
    // Falling back needs all three: offline launch enabled, a retryable error and a usable offer
    // in the stored channel. If one is missing, the status is sent as blocking and the error is
    // returned.
    const bool fall_back = host.config.offlineLaunchEnabled && release::is_retryable_error(refreshed.error()) &&
                           release::find_launcher_update(*handle, true).has_value();
    if (auto sent = emit_launcher_update_status(*page.sink, host, !fall_back); !sent) co_return sent;
    co_return fall_back ? Status{} : refreshed;
  }

  std::optional<Application> offered = release::available_launcher_update(*handle);
  if (installed && offered && !release::pending_launcher_package(*handle) &&
      !release::is_failed_launcher_update(*handle, *offered)) {
    // Filled in before the first progress report, so the next status already shows the download:
    // for a size of 5000 it says 0 of 5000.
    store_launcher_download_progress(host, LauncherDownloadProgress{0, offered->version, offered->size});
  } else {
    clear_download_version(host);
  }
  if (auto sent = emit_launcher_update_status(*page.sink, host, false); !sent) co_return sent;

  Status fetched = co_await fetch_offered_packages(*handle, page, host, installed);
  // Must come before either closing status. With the version still recorded, a failed download
  // would be shown as running and its failure hidden.
  clear_download_version(host);

  if (!fetched) {
    if (auto sent = emit_launcher_update_status(*page.sink, host, false); !sent) co_return sent;
    if (offered && !release::compare_with_running_version(*handle, *offered)) {
      auto state = release::pending_update_state_for(*handle, *offered);
      // Only a failure recorded for this optional version is turned into success. An error that
      // left no such record, for example an unreadable stored channel, is returned.
      if (state && !*state) co_return Status{};
    }
    co_return fetched;
  }
  if (auto sent = emit_launcher_update_status(*page.sink, host, false); !sent) co_return sent;
  if (!offered && page.evaluate_in_main) {
    if (auto probed = page.evaluate_in_main(kIdleProbeScript); !probed) co_return probed;
  }
  co_return Status{};
}

Task<Status> run_launcher_update_step(const platform::App& app, const context::Host& host) {
  UpdateStepPage page = app_update_step_page(app);
  co_return co_await run_launcher_update_step(std::move(page), host);
}

}  // namespace tarnell::webhost
