#pragma once
// Facts about the system the launcher runs on, as reports name them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnell::platform {

// The operating system's name in reports: "linux".
std::string_view platform_name();

// The machine's architecture as the system names it ("x86_64", "aarch64", ...); "unknown" when
// the system does not say.
std::string machine_architecture();

// The machine's name as its owner set it: PRETTY_HOSTNAME of `machine_info` (the file in which
// hostnamectl keeps the pretty host name) when set there in valid UTF-8, else the host name;
// empty when neither is known.
std::string machine_name(const std::filesystem::path& machine_info = "/etc/machine-info");

// PRETTY_HOSTNAME of a machine-info text (shell-style assignments, one a line, values plain or
// in single or double quotes, backslash escapes outside single quotes; the last one counts);
// empty when it is not set.
std::string pretty_host_name(std::string_view machine_info_text);

// The user the launcher runs as (its effective user id); 0 is the system's administrator.
std::uint32_t current_user_id();

}  // namespace tarnell::platform
