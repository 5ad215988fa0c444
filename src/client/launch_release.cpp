// Opening the installed client's signed document for a game start, and the launch guard.

#include "client/launch_release.hpp"

#include <memory>

#include "client/updater_lock.hpp"
#include "release/bundle_manifest.hpp"
#include "release/release_key.hpp"
#include "release/release_manifest.hpp"
#include "release/release_manifest_validation.hpp"

namespace tarnell::client {

// Bundle files get a language mask of 0, while release files keep their own. Paths and digests are
// moved out of the local manifest, so each branch validates before it takes anything.
Result<core::LaunchRelease> open_launch_release(std::string_view document, bool bundle, std::string_view key_pem) {
  core::LaunchRelease out;
  if (bundle) {
    auto manifest = TARNELL_TRY(release::open_signed_bundle_manifest(document, key_pem));
    // The document's own loader is passed as the expected one, so only the purpose is fixed here.
    TARNELL_TRY(release::validate_bundle_contract(manifest, release::kInstalledClientPurpose, manifest.executable));
    out.loader = std::move(manifest.executable);
    out.files.reserve(manifest.files.size());
    for (auto& file : manifest.files)
      out.files.push_back({std::move(file.path), file.size, std::move(file.sha256), file.preserve, 0});
    return out;
  }
  auto manifest = TARNELL_TRY(release::open_signed_manifest(document, key_pem));
  TARNELL_TRY(release::validate_release_manifest(manifest));
  out.loader = std::move(manifest.gameExecutable);
  out.files.reserve(manifest.files.size());
  for (auto& file : manifest.files)
    out.files.push_back({std::move(file.path), file.size, std::move(file.sha256), file.preserve, file.languageMask});
  return out;
}

core::ClientLaunchServices client_launch_services() {
  core::ClientLaunchServices services;
  services.take_guard = [](const std::filesystem::path& client_folder) -> Result<core::LaunchGuardHold> {
    auto lock = TARNELL_TRY(guard_launch_against_update(client_folder));
    // The lock moves to the heap behind a type-erased pointer that still remembers how to destroy
    // an UpdateLock, so it lives until the last copy of the hold is gone.
    return std::shared_ptr<const void>(std::make_shared<const UpdateLock>(std::move(lock)));
  };
  services.open_release = [](std::string_view document, bool bundle) {
    return open_launch_release(document, bundle, release::built_in_release_key());
  };
  services.make_crash_context = [](const core::LaunchGuardHold& guard, std::string_view id) -> Status {
    // The cast is unchecked: `guard` must be a non-null hold made by take_guard above, the one
    // place here that knows the erased type.
    return make_crash_context_folder(*static_cast<const UpdateLock*>(guard.get()), id);
  };
  return services;
}

}  // namespace tarnell::client
