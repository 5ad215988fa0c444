// The runtime-bundle signing mode on small bundle folders with keys made at test time: its
// options, the bundle's launcher.json, the walk of the folder and its refusals, the key checks,
// and the written manifest byte for byte. The check after sealing is handed in here; the
// launcher's own check of a sealed folder is exercised in the client tests.

#include "release/seal_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "release/release_envelope.hpp"
#include "release/seal_test_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;

const std::string kLink = "Ссылки и junction не поддерживаются";
const std::string kNoWine = "Нет Wine в конфигурации";
const std::string kBadKey = "Неверный ключ подписи";
const std::string kWrongKey = "Ключ не соответствует закреплённому ключу Tarnell";
const std::string kExists = "Опись уже существует; используйте новую сборочную копию";

// A prepared bundle at tmp/bundle and the private half of the trusted test key at tmp/keys.
struct SealFixture {
  SealFixture() {
    test::write_runtime_bundle(bundle);
    key = tmp.write("keys/seal.pem", keys().private_pem);
  }
  static const test::TestKeyPair& keys() { return test::generated_release_keys(); }

  Status seal(const std::vector<std::string>& arguments) {
    return seal_runtime_bundle(
        arguments, keys().public_pem,
        [this](const fs::path& folder, std::string_view pem, std::string_view purpose,
               std::string_view executable) -> Status {
          checks.push_back(folder.string() + "|" + std::string(purpose) + "|" + std::string(executable));
          EXPECT_EQ(pem, keys().public_pem);
          return check_result;
        });
  }
  Status seal(const std::string& version = "1.0.0", const std::string& platform = "linux-x64") {
    return seal(test::seal_arguments(bundle, key, version, platform));
  }
  fs::path manifest() const { return bundle / "runtime-manifest.json"; }
  std::string document() const {
    auto text = open_signed_text(tmp.read("bundle/runtime-manifest.json"), keys().public_pem, kBundleManifestDocument);
    return text ? *text : "unopened: " + text.error().message;
  }

  // Path and content of every entry of the bundle, links and FIFOs by their type.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
      const auto rel = fs::relative(entry.path(), tmp.path()).string();
      out[rel] = entry.is_symlink() ? "link" : entry.is_regular_file() ? tmp.read(rel) : "other";
    }
    return out;
  }

  test::TempDir tmp;
  fs::path bundle = tmp.path() / "bundle";
  fs::path key;
  std::vector<std::string> checks;
  Status check_result;
};

std::string message_of(const Status& s) { return s ? "ok" : s.error().message; }

std::string file_entry(const std::string& path, const std::string& content) {
  return R"({"path":")" + path + R"(","preserve":false,"sha256":")" + sha256_hex(content) + R"(","size":)" +
         std::to_string(content.size()) + "}";
}

