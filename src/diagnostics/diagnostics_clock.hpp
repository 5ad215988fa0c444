#pragma once
// The clock of the report files and state files: whole Unix seconds, 0 before 1970.

#include <chrono>
#include <cstdint>

namespace tarnell::diagnostics {

inline std::uint64_t unix_seconds_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace tarnell::diagnostics
