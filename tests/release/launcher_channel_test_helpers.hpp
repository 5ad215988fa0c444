#pragma once
// Launcher-update channel documents for tests: a valid channel as JSON, signed as it travels,
// and the handle of a channel kept in a test folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/net.hpp"
#include "release/launcher_update_channel.hpp"

namespace tarnell::test {

inline const std::string kPackageDigest(64, 'a');

// An application entry of `platform` at `version`, its package "<version>/Tarnell-Launcher-
// <version><suffix>" of `size` bytes with digest `sha256`.
nlohmann::json channel_application(std::string platform, std::string version, std::uint64_t size = 1000,
                                   std::string sha256 = kPackageDigest);
// An interface descriptor for launchers 2.0.0 to 2.9.9 with bridge 1.
nlohmann::json channel_interface(std::uint64_t size, std::string sha256, std::uint64_t revision = 1);

// A valid channel: created a day ago, expires in 30 days, no interface, one entry for this
// edition's platform at 2.1.22.
nlohmann::json channel_document(std::uint64_t sequence);
// The document signed with the repository test key.
std::string sealed_channel(const nlohmann::json& document);

// The HTTP client of the launcher, trusting the test CA (SSL_CERT_FILE set before it is built).
core::ApiClient trusted_http_client();

// A handle over `folder` for the channel address `address` (an https address), running 2.1.21.
std::shared_ptr<release::LauncherUpdateChannel> channel_handle(const std::filesystem::path& folder,
                                                               std::string address = "https://127.0.0.1:1/channel.json",
                                                               const core::ApiClient& http = {});

}  // namespace tarnell::test
