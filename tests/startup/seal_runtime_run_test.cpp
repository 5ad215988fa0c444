// The launcher program's hidden signing mode run as a child process on a small runtime bundle:
// what it writes, what it prints on either stream, its exit codes, and what it leaves alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "release/bundle_manifest.hpp"
#include "release/release_key.hpp"
#include "release/seal_runtime.hpp"
#include "release/seal_test_helpers.hpp"
#include "startup/launcher_run_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

const std::string kSealed = "Подпись и все файлы среды проверены\n";

struct SealRun {
  SealRun() {
    write_runtime_bundle(bundle);
    key = dir.write("keys/release.pem", repository_test_keys().private_pem);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()}, {"TARNELL_NATIVE_DATA", (dir.path() / "data").string()}};
  }
  LauncherRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), "seal-runtime");
    return run_launcher(launcher_binary(), args, env());
  }
  LauncherRun seal(const fs::path& folder) const { return run(seal_arguments(folder, key)); }

  TempDir dir;
  fs::path bundle = dir.path() / "bundle";
  fs::path key;
};

TEST(SealRuntimeRun, TheProgramSealsWithTheReleaseKeyAndChecksTheFolder) {
  if (release::built_in_release_key().empty()) GTEST_SKIP() << "this build embeds no release key";
  SealRun box;
  auto run = box.seal(box.bundle);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kSealed);
  EXPECT_EQ(run.err, "");
  auto manifest = release::open_signed_bundle_manifest(box.dir.read("bundle/runtime-manifest.json"),
                                                       release::built_in_release_key());
  ASSERT_TRUE(manifest) << manifest.error().full_text();
  EXPECT_EQ(manifest->purpose, release::kLinuxWineRuntimePurpose);
  EXPECT_EQ(manifest->files.size(), 5u);
  // No window, no data folder, no profile: nothing but the manifest was made.
  EXPECT_FALSE(fs::exists(box.dir.path() / "data"));
  EXPECT_FALSE(fs::exists(box.dir.path() / "home"));

  // Sealed once only.
  run = box.seal(box.bundle);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Опись уже существует; используйте новую сборочную копию")) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n"));
}

TEST(SealRuntimeRun, RefusalsEndWithOneAndTheirTextOnStandardError) {
  SealRun box;
  const auto other = generate_test_keys(3072);
  const auto wrong_key = box.dir.write("keys/other.pem", other.private_pem);
  const auto not_key = box.dir.write("keys/text.pem", "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  } cases[] = {
      {{}, std::string(release::kSealUsage) + "\n"},
      {{"--bundle", box.bundle.string()}, std::string(release::kSealUsage) + "\n"},
      {seal_arguments(box.bundle, box.bundle / "k.pem"), "Закрытый ключ должен быть вне комплекта\n"},
      {seal_arguments(box.bundle, box.key, "1", "osx-x64"), "Неверная платформа\n"},
      {seal_arguments(box.bundle, wrong_key), "Ключ не соответствует закреплённому ключу Tarnell\n"},
      {seal_arguments(box.bundle, not_key), "Неверный ключ подписи"},
  };
  for (const auto& c : cases) {
    auto run = box.run(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.err_start;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
  }
  EXPECT_FALSE(fs::exists(box.bundle / "runtime-manifest.json"));

  // A FIFO in the bundle is named by the error, and the run does not wait on it.
  ASSERT_EQ(::mkfifo((box.bundle / "runtime/pipe").c_str(), 0600), 0);
  auto run = box.seal(box.bundle);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Нужен обычный файл без дополнительных жёстких ссылок: ")) << run.err;
  EXPECT_NE(run.err.find("runtime/pipe"), std::string::npos) << run.err;
}

// The check of a sealed bundle refuses a folder name that is not UTF-8, or that matches another
// name beside it but for letter case, so the seal does too, empty folder or not, before it
// writes anything: the same folder seals once the name is gone.
TEST(SealRuntimeRun, AFolderNameThatTheCheckWouldRefuseIsRefusedBeforeAnythingIsWritten) {
  if (release::built_in_release_key().empty()) GTEST_SKIP() << "this build embeds no release key";
  SealRun box;
  struct Case {
    const char* folder;  // made, with `inside` below it, and removed after the run
    const char* inside;
    const char* refusal;
  };
  // clang-format off
  const Case cases[] = {
      {"runtime/lib/\xc3(", "", "Неверное имя файла: "},
      {"runtime/tmp\xff", "empty", "Неверное имя файла: "},
      {"runtime/LIB", "", "Конфликт регистра или файла и каталога: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::create_directories(box.bundle / c.folder / c.inside);
    auto run = box.seal(box.bundle);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.refusal)) << run.err;
    EXPECT_FALSE(fs::exists(box.bundle / "runtime-manifest.json"));
    fs::remove_all(box.bundle / c.folder);
  }
  auto sealed = box.seal(box.bundle);
  EXPECT_EQ(sealed.exit_code, 0) << sealed.err;
  EXPECT_EQ(sealed.out, kSealed);
}

TEST(SealRuntimeRun, AnErrorAboutAHugePathIsCutTo1024Bytes) {
  if (release::built_in_release_key().empty()) GTEST_SKIP() << "this build embeds no release key";
  SealRun box;
  fs::path deep = box.dir.path();
  for (int i = 0; i < 12; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  write_runtime_bundle(deep);
  box.dir.write(fs::relative(deep / "runtime-manifest.json", box.dir.path()).string(), "x");
  auto run = box.seal(deep);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Опись уже существует")) << run.err.substr(0, 200);
  EXPECT_LE(run.err.size(), 1025u);
  EXPECT_TRUE(run.err.ends_with("\n"));
}

}  // namespace
}  // namespace tarnell::test
