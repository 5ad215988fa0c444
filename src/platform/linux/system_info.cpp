#include "platform/system_info.hpp"

#include <sys/utsname.h>

namespace tarnell::platform {

std::string_view platform_name() { return "linux"; }

std::string machine_architecture() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.machine[0] == '\0') return "unknown";
  return name.machine;
}

}  // namespace tarnell::platform
