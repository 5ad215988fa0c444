#pragma once
// What the crash watcher remembers of the last game launches: the launches with their report
// contexts and the read position in the game's hook log. Kept in the report client.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "diagnostics/diagnostics_records.hpp"

namespace tarnell::diagnostics {

// One remembered game launch.
struct Launch {
  std::filesystem::path systemDirectory;  // the folder of the game executable, as given
  Context context;                        // its correlation names the crash-request folder
  std::uint64_t created = 0;              // Unix seconds of the registration
  std::uint64_t expires = 0;              // always created + kLaunchLifetimeSeconds
};

// Where the next read of the game's hook log begins.
struct Cursor {
  std::filesystem::path path;  // <systemDirectory>/zep_hook.log of the launch
  std::uint64_t offset = 0;    // bytes from the start of the log
  Context context;             // of the launch whose log this is
  std::uint64_t expires = 0;   // the log is not read after this (Unix seconds)
};

struct CrashWatchState {
  std::filesystem::path report_folder;  // where the two state files lie
  std::vector<Launch> launches;         // oldest first, at most kMaxWatchedLaunches
  std::optional<Cursor> cursor;         // that of the most recent registration
};

// A launch and its cursor are watched for seven days.
inline constexpr std::uint64_t kLaunchLifetimeSeconds = 604800;
inline constexpr std::size_t kMaxWatchedLaunches = 16;

}  // namespace tarnell::diagnostics
