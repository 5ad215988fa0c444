#pragma once
// Free and total space of the volume that holds a folder, asked of the nearest folder on the way
// up that exists (a folder the player is about to create has no volume of its own yet).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/error.hpp"

namespace tarnell::platform {

struct DiskSpace {
  std::filesystem::path existing;     // the first entry on the way up that exists
  std::filesystem::path mount_point;  // the mount that holds it
  std::uint64_t free_bytes = 0;       // what an unprivileged user may still write
  std::uint64_t total_bytes = 0;
};

// None when nothing on the way up exists (a relative path whose first component is missing).
// Other failures of the query are the operating system's error.
Result<std::optional<DiskSpace>> disk_space(const std::filesystem::path& folder);

}  // namespace tarnell::platform
