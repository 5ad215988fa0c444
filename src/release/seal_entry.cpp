#include "release/seal_entry.hpp"

#include "platform/console.hpp"

namespace tarnell::release {

// Neither tool is part of this build yet. Both refuse plainly instead of reporting a success
// that did not happen.

Status run_seal_runtime(std::span<const std::string>) {
  return fail("Режим seal-runtime в этой сборке лаунчера недоступен");
}

bool run_installed_launcher_check(std::span<const std::string>) {
  platform::write_standard_error(
      "Проверка установленного лаунчера в этой сборке недоступна\n");
  return false;
}

}  // namespace tarnell::release
