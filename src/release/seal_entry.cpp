#include "release/seal_entry.hpp"

#include "platform/console.hpp"
#include "release/release_key.hpp"

namespace tarnell::release {

Status run_seal_runtime(std::span<const std::string> arguments, const SealedBundleCheck& check) {
  return seal_runtime_bundle(arguments, built_in_release_key(), check);
}

// The installed-launcher check is not part of this build yet. It refuses plainly instead of
// reporting a success that did not happen.

bool run_installed_launcher_check(std::span<const std::string>) {
  platform::write_standard_error(
      "Проверка установленного лаунчера в этой сборке недоступна\n");
  return false;
}

}  // namespace tarnell::release
