#pragma once
// The client's service folder ".tarnell" inside a game-client folder, reached through folder
// handles only, and the capped reading of its files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths_beneath.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::string_view kServiceFolderName = ".tarnell";
inline constexpr std::uint64_t kServiceFileCap = 67'108'864;  // 64 MiB

// One opened client folder with its service folder; the handles close with the value.
struct ServiceFolder {
  core::FileHandle client;   // the client folder itself
  core::FileHandle service;  // ".tarnell" beneath it
};

// Opens the service folder of `client_root`. With `create` clear, a missing client folder or a
// missing ".tarnell" yields nothing; with it set, both are created. A link on the way fails.
Result<std::optional<ServiceFolder>> open_client_service_folder(const std::filesystem::path& client_root,
                                                                 bool create);

// The bytes of `name` in the service folder, nothing when it is absent; over 64 MiB is
// "Служебный файл слишком большой".
Result<std::optional<std::string>> read_service_file(const core::FileHandle& service, std::string_view name);

}  // namespace tarnell::client