TEST(SealRuntime, SealsEveryFileInByteOrderAndChecksTheFolderOnce) {
  SealFixture f;
  const std::string config = f.tmp.read("bundle/launcher.json");
  ASSERT_TRUE(f.seal()) << f.seal().error().full_text();

  const std::string expected = R"({"executable":"runtime/bin/wine","files":[)" + file_entry("README.txt", "") + "," +
                               file_entry("launcher.json", config) + "," +
                               file_entry("runtime/bin/wine", "#!/bin/sh\nexec wine64 \"$@\"\n") + "," +
                               file_entry("runtime/lib/libwine.so", std::string(3000, 'w')) + "," +
                               file_entry("runtime/share/wine/fonts/a.ttf", "font") +
                               R"(],"format":1,"purpose":"linux-wine-runtime","version":"1.0.0"})";
  EXPECT_EQ(f.document(), expected);
  EXPECT_EQ(f.checks, std::vector<std::string>{f.bundle.string() + "|linux-wine-runtime|runtime/bin/wine"});

  // The envelope: three members in order, compact, no line break at the end, readable by others.
  const std::string envelope = f.tmp.read("bundle/runtime-manifest.json");
  EXPECT_TRUE(envelope.starts_with(R"({"format":2,"payload":")")) << envelope.substr(0, 40);
  EXPECT_NE(envelope.find(R"(","signature":")"), std::string::npos);
  EXPECT_TRUE(envelope.ends_with("\"}"));
  struct stat st {};
  ASSERT_EQ(::stat(f.manifest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0004, 0004u);

  // Sealed again in a fresh copy: the same payload (the salt makes the signatures differ).
  SealFixture copy;
  ASSERT_TRUE(copy.seal());
  auto a = read_envelope(envelope);
  auto b = read_envelope(copy.tmp.read("bundle/runtime-manifest.json"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, b->payload);
  EXPECT_NE(a->signature, b->signature);
}

TEST(SealRuntime, ThePlatformNamesThePurpose) {
  SealFixture f;
  ASSERT_TRUE(f.seal("2026.12.26+b_7", "osx-arm64"));
  EXPECT_NE(f.document().find(R"("purpose":"macos-wine-runtime","version":"2026.12.26+b_7"})"), std::string::npos);
}

TEST(SealRuntime, OptionsAreCheckedBeforeAnythingIsRead) {
  SealFixture f;
  const std::string b = f.bundle.string();
  const std::string k = f.key.string();
  const std::string t = f.tmp.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, std::string(kSealUsage)},
      {{"--bundle", b, "--key", k, "--version", "1", "--platform"}, std::string(kSealUsage)},
      {{"--bundle", b, "--key", k, "--version", "1", "--platform", "linux-x64", "x"}, std::string(kSealUsage)},
      {{"--bundle", b, "--bundle", b, "--key", k, "--platform", "linux-x64"}, "Неверный параметр подписи"},
      {{"--bundle", b, "--key", k, "--version", "1", "--PLATFORM", "linux-x64"}, "Неверный параметр подписи"},
      {{"--bundle", b, "--key", k, "--version", "1", "linux-x64", "--platform"}, "Неверный параметр подписи"},
      {{"--bundle", "bundle", "--key", k, "--version", "1", "--platform", "linux-x64"},
       "Нужна абсолютная папка без переходов к родителю"},
      {{"--bundle", b + "/../bundle", "--key", k, "--version", "1", "--platform", "linux-x64"},
       "Нужна абсолютная папка без переходов к родителю"},
      {{"--bundle", b, "--key", "seal.pem", "--version", "1", "--platform", "linux-x64"},
       "Нужна абсолютная папка без переходов к родителю"},
      {{"--bundle", b, "--key", b + "/keys/seal.pem", "--version", "1", "--platform", "linux-x64"},
       "Закрытый ключ должен быть вне комплекта"},
      {{"--bundle", b, "--key", b, "--version", "1", "--platform", "linux-x64"},
       "Закрытый ключ должен быть вне комплекта"},
      {{"--bundle", b, "--key", t + "/./bundle/seal.pem", "--version", "1", "--platform", "linux-x64"},
       "Закрытый ключ должен быть вне комплекта"},
      {{"--bundle", t + "//bundle/.", "--key", b + "/runtime/seal.pem", "--version", "1", "--platform", "linux-x64"},
       "Закрытый ключ должен быть вне комплекта"},
      {{"--bundle", b, "--key", k, "--version", "1", "--platform", "win-x64"}, "Неверная платформа"},
      {{"--bundle", b, "--key", k, "--version", "1", "--platform", "Linux-x64"}, "Неверная платформа"},
      {{"--bundle", b, "--key", k, "--version", "", "--platform", "linux-x64"}, "Неверная версия"},
      {{"--bundle", b, "--key", k, "--version", "-1", "--platform", "linux-x64"}, "Неверная версия"},
      {{"--bundle", b, "--key", k, "--version", "1/2", "--platform", "linux-x64"}, "Неверная версия"},
      {{"--bundle", b, "--key", k, "--version", std::string(41, '1'), "--platform", "linux-x64"}, "Неверная версия"},
  };
  const auto before = f.snapshot();
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(message_of(f.seal(c.args)), c.message) << shown;
  }
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_TRUE(f.checks.empty());

  // A key inside the bundle is refused before the bundle is looked at: here there is none.
  const auto gone = (f.tmp.path() / "absent").string();
  EXPECT_EQ(
      message_of(f.seal({"--version", "1", "--platform", "linux-x64", "--key", gone + "/k.pem", "--bundle", gone})),
      "Закрытый ключ должен быть вне комплекта");
  // 40 bytes is a valid version.
  EXPECT_TRUE(f.seal(std::string(40, '9')));
}

