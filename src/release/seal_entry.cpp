#include "release/seal_entry.hpp"

#include "platform/console.hpp"
#include "release/launcher_start_check.hpp"
#include "release/release_key.hpp"

namespace tarnell::release {

Status run_seal_runtime(std::span<const std::string> arguments, const SealedBundleCheck& check) {
  return seal_runtime_bundle(arguments, built_in_release_key(), check);
}

// The mode prints nothing: it reports through its exit code and startup-error.txt.
bool run_installed_launcher_check(std::span<const std::string> arguments) {
  StartCheckOptions options;
  options.running_program = "/proc/self/exe";
  return run_installed_launcher_check(arguments, options).has_value();
}

}  // namespace tarnell::release
