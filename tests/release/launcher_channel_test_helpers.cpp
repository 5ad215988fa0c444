/*
 * Builds channel documents that are valid unless a test changes them, signs them, and sets up the
 * HTTP client and channel handle that tests work with. Changes belong between channel_document and
 * sealed_channel, since the signature covers the dumped text. The client and handle makers throw
 * on failure, so a test never goes on with an unusable one.
 */
#include "release/launcher_channel_test_helpers.hpp"

#include <stdexcept>

#include "doubles/http_double.hpp"
#include "release/release_server_helpers.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::test {

nlohmann::json channel_application(std::string platform, std::string version, std::uint64_t size, std::string sha256) {
  // A platform without a known suffix falls back to ".tar.gz", so an entry can still be built for
  // it.
  const auto suffix = release::package_suffix(platform).value_or(".tar.gz");
  // Has to come before the return statement, which moves platform and version away. Version 2.1.22
  // gives "2.1.22/Tarnell-Launcher-2.1.22" plus the suffix.
  const std::string file = version + "/Tarnell-Launcher-" + version + std::string(suffix);
  return {{"platform", std::move(platform)},
          {"version", std::move(version)},
          {"file", file},
          {"size", size},
          {"sha256", std::move(sha256)}};
}

// The revision also forms the version folder of the file: revision 0 gives "1.0.0/", still a valid
// version, so only the revision itself is wrong.
nlohmann::json channel_interface(std::uint64_t size, std::string sha256, std::uint64_t revision) {
  return {{"revision", revision},
          {"bridge", 1},
          {"minHost", "2.0.0"},
          {"maxHost", "2.9.9"},
          {"file", "1.0." + std::to_string(revision) + "/Tarnell-Launcher-ui.zip"},
          {"size", size},
          {"sha256", std::move(sha256)}};
}

nlohmann::json channel_document(std::uint64_t sequence) {
  // The dates follow the current time and lie 31 days apart, so the document stays fresh whenever
  // the tests run and keeps within the 93-day lifetime.
  return {{"format", 1},
          {"purpose", "tarnell-launcher-native"},
          {"sequence", sequence},
          {"created", time_from_now(-86'400)},
          {"expires", time_from_now(30 * 86'400)},
          {"interface", nullptr},
          {"applications", nlohmann::json::array({channel_application("linux-x64", "2.1.22")})}};
}

std::string sealed_channel(const nlohmann::json& document) { return seal_text(document.dump(), release_private_key()); }

core::ApiClient trusted_http_client() {
  TestCa::trust();
  auto api = core::build_http_client();
  if (!api) throw std::runtime_error(api.error().full_text());
  return *api;
}

std::shared_ptr<release::LauncherUpdateChannel> channel_handle(const std::filesystem::path& folder, std::string address,
                                                               const core::ApiClient& http) {
  release::LauncherChannelSettings settings;
  settings.folder = folder;
  settings.address = std::move(address);
  // One step below the 2.1.22 that channel_document offers, so that entry is newer than the
  // running launcher.
  settings.running_version = "2.1.21";
  settings.http = http;
  settings.release_key = release_public_key();
  auto handle = release::make_launcher_update_channel(std::move(settings));
  // Covers both an error and an empty pointer, so callers may dereference the result without
  // checking.
  if (!handle || !*handle) throw std::runtime_error("no channel handle");
  return *handle;
}

}  // namespace tarnell::test
