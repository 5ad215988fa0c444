// The stored launcher-update channel: refresh with its roll-back guard, the queries on
// channel.json and the pending-update slot.

#include "release/launcher_update_channel.hpp"

#include "core/paths.hpp"
#include "platform/files.hpp"
#include "release/release_check.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;

// The stored channel.json, opened; an absent or unreadable file is an error here.
Result<Channel> open_stored_channel(const LauncherUpdateChannel& handle) {
  const fs::path path = TARNELL_TRY(core::safe_join(handle.folder, kStoredChannelFile));
  const std::string text = TARNELL_TRY(core::read_file_limited(path, kChannelTextCap));
  // The signature is checked again on every read, so a channel.json edited on disk after the
  // refresh is refused here instead of being believed.
  auto channel = open_signed_channel(text, handle.release_key);
  if (!channel) return fail(core::with_file_path(std::move(channel).error(), path));
  return channel;
}

// Releases one permit of the refresh lock when the refresh ends, whatever its outcome.
struct PermitGuard {
  Semaphore& lock;
  // Runs when the coroutine's locals are destroyed, so each early co_return in the refresh gives
  // the permit back too.
  ~PermitGuard() { lock.release(); }
};

// For these platforms a file lying in the folder is not enough: the pending slot must vouch for
// it. For the others its presence as a regular file will do.
bool must_verify_before_use(const LauncherUpdateChannel& handle, std::string_view platform) {
  return is_windows_platform(platform) || platform == handle.platform;
}

}  // namespace

Result<std::shared_ptr<LauncherUpdateChannel>> make_launcher_update_channel(LauncherChannelSettings settings) {
  // An empty address is a success holding a null pointer, so a caller must test the pointer as
  // well as the result.
  if (settings.address.empty()) return std::shared_ptr<LauncherUpdateChannel>{};
  auto url = Url::parse(settings.address);
  // A plain https address: no query part, not even an empty one.
  if (!url || url->scheme() != "https" || url->query()) return fail("Обновления требуют HTTPS");
  // Parsed before the folder is made, so a bad running version leaves nothing on disk.
  const AppVersion running = TARNELL_TRY(parse_application_version(settings.running_version));
  const fs::path folder = TARNELL_TRY(core::require_absolute_folder(settings.folder));
  TARNELL_TRY(core::create_folders(folder));

  auto handle = std::make_shared<LauncherUpdateChannel>(asio::system_executor());
  handle->folder = folder;
  handle->platform = std::move(settings.platform);
  handle->running_version = running;
  handle->address = std::move(settings.address);
  handle->http = std::move(settings.http);
  handle->release_key = std::move(settings.release_key);
  return handle;
}

std::optional<StoredChannel> read_stored_signed_channel(const LauncherUpdateChannel& handle, std::string_view name) {
  auto path = core::safe_join(handle.folder, name);
  if (!path) return std::nullopt;
  auto text = core::read_file_limited(*path, kChannelTextCap);
  if (!text) return std::nullopt;
  auto channel = open_signed_channel(*text, handle.release_key);
  if (!channel) return std::nullopt;
  return StoredChannel{std::move(*text), std::move(*channel)};
}

Task<Status> refresh_launcher_channel(LauncherUpdateChannel& handle, CancellationToken cancel) {
  Status locked = co_await handle.refresh_lock.acquire(cancel);
  // Whatever made the wait fail is reported as a cancellation. The guard below must come after
  // this return, or it would release a permit that was never taken.
  if (!locked) co_return fail(cancelled_error());
  PermitGuard permit{handle.refresh_lock};

  auto body = co_await core::fetch_document(handle.http, handle.address, kChannelTextCap, cancel);
  if (!body) co_return fail(std::move(body).error());
  auto channel = open_signed_channel(*body, handle.release_key);
  if (!channel) co_return fail(std::move(channel).error());
  if (auto fresh = check_channel_freshness(*channel); !fresh) co_return fail(std::move(fresh).error());

  // Runs through run_blocking because it reads and writes files. Capturing locals by reference
  // holds up because the coroutine awaits the call, which keeps its frame alive until the lambda
  // has finished.
  auto store = [&handle, &body, &channel]() -> Status {
    // With sequence 7 stored, a download numbered 8 is written, 7 with equal content is written
    // again, and 7 with other content or 6 is refused. When no stored file can be opened there is
    // nothing to compare with, and the download is stored.
    if (auto stored = read_stored_signed_channel(handle, kStoredChannelFile)) {
      const Channel& old = stored->channel;
      const bool newer = channel->sequence > old.sequence;
      const bool republished = channel->sequence == old.sequence && *channel == old;
      if (!newer && !republished) return fail("Откат или повтор номера канала");
    }
    // Stores the text as received, not a re-serialised channel, since later reads verify the
    // signature on it again.
    return core::write_file_atomically(handle.folder, kStoredChannelFile, *body);
  };
  co_return co_await run_blocking(store);
}

