#pragma once
// The launcher-update channel of one run: its handle, the refresh that stores a newer signed
// channel as `channel.json` behind a roll-back guard, the queries on the stored channel (the
// update offered to this launcher, the game-start gate, the package already downloaded) and
// the pending-update slot that the update step fills.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "release/launcher_channel.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::string_view kLauncherUpdatesFolder = "launcher-updates";
inline constexpr std::string_view kStoredChannelFile = "channel.json";
inline constexpr std::uint64_t kChannelTextCap = 65'536;
// The version of this edition's launcher whose start failed and was swapped back: the update step
// offers it again only once the player asks for it (its page's "Try again").
inline constexpr std::string_view kFailedUpdateFile = "failed-update";

// The package the update step dealt with, and whether it is downloaded and checked.
struct PendingLauncherUpdate {
  Application application;
  bool ready = false;
};

// What the handle is made from.
struct LauncherChannelSettings {
  std::filesystem::path folder;  // the launcher-updates folder (absolute; made when missing)
  std::string address;           // `launcherUpdatesUrl`
  std::string running_version = "0.0.0";
  std::string platform = std::string(kRunningLauncherPlatform);
  core::ApiClient http;
  std::string release_key;  // PEM of the release public key
};

// The handle of the channel for the whole run. Not copied: every user shares one.
struct LauncherUpdateChannel {
  explicit LauncherUpdateChannel(asio::any_io_executor ex) : refresh_lock(ex, 1), package_lock(ex) {}
  LauncherUpdateChannel(const LauncherUpdateChannel&) = delete;
  LauncherUpdateChannel& operator=(const LauncherUpdateChannel&) = delete;

  std::filesystem::path folder;
  std::string platform;
  AppVersion running_version;
  std::string address;
  core::ApiClient http;
  std::string release_key;
  // One refresh at a time: the sequence check and the write of channel.json never race.
  Semaphore refresh_lock;
  // Held by the update step while it re-reads channel.json and fetches packages.
  AsyncMutex package_lock;

  std::mutex pending_lock;
  std::optional<PendingLauncherUpdate> pending;
};

// Makes the handle: nothing when the address is empty, "Обновления требуют HTTPS" when it is
// not an https address, the version error for a bad running version, or the folder's error.
Result<std::shared_ptr<LauncherUpdateChannel>> make_launcher_update_channel(LauncherChannelSettings settings);

// A stored signed channel file (channel.json, ui-good.json, ui-previous.json) with its bytes.
struct StoredChannel {
  std::string bytes;  // the envelope text as stored
  Channel channel;
};

// The file read (65,536-byte cap) and opened (signature and shape, no time window); any
// failure is nothing.
std::optional<StoredChannel> read_stored_signed_channel(const LauncherUpdateChannel& handle, std::string_view name);

// Downloads the channel (65,536-byte cap), opens it, checks its time window and stores the
// bytes as channel.json unless a stored channel has a greater sequence, or the same sequence
// with other content ("Откат или повтор номера канала"). Waiting for another refresh ends with
// "Операция отменена" when `cancel` fires. A failure leaves channel.json as it was.
Task<Status> refresh_launcher_channel(LauncherUpdateChannel& handle, CancellationToken cancel);

// The entry of the handle's platform whose version is above the running one, from the stored
// channel (its time window checked unless `allow_stale`). A missing channel.json is an error.
Result<std::optional<Application>> find_launcher_update(const LauncherUpdateChannel& handle, bool allow_stale);
// find_launcher_update with the window checked; an error is nothing.
std::optional<Application> available_launcher_update(const LauncherUpdateChannel& handle);
// True when the entry's minimumVersion (its version when it has none) parses and is above the
// running version.
bool compare_with_running_version(const LauncherUpdateChannel& handle, const Application& application);
Result<bool> launcher_update_required(const LauncherUpdateChannel& handle, bool allow_stale);

// The game-start gate: a refresh (with `allow_stale`, a retryable failure falls back to the
// stored channel), then "Обновите лаунчер перед запуском игры" when this launcher must update.
Task<Status> require_current_launcher(LauncherUpdateChannel& handle, CancellationToken cancel, bool allow_stale);

// The available update whose package lies downloaded in the folder. For the platforms whose
// package the update step verifies before use (Windows, and this edition's own), the pending
// slot must hold this very entry marked ready.
std::optional<Application> pending_launcher_package(LauncherUpdateChannel& handle);

void set_pending_launcher_update(LauncherUpdateChannel& handle, const Application& application, bool ready);
// The slot's ready flag when it holds an entry equal to `application`, else nothing.
std::optional<bool> pending_update_state_for(LauncherUpdateChannel& handle, const Application& application);

// The failed version recorded in the handle's folder (read at most 64 bytes), or nothing.
std::optional<std::string> failed_launcher_update(const LauncherUpdateChannel& handle);
// Records `version` as failed; the record goes when the player asks for it again.
Status note_failed_launcher_update(const LauncherUpdateChannel& handle, std::string_view version);
void forget_failed_launcher_update(const LauncherUpdateChannel& handle);
// True when `application` is the entry whose version is recorded as failed.
bool is_failed_launcher_update(const LauncherUpdateChannel& handle, const Application& application);

}  // namespace tarnell::release
