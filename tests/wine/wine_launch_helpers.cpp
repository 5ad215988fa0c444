/*
 * Prepares what a test needs to play the Windows test game from the launcher under Wine: a sealed
 * launcher folder, an installed client with its manifest, and a signed-in host. wine_page_host
 * runs the other steps in order and then points the host at their results, so paths, manifest
 * names and the key pair must agree between them. The steps report a failure to the running test
 * instead of returning it.
 */
#include "wine/wine_launch_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_store.hpp"
#include "client/installed_bundle.hpp"
#include "common/unprivileged_run.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "release/seal_runtime.hpp"
#include "session/page_desk_helpers.hpp"
#include "support/sha256.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {

// A file that cannot be opened gives an empty text, just as an empty file does.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace fs = std::filesystem;

namespace {

// The repository's private test key: the unprivileged rerun reads its copy.
fs::path sealing_key() {
  if (const char* copies = std::getenv("TARNELL_TEST_COPIES"))
    return fs::path(copies) / "keys/test-release-private.pem";
  return fs::path(TARNELL_SOURCE_DIR) / "tests/release/keys/test-release-private.pem";
}

}  // namespace

// The launcher's settings and Wine go into the folder first, so that they are there when it is
// sealed. A failed assertion leaves only this function: the caller goes on unless it checks for a
// fatal failure.
void seal_wine_runtime(const fs::path& launcher_folder) {
  fs::create_directories(launcher_folder);
  std::ofstream(launcher_folder / "launcher.json") << nlohmann::json{{"wineExecutable", kBundleWine}}.dump();
  copy_wine_into(launcher_folder);
  const std::vector<std::string> seal = {
      "--bundle", launcher_folder.string(), "--key", sealing_key().string(), "--version", "8.0", "--platform",
      "linux-x64"};
  // Gives the sealing step a verifier with a fresh cancellation token, which nothing here cancels.
  auto check = [](const fs::path& bundle, std::string_view key, std::string_view purpose, std::string_view program) {
    return client::verify_sealed_bundle(bundle, key, purpose, program, CancellationToken());
  };
  auto sealed = release::seal_runtime_bundle(seal, release_public_key(), check);
  ASSERT_TRUE(sealed) << sealed.error().full_text();
}

void install_wine_game_client(const fs::path& game, const fs::path& manifest_file) {
  fs::create_directories(game / "system");
  fs::copy_file(reachable_program(wine_game_program()), game / "system/l2.exe");
  release::BundleManifest manifest{.format = 1,
                                   .purpose = std::string(release::kInstalledClientPurpose),
                                   .version = "1.0.0",
                                   .executable = "system/l2.exe"};
  // Size and hash come from the content listed here, not from a later read of the disk: "host" is
  // recorded with size 4.
  for (const auto& [path, content] :
       std::map<std::string, std::string>{{"system/l2.exe", file_bytes(game / "system/l2.exe")},
                                          {std::string(release::kIntegrityHostFile), "host"},
                                          {std::string(release::kNativeLauncherFile), "native"}}) {
    // The game program was copied above, so only absent files are written. One left from an
    // earlier run would stay, and the manifest might not match it: start with a fresh folder.
    if (!fs::exists(game / path)) std::ofstream(game / path) << content;
    manifest.files.push_back({path, content.size(), sha256_hex(content), false});
  }
  fs::create_directories(manifest_file.parent_path());
  std::ofstream(manifest_file) << sealed_bundle_manifest(manifest, release_private_key());
}

void sign_in_for_wine_play(context::Host& host, const HttpDouble& site) {
  host.config.personalRouting = true;
  host.config.routingServer = 12;
  // Set before the session is stored, because the session is stored with this address.
  host.config.accountUrl = site.url("/ma/");
  host.state->with([](context::LauncherState& s) { s.settings.gameAccount = "hero01"; });
  ASSERT_TRUE(account::store_master_session(host.services->session_slot, host.data_folder, host.config.accountUrl,
                                            kWineSession));
}

context::Host wine_page_host(const fs::path& dir, const HttpDouble& site) {
  const fs::path app = dir / "app";
  seal_wine_runtime(app);
  install_wine_game_client(dir / "game", dir / "data/client-manifest.json");
  context::Host host = desk_test_host(dir / "data");
  host.release_key = release_public_key();
  host.launcher_folder = app;
  // A bare name: the manifest was written into the same "data" folder that the host was given.
  host.config.installedManifest = "client-manifest.json";
  host.config.wineExecutable = kBundleWine;
  host.config.runtimeManifest = std::string(release::kRuntimeManifestName);
  host.state->with([&](context::LauncherState& s) { s.settings.gameFolder = (dir / "game").string(); });
  seed_launcher_prefix(host.data_folder);
  sign_in_for_wine_play(host, site);
  return host;
}

}  // namespace tarnell::test