// Takes the first fitting entry in channel order, not the highest: running 1.2.0 with entries
// 1.3.0 and then 1.5.0 gives 1.3.0. An entry whose version does not parse is skipped and does not
// fail the search.
Result<std::optional<Application>> find_launcher_update(const LauncherUpdateChannel& handle, bool allow_stale) {
  const Channel channel = TARNELL_TRY(open_stored_channel(handle));
  if (!allow_stale) TARNELL_TRY(check_channel_freshness(channel));
  for (const Application& app : channel.applications) {
    if (app.platform != handle.platform) continue;
    auto version = parse_application_version(app.version);
    if (!version) continue;
    if (*version > handle.running_version) return std::optional<Application>(app);
  }
  return std::optional<Application>{};
}

std::optional<Application> available_launcher_update(const LauncherUpdateChannel& handle) {
  auto found = find_launcher_update(handle, false);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// Running 1.4.0 and offered 1.6.0, a minimumVersion of 1.5.0 gives true and one of 1.3.0 gives
// false. Without a minimumVersion, any newer entry gives true.
bool compare_with_running_version(const LauncherUpdateChannel& handle, const Application& application) {
  auto version = parse_application_version(application.minimumVersion.value_or(application.version));
  return version && *version > handle.running_version;
}

Result<bool> launcher_update_required(const LauncherUpdateChannel& handle, bool allow_stale) {
  const std::optional<Application> found = TARNELL_TRY(find_launcher_update(handle, allow_stale));
  return found && compare_with_running_version(handle, *found);
}

Task<Status> require_current_launcher(LauncherUpdateChannel& handle, CancellationToken cancel, bool allow_stale) {
  Status refreshed = co_await refresh_launcher_channel(handle, cancel);
  if (!refreshed) {
    // A time-out or a status such as 503 may fall back to the stored channel, while a 404 ends the
    // gate. Cancellation is tested separately so that a cancelled start never goes on with stored
    // data.
    const bool tolerated = allow_stale && !cancel.is_cancelled() && is_retryable_error(refreshed.error());
    if (!tolerated) co_return refreshed;
  }
  auto required = launcher_update_required(handle, allow_stale);
  if (!required) co_return fail(std::move(required).error());
  if (*required) co_return fail("Обновите лаунчер перед запуском игры");
  co_return Status{};
}

std::optional<Application> pending_launcher_package(LauncherUpdateChannel& handle) {
  auto app = available_launcher_update(handle);
  if (!app) return std::nullopt;
  // Comparing the optional with true rejects both an empty or differing slot and a matching one
  // that is not ready yet.
  if (must_verify_before_use(handle, app->platform) && pending_update_state_for(handle, *app) != true)
    return std::nullopt;
  auto path = launcher_package_path(handle.folder, *app);
  if (!path) return std::nullopt;
  auto info = platform::stat_entry(*path);
  if (!info || !*info || (*info)->type != platform::FileType::regular) return std::nullopt;
  return app;
}

void set_pending_launcher_update(LauncherUpdateChannel& handle, const Application& application, bool ready) {
  PendingLauncherUpdate copy{application, ready};
  std::lock_guard lock(handle.pending_lock);
  // There is one slot, so a new entry replaces the previous one, whose state is then unknown.
  handle.pending = std::move(copy);
}

std::optional<bool> pending_update_state_for(LauncherUpdateChannel& handle, const Application& application) {
  std::lock_guard lock(handle.pending_lock);
  // The whole entry is compared, not just its version, so an entry republished with changed fields
  // no longer matches the slot.
  if (!handle.pending || !(handle.pending->application == application)) return std::nullopt;
  return handle.pending->ready;
}

std::optional<std::string> failed_launcher_update(const LauncherUpdateChannel& handle) {
  auto path = core::safe_join(handle.folder, kFailedUpdateFile);
  if (!path) return std::nullopt;
  auto text = core::read_file_limited(*path, 64);
  if (!text) return std::nullopt;
  std::string version = *text;
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  // A record that is not a version counts as no record.
  if (!parse_application_version(version)) return std::nullopt;
  return version;
}

Status note_failed_launcher_update(const LauncherUpdateChannel& handle, std::string_view version) {
  // The newline added here is trimmed by failed_launcher_update, so the version reads back
  // unchanged.
  return core::write_file_atomically(handle.folder, kFailedUpdateFile, std::string(version) + "\n");
}

void forget_failed_launcher_update(const LauncherUpdateChannel& handle) {
  if (auto path = core::safe_join(handle.folder, kFailedUpdateFile)) {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing; the result is dropped.
    fs::remove(*path, ec);
  }
}

bool is_failed_launcher_update(const LauncherUpdateChannel& handle, const Application& application) {
  auto failed = failed_launcher_update(handle);
  // Compared as text: a record of 1.5.0 does not match an entry for 1.5.1.
  return failed && *failed == application.version;
}

}  // namespace tarnell::release
