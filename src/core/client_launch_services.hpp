#pragma once
// What a game start needs of the installed client's signed release and of its update lock, as
// plain values: the start lives beside the release and updater code, not above it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnell::core {

// One file of the signed release as the launch checks see it.
struct LaunchFileEntry {
  std::string path;  // client-relative, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex
  bool preserve = false;
  std::uint64_t language_mask = 0;  // 0: every language (bundle files always)
};

// The opened and validated signed document of the installed client.
struct LaunchRelease {
  std::string loader;  // client-relative path of the game program
  std::vector<LaunchFileEntry> files;
};

// A held launch guard: the shared update lock of the client folder. Releasing the last copy
// releases the lock. What it holds is the updater's business.
using LaunchGuardHold = std::shared_ptr<const void>;

// The client's services that a start calls in its own order. Filled by the updater's side
// (client::client_launch_services); tests may hand in their own.
struct ClientLaunchServices {
  // The shared update lock of the client folder, refused while an update runs or a replacement
  // journal is left over.
  std::function<Result<LaunchGuardHold>(const std::filesystem::path& client_folder)> take_guard;
  // Opens the signed document (a release manifest, or with `bundle` an installed-client bundle
  // manifest) with the release key and validates it.
  std::function<Result<LaunchRelease>(std::string_view document, bool bundle)> open_release;
  // Makes "crash-reports/<id>" in the service folder that the guard holds.
  std::function<Status(const LaunchGuardHold& guard, std::string_view id)> make_crash_context;
};

}  // namespace tarnell::core
