#pragma once
// Bundle manifests for tests: written out as the JSON document the sealing tool signs, and sealed.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release/bundle_manifest.hpp"

namespace tarnell::test {

// Every member written; `protectedPackets` null when absent.
nlohmann::json bundle_manifest_json(const release::BundleManifest& manifest);

// The manifest's compact JSON sealed into an envelope with `private_pem`.
std::string sealed_bundle_manifest(const release::BundleManifest& manifest, std::string_view private_pem);

}  // namespace tarnell::test
