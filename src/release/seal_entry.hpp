#pragma once
// Entry points of the two tool modes of the launcher program that belong to the release tools:
// signing a runtime bundle ("seal-runtime") and the check that the installer runs after a
// launcher update ("check-installed-launcher").

#include <span>
#include <string>

#include "release/seal_runtime.hpp"
#include "support/error.hpp"

namespace tarnell::release {

// The runtime-bundle signing mode, with the arguments after "seal-runtime": seals with the key
// that must match the release key built into this program, and checks the sealed folder with
// `check` (the launcher's own verification of a runtime bundle).
Status run_seal_runtime(std::span<const std::string> arguments, const SealedBundleCheck& check);

// The check of a freshly installed launcher, with the arguments after
// "check-installed-launcher". Writes its own messages; true on success.
bool run_installed_launcher_check(std::span<const std::string> arguments);

}  // namespace tarnell::release
