// A runtime bundle sealed by the signing mode and checked by the launcher's own verification, as
// the program does after sealing and before it starts a Wine runtime: the intact folder passes,
// and each change made to it afterwards is refused with its own text.

#include "client/installed_bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/temp_dir.hpp"
#include "release/seal_runtime.hpp"
#include "release/seal_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

const test::TestKeyPair& keys() { return test::generated_release_keys(); }

Status check_sealed(const fs::path& bundle, std::string_view key, std::string_view purpose,
                    std::string_view executable) {
  return verify_sealed_bundle(bundle, key, purpose, executable, CancellationToken());
}

std::string message_of(const Status& s) { return s ? "ok" : s.error().message; }

// A bundle at tmp/bundle sealed for `platform` with the trusted test key through the real check.
struct SealedBundle {
  explicit SealedBundle(const std::string& platform = "linux-x64") {
    test::write_runtime_bundle(bundle);
    const auto key = tmp.write("keys/seal.pem", keys().private_pem);
    sealed = release::seal_runtime_bundle(test::seal_arguments(bundle, key, "8.0.1", platform), keys().public_pem,
                                          check_sealed);
  }
  Status verify(std::string_view purpose = release::kLinuxWineRuntimePurpose) const {
    return check_sealed(bundle, keys().public_pem, purpose, test::kFixtureWine);
  }

  test::TempDir tmp;
  fs::path bundle = tmp.path() / "bundle";
  Status sealed;
};

TEST(SealedRuntime, ASealedBundlePassesTheLaunchersCheck) {
  for (const std::string platform : {"linux-x64", "osx-arm64"}) {
    SealedBundle b(platform);
    ASSERT_TRUE(b.sealed) << b.sealed.error().full_text();
    const auto purpose =
        platform == "linux-x64" ? release::kLinuxWineRuntimePurpose : release::kMacosWineRuntimePurpose;
    EXPECT_TRUE(b.verify(purpose)) << platform;
    // Checked for the other platform, or another loader, it is refused by its contract.
    const auto other = platform == "linux-x64" ? release::kMacosWineRuntimePurpose : release::kLinuxWineRuntimePurpose;
    EXPECT_EQ(message_of(b.verify(other)), "Некорректный подписанный комплект") << platform;
    EXPECT_EQ(message_of(check_sealed(b.bundle, keys().public_pem, purpose, "runtime/lib/libwine.so")),
              "Некорректный подписанный комплект");
    // Under another key nothing of it is trusted.
    EXPECT_EQ(message_of(check_sealed(b.bundle, test::other_release_keys().public_pem, purpose, test::kFixtureWine)),
              "Подпись выпуска не прошла проверку");
  }
}

TEST(SealedRuntime, EachChangeAfterSealingIsRefusedWithItsText) {
  const std::string mismatch = "Файл не соответствует подписанному комплекту: ";
  // clang-format off
  struct Case {
    std::string name;
    std::function<void(const SealedBundle&)> change;
    std::string message;
  } cases[] = {
      {"one byte of the loader",
       [](const SealedBundle& b) { b.tmp.write("bundle/runtime/bin/wine", "#!/bin/sh\nexec wine32 \"$@\"\n"); },
       mismatch + "runtime/bin/wine"},
      {"one byte of launcher.json",
       [](const SealedBundle& b) {
         std::string text = b.tmp.read("bundle/launcher.json");
         text[text.size() - 2] = '3';
         b.tmp.write("bundle/launcher.json", text);
       },
       mismatch + "launcher.json"},
      {"a file cut short", [](const SealedBundle& b) { fs::resize_file(b.bundle / "runtime/lib/libwine.so", 2999); },
       mismatch + "runtime/lib/libwine.so"},
      {"a file added to the runtime",
       [](const SealedBundle& b) { b.tmp.write("bundle/runtime/lib/evil.so", "x"); }, "Лишний файл в среде Wine"},
      {"an empty file added deep in the runtime",
       [](const SealedBundle& b) { b.tmp.write("bundle/runtime/share/wine/fonts/more/b.ttf", ""); },
       "Лишний файл в среде Wine"},
      {"a file replaced by a link to an equal copy",
       [](const SealedBundle& b) {
         b.tmp.write("copy.so", std::string(3000, 'w'));
         fs::remove(b.bundle / "runtime/lib/libwine.so");
         fs::create_symlink(b.tmp.path() / "copy.so", b.bundle / "runtime/lib/libwine.so");
       },
       "Ссылки и junction не поддерживаются"},
      {"a folder replaced by a link to an equal copy",
       [](const SealedBundle& b) {
         fs::rename(b.bundle / "runtime/share", b.tmp.path() / "share");
         fs::create_directory_symlink(b.tmp.path() / "share", b.bundle / "runtime/share");
       },
       "Ссылки и junction не поддерживаются"},
      {"a file replaced by a FIFO",
       [](const SealedBundle& b) {
         fs::remove(b.bundle / "README.txt");
         ASSERT_EQ(::mkfifo((b.bundle / "README.txt").c_str(), 0600), 0);
       },
       mismatch + "README.txt"},
      {"a file's letter case changed",
       [](const SealedBundle& b) { fs::rename(b.bundle / "runtime/lib/libwine.so", b.bundle / "runtime/lib/LibWine.so"); },
       "Регистр папки клиента не соответствует выпуску"},
      {"a folder's letter case changed",
       [](const SealedBundle& b) { fs::rename(b.bundle / "runtime/bin", b.bundle / "runtime/Bin"); },
       "Регистр папки клиента не соответствует выпуску"},
      {"the manifest changed by one byte",
       [](const SealedBundle& b) {
         std::string text = b.tmp.read("bundle/runtime-manifest.json");
         text[30] = text[30] == 'A' ? 'B' : 'A';
         b.tmp.write("bundle/runtime-manifest.json", text);
       },
       "Подпись выпуска не прошла проверку"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SealedBundle b;
    ASSERT_TRUE(b.sealed) << b.sealed.error().full_text();
    ASSERT_TRUE(b.verify());
    c.change(b);
    EXPECT_EQ(message_of(b.verify()), c.message) << c.name;
  }

  // A file outside the runtime folder that the manifest does not list is not the check's business.
  SealedBundle b;
  b.tmp.write("bundle/notes.txt", "x");
  EXPECT_TRUE(b.verify());
}

TEST(SealedRuntime, ABundleWithoutItsRuntimeFolderIsSealedButNotAccepted) {
  // The check after writing fails, the manifest stays, and the folder cannot be sealed again.
  test::TempDir tmp;
  const fs::path bundle = tmp.path() / "bundle";
  tmp.write("bundle/launcher.json", R"({"wineExecutable":"wine/bin/wine"})");
  tmp.write("bundle/wine/bin/wine", "w");
  const auto key = tmp.write("seal.pem", keys().private_pem);
  auto sealed = release::seal_runtime_bundle(test::seal_arguments(bundle, key), keys().public_pem, check_sealed);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().is_not_found()) << sealed.error().full_text();
  EXPECT_TRUE(fs::exists(bundle / "runtime-manifest.json"));
}

}  // namespace
}  // namespace tarnell::client
