#include "platform/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

namespace tarnell::platform {

std::string_view platform_name() { return "linux"; }

std::string machine_architecture() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.machine[0] == '\0') return "unknown";
  return name.machine;
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace tarnell::platform
