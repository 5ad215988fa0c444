#pragma once
// Downloads one package that the launcher-update channel offers (a launcher package or an
// interface zip) into the launcher-updates folder: streamed into a temporary sibling, hashed
// as it arrives and renamed over its name only when its size, digest and content checks pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "release/launcher_update_channel.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::chrono::milliseconds kPackageWaitLimit{30'000};

struct PackageDownload {
  std::string name;  // file name in the folder: launcher_package_path's name, or "<sha256>.zip"
  std::string file;  // the channel entry's address, relative to the channel address
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex characters
  bool interface_package = false;
  // Receives (done, total) in bytes; called from the HTTP client's loop while the body arrives.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // The longest wait for the response head, and for each next piece of the body.
  std::chrono::milliseconds head_time_limit = kPackageWaitLimit;
  std::chrono::milliseconds read_time_limit = kPackageWaitLimit;
};

// A target already present with the expected size and digest is kept without any request.
// Otherwise the package is fetched into "<name>.<32 hex>.tmp": a status outside 200..299 or a
// stated length other than the size is "Ошибка загрузки лаунчера", a byte beyond the size
// "Превышен размер пакета", a short body or another digest "Хеш пакета не совпадает"; an
// interface package must then pass validate_interface_bundle. The temporary is flushed and
// renamed over the target; on every failure it is removed and an older target stays as it was.
// Temporaries of the same name left by a run that was killed are removed first.
Task<Status> download_launcher_package(const LauncherUpdateChannel& handle, PackageDownload request,
                                       CancellationToken cancel);

// True for "<name>.<32 lowercase hex>.tmp": the temporary names of downloads of `name`.
bool is_package_temporary_of(std::string_view entry, std::string_view name);

}  // namespace tarnell::release
