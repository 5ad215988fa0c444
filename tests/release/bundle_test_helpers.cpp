/*
 * Turns a manifest into the object form that the reader accepts, and seals the compact text of
 * that same JSON, so plain and signed tests share one spelling.
 */
#include "release/bundle_test_helpers.hpp"

#include "release/release_test_helpers.hpp"

namespace tarnell::test {

nlohmann::json bundle_manifest_json(const release::BundleManifest& manifest) {
  // Starts as an array so that a manifest without files gives [] and not null.
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : manifest.files)
    files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}, {"preserve", f.preserve}});
  // Stays null unless the manifest has packets, so the member is written either way.
  nlohmann::json packets = nullptr;
  if (manifest.protectedPackets)
    packets = {{"container", manifest.protectedPackets->container},
               {"loaderSha256", manifest.protectedPackets->loaderSha256}};
  return {{"format", manifest.format},         {"purpose", manifest.purpose}, {"version", manifest.version},
          {"executable", manifest.executable}, {"files", std::move(files)},   {"protectedPackets", std::move(packets)}};
}

std::string sealed_bundle_manifest(const release::BundleManifest& manifest, std::string_view private_pem) {
  return seal_text(bundle_manifest_json(manifest).dump(), private_pem);
}

}  // namespace tarnell::test
