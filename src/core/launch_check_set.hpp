#pragma once
// The launch-check set of the configuration, checked and normalised once when the launcher
// context loads, and again by every launch that uses it.

#include "core/model_config.hpp"
#include "support/error.hpp"

namespace tarnell::core {

inline constexpr std::size_t kMaxLaunchCheckPaths = 256;
inline constexpr std::size_t kMaxZepBootstraps = 64;

// Each of deferredAssetRoots, requiredPaths and zepIntegrity.files: at most 256 entries, every
// entry a valid relative path (that check's error is returned), then lowered in place (ASCII
// letters only). zepIntegrity.bootstraps: at most 64 digests of 64 lowercase hex characters, and
// bootstraps and files both empty or both filled.
Status check_launch_check_set(LaunchVerification& verification);

}  // namespace tarnell::core
