// The installed client's signed document opened for a game start: release manifests and
// installed-client bundle manifests, signed by a test key, as the plain launch values.

#include "client/launch_release.hpp"

#include <gtest/gtest.h>

#include "release/bundle_test_helpers.hpp"
#include "release/release_envelope.hpp"
#include "release/release_manifest_test_helpers.hpp"
#include "release/release_signature.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::client {
namespace {

const test::TestKeyPair& keys() { return test::generated_release_keys(); }

// Signs the manifest as it is given, without validating it first, so a test can put a good
// signature on an inconsistent release.
std::string sealed_manifest(const release::Manifest& manifest) {
  auto key = release::read_private_key_pem(keys().private_pem);
  auto envelope = release::write_envelope(test::manifest_json(manifest), *key);
  EXPECT_TRUE(envelope) << envelope.error().full_text();
  return *envelope;
}

TEST(LaunchRelease, ReleaseManifestGivesLoaderAndFilesWithTheirLanguages) {
  auto manifest = test::basic_manifest();
  // A zero mask on one file shows that zero is passed on as it stands and not replaced.
  manifest.files[1].languageMask = 0;
  // The flag selects how the document is read: false as a release manifest, true as an
  // installed-client bundle.
  auto opened = open_launch_release(sealed_manifest(manifest), false, keys().public_pem);
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(opened->loader, "system/L2.exe");
  // Stops the test on a different count, because the loop reads both lists by the same index. The
  // files must also keep the manifest's order.
  ASSERT_EQ(opened->files.size(), manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    EXPECT_EQ(opened->files[i].path, manifest.files[i].path);
    EXPECT_EQ(opened->files[i].size, manifest.files[i].size);
    EXPECT_EQ(opened->files[i].sha256, manifest.files[i].sha256);
    EXPECT_EQ(opened->files[i].preserve, manifest.files[i].preserve);
    EXPECT_EQ(opened->files[i].language_mask, manifest.files[i].languageMask);
  }
  // Another key, or a bundle reading of a release, is refused.
  EXPECT_FALSE(open_launch_release(sealed_manifest(manifest), false, test::other_release_keys().public_pem));
  EXPECT_FALSE(open_launch_release(sealed_manifest(manifest), true, keys().public_pem));
  // A signed but inconsistent release fails its validation.
  manifest.gameExecutable = "system/Missing.exe";
  // Sealed again after the change, so the signature is good; the new executable name has no entry
  // added to the file list.
  EXPECT_FALSE(open_launch_release(sealed_manifest(manifest), false, keys().public_pem));
}

TEST(LaunchRelease, InstalledClientBundleMustKeepItsContract) {
  release::BundleManifest bundle;
  bundle.format = 1;
  bundle.purpose = std::string(release::kInstalledClientPurpose);
  bundle.version = "1.0.0";
  bundle.executable = "system/l2.exe";
  // The digests are just 64 hex letters. Opening gets the document, the flag and the key but no
  // folder, so no file has to exist or match.
  bundle.files = {{"system/l2.exe", 3, std::string(64, 'a'), false},
                  {std::string(release::kIntegrityHostFile), 1, std::string(64, 'b'), false},
                  {std::string(release::kNativeLauncherFile), 1, std::string(64, 'c'), false}};
  auto opened = open_launch_release(test::sealed_bundle_manifest(bundle, keys().private_pem), true, keys().public_pem);
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(opened->loader, "system/l2.exe");
  ASSERT_EQ(opened->files.size(), 3u);
  EXPECT_EQ(opened->files[0].sha256, std::string(64, 'a'));
  // A bundle entry is made of path, size, digest and the preserve flag, so there is no mask to
  // carry over and the value is 0.
  EXPECT_EQ(opened->files[0].language_mask, 0u);

  // Only the purpose changes and the bundle is signed again with the right key, so the refusal
  // comes from the purpose and not from the signature.
  bundle.purpose = std::string(release::kLinuxWineRuntimePurpose);
  EXPECT_FALSE(open_launch_release(test::sealed_bundle_manifest(bundle, keys().private_pem), true, keys().public_pem));
}

}  // namespace
}  // namespace tarnell::client
