#pragma once
// Facts about the system the launcher runs on, as reports name them.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnell::platform {

// The operating system's name in reports: "linux".
std::string_view platform_name();

// The machine's architecture as the system names it ("x86_64", "aarch64", ...); "unknown" when
// the system does not say.
std::string machine_architecture();

// The user the launcher runs as (its effective user id); 0 is the system's administrator.
std::uint32_t current_user_id();

}  // namespace tarnell::platform