TEST(SealRuntime, TheBundlesLauncherJsonMustNameWine) {
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {"[\"runtime/bin/wine\"]", kNoWine},
      {"\"runtime/bin/wine\"", kNoWine},
      {"{}", kNoWine},
      {R"({"wineExecutable":7})", kNoWine},
      {R"({"wineExecutable":null})", kNoWine},
      // Not JSON, a member twice, trailing text: the reader's own errors.
      {R"({"wineExecutable":)", ""},
      {R"({"wineExecutable":"a","wineExecutable":"runtime/bin/wine"})", ""},
      {R"({"wineExecutable":"runtime/bin/wine"} x)", ""},
      // Named, but not a file of the bundle: the contract.
      {R"({"wineExecutable":"runtime/bin/wine64"})", "Нет загрузчика в комплекте"},
      {R"({"wineExecutable":"../wine"})", "Нет загрузчика в комплекте"},
      {std::string(65'537, ' '), "Файл слишком большой"},
  };
  for (const auto& c : cases) {
    SealFixture f;
    f.tmp.write("bundle/launcher.json", c.config);
    const auto sealed = f.seal();
    ASSERT_FALSE(sealed) << c.config.substr(0, 80);
    if (c.message.empty()) {
      EXPECT_NE(sealed.error().message, kNoWine) << c.config;
    } else {
      EXPECT_EQ(sealed.error().message, c.message) << c.config.substr(0, 80);
    }
    EXPECT_FALSE(fs::exists(f.manifest()));
  }
  // 64 KiB of configuration is read.
  SealFixture f;
  std::string config = R"({"wineExecutable":"runtime/bin/wine"})";
  config.insert(config.size() - 1, 65'536 - config.size(), ' ');
  f.tmp.write("bundle/launcher.json", config);
  EXPECT_TRUE(f.seal());

  SealFixture none;
  fs::remove(none.bundle / "launcher.json");
  auto missing = none.seal();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().full_text();
}

TEST(SealRuntime, ABundleIsSealedOnlyOnce) {
  SealFixture f;
  ASSERT_TRUE(f.seal());
  const auto sealed = f.snapshot();
  EXPECT_EQ(message_of(f.seal()), kExists);
  EXPECT_EQ(f.snapshot(), sealed);

  // A link of that name counts too, even one that leads nowhere, and is never written through.
  SealFixture linked;
  fs::create_symlink(linked.tmp.path() / "elsewhere.json", linked.manifest());
  EXPECT_EQ(message_of(linked.seal()), kExists);
  EXPECT_FALSE(fs::exists(linked.tmp.path() / "elsewhere.json"));

  // A failed check after writing leaves the manifest, so the folder is not sealed twice.
  SealFixture failing;
  failing.check_result = fail("Файл не соответствует подписанному комплекту: x");
  EXPECT_EQ(message_of(failing.seal()), "Файл не соответствует подписанному комплекту: x");
  EXPECT_TRUE(fs::exists(failing.manifest()));
  failing.check_result = {};
  EXPECT_EQ(message_of(failing.seal()), kExists);
}

TEST(SealRuntime, TheWalkRefusesWhatIsNotAPlainFileAndPathsTheLauncherCannotTake) {
  struct Case {
    std::string name;
    std::function<void(SealFixture&)> prepare;
    std::string message;
  } cases[] = {
      {"link to a file",
       [](SealFixture& f) { fs::create_symlink(f.bundle / "README.txt", f.bundle / "runtime/lib/l"); }, kLink},
      {"link to a folder", [](SealFixture& f) { fs::create_directory_symlink(f.bundle / "runtime", f.bundle / "rt"); },
       kLink},
      {"dangling link", [](SealFixture& f) { fs::create_symlink("/nonexistent", f.bundle / "runtime/share/x"); },
       kLink},
      {"FIFO", [](SealFixture& f) { ASSERT_EQ(::mkfifo((f.bundle / "runtime/pipe").c_str(), 0600), 0); },
       "Нужен обычный файл без дополнительных жёстких ссылок"},
      {"name that is not UTF-8", [](SealFixture& f) { f.tmp.write("bundle/runtime/bad\xff.dll", "x"); },
       "Неверное имя файла"},
      {"folder name that is not UTF-8", [](SealFixture& f) { f.tmp.write("bundle/\xc3(/x.dll", "x"); },
       "Неверное имя файла"},
      {"empty folder named not in UTF-8",
       [](SealFixture& f) { fs::create_directories(f.bundle / "runtime/share/\xff"); }, "Неверное имя файла"},
      {"backslash in a name", [](SealFixture& f) { f.tmp.write("bundle/runtime\\bin\\wine", "x"); },
       "Недопустимый путь выпуска"},
      {"path beyond 240 units",
       [](SealFixture& f) { f.tmp.write("bundle/runtime/" + std::string(200, 'a') + "/" + std::string(40, 'b'), "x"); },
       "Недопустимый путь выпуска"},
      {"Windows device name", [](SealFixture& f) { f.tmp.write("bundle/runtime/CON.txt", "x"); },
       "Имя устройства Windows в выпуске"},
      {"two paths alike but for case", [](SealFixture& f) { f.tmp.write("bundle/Runtime/bin/wine", "x"); },
       "Конфликт регистра или файла и каталога"},
      {"empty folder named like another but for case",
       [](SealFixture& f) { fs::create_directories(f.bundle / "runtime/LIB"); },
       "Конфликт регистра или файла и каталога"},
  };
  for (const auto& c : cases) {
    SealFixture f;
    c.prepare(f);
    const auto before = f.snapshot();
    const auto sealed = f.seal();
    EXPECT_EQ(message_of(sealed), c.message) << c.name;
    if (!sealed) {
      EXPECT_TRUE(sealed.error().file_path().has_value()) << c.name;
    }
    EXPECT_EQ(f.snapshot(), before) << c.name;
    EXPECT_TRUE(f.checks.empty()) << c.name;
  }

  // Hard links are plain files: the manifest pins their content.
  SealFixture hard;
  fs::create_hard_link(hard.bundle / "runtime/lib/libwine.so", hard.bundle / "runtime/lib/libwine.so.1");
  ASSERT_TRUE(hard.seal());
  EXPECT_NE(hard.document().find("runtime/lib/libwine.so.1"), std::string::npos);
}

TEST(SealRuntime, TheBundleFolderItselfMustBeFreeOfLinks) {
  SealFixture f;
  const fs::path linked = f.tmp.path() / "linked";
  fs::create_directory_symlink(f.bundle, linked);
  EXPECT_EQ(message_of(f.seal(test::seal_arguments(linked, f.key))), kLink);
  const fs::path inner = linked / "runtime";
  EXPECT_EQ(message_of(f.seal(test::seal_arguments(inner, f.key))), kLink);
  EXPECT_FALSE(fs::exists(f.manifest()));
}

TEST(SealRuntime, OnlyThePrivateHalfOfTheTrustedKeySeals) {
  const auto small = test::generate_test_keys(2048);
  const auto big = test::generate_test_keys(4096);
  struct Case {
    std::string name;
    std::string key_file;
    std::string message;
  } cases[] = {
      {"text", "not a key at all\n", kBadKey},
      {"empty", "", kBadKey},
      {"not UTF-8", "-----BEGIN PRIVATE KEY-----\n\xff\xfe\n-----END PRIVATE KEY-----\n", kBadKey},
      {"the public half", SealFixture::keys().public_pem, kBadKey},
      {"cut short", SealFixture::keys().private_pem.substr(0, 400), kBadKey},
      {"another 4096-bit key", big.private_pem, kWrongKey},
      {"another 3072-bit key", test::other_release_keys().private_pem, kWrongKey},
      {"above 32 KiB", SealFixture::keys().private_pem + std::string(32'768, '\n'), "Файл слишком большой"},
  };
  for (const auto& c : cases) {
    SealFixture f;
    f.tmp.write("keys/seal.pem", c.key_file);
    const auto before = f.snapshot();
    EXPECT_EQ(message_of(f.seal()), c.message) << c.name;
    EXPECT_EQ(f.snapshot(), before) << c.name;
  }

  // The PKCS#1 form of the trusted key seals like its PKCS#8 form, and 32 KiB of file is read.
  SealFixture pkcs1;
  std::string pem = test::pkcs1_private_pem(SealFixture::keys().private_pem);
  pem.append(32'768 - pem.size(), '\n');
  pkcs1.tmp.write("keys/seal.pem", pem);
  EXPECT_TRUE(pkcs1.seal());

  // A pair below 3072 bits is refused even when it is the trusted one.
  test::TempDir tmp;
  test::write_runtime_bundle(tmp.path() / "bundle");
  const auto key = tmp.write("small.pem", small.private_pem);
  auto sealed = seal_runtime_bundle(test::seal_arguments(tmp.path() / "bundle", key), small.public_pem,
                                    [](auto&&...) -> Status { return {}; });
  EXPECT_EQ(message_of(sealed), kWrongKey);

  // The key hard-linked into the bundle is the key inside it: never listed, never shipped.
  SealFixture linked;
  fs::create_hard_link(linked.key, linked.bundle / "runtime/share/key.pem");
  const auto before = linked.snapshot();
  EXPECT_EQ(message_of(linked.seal()), "Закрытый ключ должен быть вне комплекта");
  EXPECT_EQ(linked.snapshot(), before);

  // A missing key file, or a link to the key, is refused.
  SealFixture f;
  fs::remove(f.key);
  auto missing = f.seal();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  f.tmp.write("real.pem", SealFixture::keys().private_pem);
  fs::create_symlink(f.tmp.path() / "real.pem", f.key);
  EXPECT_EQ(message_of(f.seal()), kLink);
  // No key built into the program: nothing is sealed.
  SealFixture keyless;
  EXPECT_EQ(message_of(seal_runtime_bundle(test::seal_arguments(keyless.bundle, keyless.key), "",
                                           [](auto&&...) -> Status { return {}; })),
            "Ключ выпуска не читается");
}

}  // namespace
}  // namespace tarnell::release
