// The installed-bundle check on small bundle folders with manifests signed by a test key: what it
// hashes with and without launch verification settings, the letter case on the disk, the files
// a Wine runtime must not hold, its refusals, its progress records and its cancellation.

#include "client/installed_bundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/release_test_helpers.hpp"
#include "support/async.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using release::BundleFile;
using release::BundleManifest;

// Expected error texts, compared whole, so rewording a message in the checker breaks these tests.
// kMismatch ends in a colon and a space because the path from the manifest follows it. In order
// they say: the file does not match the signed bundle, the letter case differs from the release,
// an extra file in the Wine environment, links and junctions are not supported, the check was
// cancelled.
const std::string kMismatch = "Файл не соответствует подписанному комплекту: ";
const std::string kCase = "Регистр папки клиента не соответствует выпуску";
const std::string kExtra = "Лишний файл в среде Wine";
const std::string kLink = "Ссылки и junction не поддерживаются";
const std::string kCancelled = "Проверка отменена";

// Folds success and failure into one string, so a table can hold "ok" or a message in the same
// column.
std::string message_of(const Result<BundleManifest>& r) { return r ? "ok" : r.error().message; }

// A bundle folder under construction and its manifest, sealed and written when checked.
class BundleFixture {
 public:
  // The bundle folder is created even if nothing is added. The body can use `bundle` because the
  // members below are initialised before it runs.
  BundleFixture(std::string purpose, std::string executable) {
    manifest.format = 1;
    manifest.purpose = std::move(purpose);
    manifest.version = "1.0.0";
    manifest.executable = std::move(executable);
    fs::create_directories(bundle);
  }

  // Writes the file into the bundle and lists it with its real size and digest.
  BundleFile& add(const std::string& path, const std::string& content, bool preserve = false) {
    // The returned reference points into `manifest.files`, and the next add may move the entries.
    // Use it or copy from it before adding another file.
    write(path, content);
    manifest.files.push_back({path, content.size(), sha256_hex(content), preserve});
    return manifest.files.back();
  }
  // Touches the disk only. On a listed path it leaves the old size and digest in the manifest,
  // which is how the tests make a file wrong; on a new path it makes an unlisted file.
  void write(const std::string& path, const std::string& content) const { tmp.write("bundle/" + path, content); }
  fs::path path(const std::string& relative) const { return bundle / relative; }

  // Seals the manifest as it stands now and checks the bundle against it.
  Result<BundleManifest> verify(const std::optional<core::LaunchVerification>& settings = std::nullopt,
                                const ProgressSink& progress = {}, const CancellationToken& token = {}) {
    // Sealing on each call lets a test change `manifest` between two checks and have the second
    // one see the change.
    seal();
    return check(settings, progress, token);
  }
  // Checks against the manifest sealed last.
  Result<BundleManifest> check(const std::optional<core::LaunchVerification>& settings = std::nullopt,
                               const ProgressSink& progress = {}, const CancellationToken& token = {}) const {
    // Purpose and executable come from the same manifest, so they agree with the sealed file.
    // Tests of a wrong purpose or executable call verify_installed_bundle themselves.
    return verify_installed_bundle(bundle, manifest_path, keys().public_pem, manifest.purpose, manifest.executable,
                                   settings, progress, token);
  }
  // The manifest lies beside the bundle folder, not in it, so it is no unlisted file of the bundle
  // and outlives a removal of that folder.
  void seal() const { tmp.write("manifest.json", test::sealed_bundle_manifest(manifest, keys().private_pem)); }

  // Path and content of every file of the temporary folder, to show that nothing changed.
  std::map<std::string, std::string> snapshot() const {
    // A folder is recorded as "/", so a folder that appears or vanishes shows up in the comparison
    // as well as a changed file.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
      out[entry.path().string()] = entry.is_regular_file() ? tmp.read(fs::relative(entry.path(), tmp.path())) : "/";
    return out;
  }

  static const test::TestKeyPair& keys() { return test::generated_release_keys(); }

  // Must stay the first member: `bundle` and `manifest_path` are built from its path, and members
  // are initialised in the order they are declared.
  test::TempDir tmp;
  fs::path bundle = tmp.path() / "bundle";
  fs::path manifest_path = tmp.path() / "manifest.json";
  BundleManifest manifest;
};

// An installed client: the loader, the protection program, the native launcher and a data file.
struct InstalledClient : BundleFixture {
  // Order and lengths matter to the tests. `data/a.dat` comes last, so a fault in it leaves three
  // files reported before it, and the contents are 14, 10, 15 and 6 bytes long.
  InstalledClient() : BundleFixture("installed-client", "system/L2.exe") {
    add("system/L2.exe", "loader program");
    add("zep_integrity_host", "protection");
    add("tarnell-launcher-native", "native launcher");
    add("data/a.dat", "data a");
  }
};

// A Linux Wine runtime with a portable protected client beside its loader.
struct WineRuntime : BundleFixture {
  WineRuntime() : BundleFixture("linux-wine-runtime", "client/bin/loader.exe") {
    // The digest is copied out at once, because the reference from add may not survive the next
    // add. It goes into protectedPackets below, next to the container's path.
    const std::string loader = add("client/bin/loader.exe", "portable loader").sha256;
    add("client/bin/client.assets", "packet container");
    add("runtime/bin/wine", "wine program");
    add("runtime/lib/wine/ntdll.so", "ntdll");
    manifest.protectedPackets = release::ProtectedPackets{"client/bin/client.assets", loader};
  }
};

// The required file `system/textures/req.dds` lies inside a deferred root on purpose: it shows
// that a required path wins over deferral. `data/required` is a folder, so it covers the files
// below it.
core::LaunchVerification quick_settings() {
  core::LaunchVerification v;
  v.enabled = true;
  v.deferProtectedPackets = true;
  v.deferredAssetRoots = {"media", "system/textures"};
  v.requiredPaths = {"data/required", "system/textures/req.dds"};
  return v;
}

std::vector<std::string> files_reported(const std::vector<TransferProgress>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.file.value_or("<none>"));
  return out;
}

TEST(InstalledBundle, AnIntactClientPassesAndReportsEveryFileInOrder) {
  InstalledClient b;
  std::vector<TransferProgress> records;
  auto verified = b.verify(std::nullopt, [&](const TransferProgress& p) { records.push_back(p); });
  ASSERT_TRUE(verified) << verified.error().full_text();
  // The manifest returned was read back from the signed file, so equality also shows that nothing
  // was lost on the way.
  EXPECT_EQ(*verified, b.manifest);

  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(files_reported(records),
            (std::vector<std::string>{"system/L2.exe", "zep_integrity_host", "tarnell-launcher-native", "data/a.dat"}));
  // Byte lengths of the four contents in manifest order, 45 together.
  const std::uint64_t total = 14 + 10 + 15 + 6;
  // Each file gives one record, made when it is finished, so fileDone equals fileTotal. `done` and
  // `filesDone` run over the whole check: after the second file 14 + 10 = 24 of 45 bytes and 2 of
  // 4 files. The struct is compared whole, so fields not set here must keep their defaults.
  TransferProgress second;
  second.phase = "check";
  second.done = 14 + 10;
  second.total = total;
  second.file = "zep_integrity_host";
  second.filesDone = 2;
  second.filesTotal = 4;
  second.fileDone = 10;
  second.fileTotal = 10;
  EXPECT_EQ(records[1], second);
  EXPECT_EQ(records.back().done, total);
  EXPECT_EQ(records.back().filesDone, 4u);
}

TEST(InstalledBundle, RefusesTheManifestFileBeforeLookingAtTheBundle) {
  InstalledClient b;
  b.seal();
  const auto& key = b.keys().public_pem;
  // Varies only the manifest path; the other arguments are right, so a refusal comes from that
  // path or from what it holds.
  auto verify_at = [&](const fs::path& manifest) {
    return verify_installed_bundle(b.bundle, manifest, key, b.manifest.purpose, b.manifest.executable, std::nullopt, {},
                                   {});
  };
  EXPECT_EQ(message_of(verify_at("manifest.json")), "Нужна абсолютная папка без переходов к родителю");
  // This path leads to the real manifest, yet the `..` in it is enough for a refusal.
  EXPECT_EQ(message_of(verify_at(b.tmp.path() / "bundle" / ".." / "manifest.json")),
            "Нужна абсолютная папка без переходов к родителю");
  auto missing = verify_at(b.tmp.path() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().full_text();
  fs::create_symlink(b.manifest_path, b.tmp.path() / "link.json");
  EXPECT_EQ(message_of(verify_at(b.tmp.path() / "link.json")), kLink);
  // A valid copy of the manifest reached through a linked parent folder: the link check covers the
  // folders above the file, not just the file itself.
  fs::create_directory(b.tmp.path() / "real");
  fs::copy_file(b.manifest_path, b.tmp.path() / "real" / "manifest.json");
  fs::create_directory_symlink(b.tmp.path() / "real", b.tmp.path() / "linked");
  EXPECT_EQ(message_of(verify_at(b.tmp.path() / "linked" / "manifest.json")), kLink);

  // Read with a cap of 64 MiB (a sparse file one byte longer).
  const fs::path huge = b.tmp.write("huge.json", "");
  fs::resize_file(huge, release::kMaxBundleManifestBytes + 1);
  EXPECT_EQ(message_of(verify_at(huge)), "Файл слишком большой");

  // A manifest signed by another key, or one that breaks the contract, is refused while the
  // bundle folder is not even there; the error names the manifest.
  fs::remove_all(b.bundle);
  b.tmp.write("forged.json", test::sealed_bundle_manifest(b.manifest, test::other_release_keys().private_pem));
  auto forged = verify_at(b.tmp.path() / "forged.json");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "Подпись выпуска не прошла проверку");
  EXPECT_EQ(forged.error().file_path(), (b.tmp.path() / "forged.json").string());
  // Differs from the signed `system/L2.exe` in one letter's case, so the executable is compared
  // exactly.
  auto other_loader = verify_installed_bundle(b.bundle, b.manifest_path, key, b.manifest.purpose, "system/l2.exe",
                                              std::nullopt, {}, {});
  EXPECT_EQ(message_of(other_loader), "Некорректный подписанный комплект");
  auto other_purpose = verify_installed_bundle(b.bundle, b.manifest_path, key, "linux-wine-runtime",
                                               b.manifest.executable, std::nullopt, {}, {});
  EXPECT_EQ(message_of(other_purpose), "Некорректный подписанный комплект");
}

TEST(InstalledBundle, AFileOfAnotherSizeOrContentFailsWithItsPath) {
  struct Case {
    std::string name;
    std::function<void(BundleFixture&)> change;
  };
  // The first change makes 7 bytes out of 6, so the size alone gives it away. The second keeps 6
  // bytes, so only the digest can tell. A folder at the file's path is reported with the same
  // message.
  const std::vector<Case> cases = {
      {"longer", [](BundleFixture& b) { b.write("data/a.dat", "data a+"); }},
      {"same size, other bytes", [](BundleFixture& b) { b.write("data/a.dat", "data b"); }},
      {"a folder in its place",
       [](BundleFixture& b) {
         fs::remove(b.path("data/a.dat"));
         fs::create_directories(b.path("data/a.dat/x"));
       }},
  };
  for (const auto& c : cases) {
    InstalledClient b;
    c.change(b);
    std::vector<std::string> reported;
    // Files are reported as they pass, so this list shows how far the check got before the
    // refusal.
    auto r = b.verify(std::nullopt, [&](const TransferProgress& p) { reported.push_back(*p.file); });
    EXPECT_EQ(message_of(r), kMismatch + "data/a.dat") << c.name;
    EXPECT_EQ(reported.size(), 3u) << c.name;  // the files before it
  }
}

TEST(InstalledBundle, AMissingFileFailsWithTheSystemsError) {
  InstalledClient b;
  fs::remove(b.path("data/a.dat"));
  auto r = b.verify();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found()) << r.error().full_text();
  // A missing file carries its full path on the disk in the error, while a mismatch names the
  // manifest's path in its message.
  EXPECT_EQ(r.error().file_path(), b.path("data/a.dat").string());
  fs::remove_all(b.path("data"));  // its folder too: the case check has nothing to compare
  EXPECT_TRUE(b.verify().error().is_not_found());
}

TEST(InstalledBundle, WindowsInfoIniIsNeverVerifiedInAnInstalledClient) {
  InstalledClient b;
  // Both files are listed with digests, then one is changed and the other deleted, so either would
  // fail if it were looked at. The name matches in any letter case and in different folders.
  b.add("system/WindowsInfo.ini", "first");
  b.add("data/windowsinfo.INI", "second");
  b.write("system/WindowsInfo.ini", "changed by the game");
  fs::remove(b.path("data/windowsinfo.INI"));
  std::vector<TransferProgress> records;
  auto r = b.verify(std::nullopt, [&](const TransferProgress& p) { records.push_back(p); });
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(records.size(), 4u);
  // Six files are listed but the total is 4: files passed over are left out of the count too, so
  // progress still ends at its total.
  EXPECT_EQ(records.back().filesTotal, 4u);

  // Only the installed client passes over them.
  WineRuntime w;
  w.add("runtime/WindowsInfo.ini", "runtime");
  w.write("runtime/WindowsInfo.ini", "changed");
  EXPECT_EQ(message_of(w.verify()), kMismatch + "runtime/WindowsInfo.ini");
}

// These cases need a file system that tells letter case apart, since some put two names on the
// disk that differ only in case.
TEST(InstalledBundle, ComparesTheLetterCaseOfCheckedPathsWithTheDisk) {
  struct Case {
    std::string name;
    std::function<void(BundleFixture&)> change;
    std::string expected;
  };
  // A second spelling beside the right one is refused, even though the listed file is there and
  // intact. Only the folders on the way to checked files are compared: `cfg` is on such a path, so
  // a bad name in it fails, while `other` holds nothing listed and is ignored. The byte FF never
  // occurs in UTF-8.
  const std::vector<Case> cases = {
      {"folder in other case", [](BundleFixture& b) { fs::rename(b.path("cfg"), b.path("Cfg")); }, kCase},
      {"file in other case", [](BundleFixture& b) { fs::rename(b.path("cfg/option.ini"), b.path("cfg/Option.ini")); },
       kCase},
      {"two names alike but for case", [](BundleFixture& b) { b.write("cfg/OPTION.ini", "other"); }, kCase},
      {"two folders alike but for case", [](BundleFixture& b) { b.write("CFG/x", "x"); }, kCase},
      {"Unicode case", [](BundleFixture& b) { fs::rename(b.path("cfg/Ж.txt"), b.path("cfg/ж.txt")); }, kCase},
      {"other names in other case elsewhere pass", [](BundleFixture& b) { b.write("Other/x", "x"); }, "ok"},
      {"a name that is not UTF-8 in a checked folder", [](BundleFixture& b) { b.write("cfg/bad\xff", "x"); },
       "Некорректное имя файла"},
      {"a name that is not UTF-8 elsewhere", [](BundleFixture& b) { b.write("other/bad\xff", "x"); }, "ok"},
  };
  for (const auto& c : cases) {
    InstalledClient b;
    b.add("cfg/option.ini", "option");
    b.add("cfg/Ж.txt", "zhe");
    c.change(b);
    EXPECT_EQ(message_of(b.verify()), c.expected) << c.name;
  }
}

TEST(InstalledBundle, LinksOnACheckedPathAreRefused) {
  {
    InstalledClient b;
    fs::remove(b.path("data/a.dat"));
    // The link's target holds the listed content, so size and digest would match. The refusal is
    // for the link alone, as with the moved folders in the next two blocks.
    b.tmp.write("elsewhere/a.dat", "data a");
    fs::create_symlink(b.tmp.path() / "elsewhere/a.dat", b.path("data/a.dat"));
    EXPECT_EQ(message_of(b.verify()), kLink);
  }
  {
    InstalledClient b;
    fs::rename(b.path("data"), b.tmp.path() / "data");
    fs::create_directory_symlink(b.tmp.path() / "data", b.path("data"));
    EXPECT_EQ(message_of(b.verify()), kLink);
  }
  {
    InstalledClient b;
    b.seal();
    fs::rename(b.bundle, b.tmp.path() / "real");
    fs::create_directory_symlink(b.tmp.path() / "real", b.bundle);
    EXPECT_EQ(message_of(verify_installed_bundle(b.bundle, b.manifest_path, b.keys().public_pem, b.manifest.purpose,
                                                 b.manifest.executable, std::nullopt, {}, {})),
              kLink);
    // A bundle folder given by a relative path gets the same refusal as a relative manifest path.
    EXPECT_EQ(message_of(verify_installed_bundle("bundle", b.manifest_path, b.keys().public_pem, b.manifest.purpose,
                                                 b.manifest.executable, std::nullopt, {}, {})),
              "Нужна абсолютная папка без переходов к родителю");
  }
}

TEST(InstalledBundle, ARuntimeHoldsOnlyListedFilesUnderRuntime) {
  {
    // The accepted side of the rule: a changed preserved file, an empty folder and an unlisted
    // file outside `runtime` may stand together in one intact runtime.
    WineRuntime b;
    fs::create_directories(b.path("runtime/tmp/empty"));  // empty folders are allowed
    b.write("client/notes.txt", "outside runtime");       // unlisted files outside it too
    b.add("runtime/etc/user.reg", "registry", true);      // preserved: listed, never hashed
    b.write("runtime/etc/user.reg", "changed by wine");
    b.add("runtime/share/readme.txt", "readme");
    auto r = b.verify();
    ASSERT_TRUE(r) << r.error().full_text();
  }
  struct Case {
    std::string name;
    std::function<void(BundleFixture&)> change;
    std::string expected;
  };
  // The bad name gives the extra-file message here because `runtime/other` holds no checked file,
  // so only the walk meets it. With backslashes the name is one file directly in `runtime`; it
  // would spell a listed path if they were read as separators, but still counts as extra.
  // `wine-link` points to a listed file and is refused all the same.
  const std::vector<Case> cases = {
      {"extra file", [](BundleFixture& b) { b.write("runtime/bin/extra.dll", "x"); }, kExtra},
      {"extra file deep down", [](BundleFixture& b) { b.write("runtime/a/b/c/d.txt", "x"); }, kExtra},
      // Beside a checked file, the case check sees it first.
      {"listed name in other case", [](BundleFixture& b) { b.write("runtime/bin/Wine", "x"); }, kCase},
      {"a name that is not UTF-8", [](BundleFixture& b) { b.write("runtime/other/bad\xff", "x"); }, kExtra},
      {"a backslash in a name", [](BundleFixture& b) { b.write("runtime/lib\\wine\\ntdll.so", "x"); }, kExtra},
      {"a link", [](BundleFixture& b) { fs::create_symlink("wine", b.path("runtime/bin/wine-link")); }, kLink},
      {"a link to a folder",
       [](BundleFixture& b) { fs::create_directory_symlink(b.path("client"), b.path("runtime/client")); }, kLink},
  };
  for (const auto& c : cases) {
    WineRuntime b;
    c.change(b);
    EXPECT_EQ(message_of(b.verify()), c.expected) << c.name;
  }
  WineRuntime b;
  b.write("runtime/bin/extra.dll", "x");
  auto extra = b.verify();
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().file_path(), b.path("runtime/bin/extra.dll").string());

  // A runtime bundle without the folder fails with the system's error of its listing.
  fs::remove_all(b.path("runtime"));
  // With no file under `runtime` left in the manifest, no missing listed file can cause the error,
  // so it must come from listing the folder.
  b.manifest.files.resize(2);  // the loader and the container
  auto no_runtime = b.verify();
  ASSERT_FALSE(no_runtime);
  EXPECT_TRUE(no_runtime.error().is_not_found()) << no_runtime.error().full_text();
}

TEST(InstalledBundle, PreservedFilesAreCaseCheckedButNotHashed) {
  WineRuntime b;
  b.add("runtime/etc/user.reg", "registry", true);
  fs::remove(b.path("runtime/etc/user.reg"));  // may even be missing
  std::vector<std::string> reported;
  auto r = b.verify(std::nullopt, [&](const TransferProgress& p) { reported.push_back(*p.file); });
  ASSERT_TRUE(r) << r.error().full_text();
  // Five files are listed; the preserved one gives no record.
  EXPECT_EQ(reported.size(), 4u);
  // Moves the preserved file from `etc` to `Etc`. Its content is never read, but its path still
  // has to match the manifest letter for letter.
  b.write("runtime/Etc/user.reg", "registry");
  fs::remove_all(b.path("runtime/etc"));
  EXPECT_EQ(message_of(b.verify()), kCase);
}

// Which files a check before a game start hashes.
TEST(InstalledBundle, LaunchVerificationSettingsSelectTheCheckedFiles) {
  const std::string container = "client/bin/client.assets";
  const std::string loader = "client/bin/loader.exe";
  // The loader's digest plays no part in the table; the container's path is what the block paths
  // are built on.
  const release::ProtectedPackets packets{container, sha256_hex("loader")};
  const std::string d = sha256_hex("block");
  // A block is named by its own digest, in a folder named by the first two hex digits: a digest
  // starting with ab12 gives `client.assets.blocks/ab/ab12….bin`.
  const std::string block = container + ".blocks/" + d.substr(0, 2) + "/" + d + ".bin";
  const core::LaunchVerification quick = quick_settings();
  core::LaunchVerification not_deferred = quick;
  not_deferred.deferProtectedPackets = false;
  // Settings that are present but disabled are not the same as none: without settings a file is
  // checked, while disabled ones leave `data/x.dll` unchecked.
  core::LaunchVerification disabled = quick;
  disabled.enabled = false;

  struct Case {
    std::string path;
    std::uint64_t size;
    std::optional<core::LaunchVerification> settings;
    bool checked;
    std::string sha256 = {};  // the path's own digest when empty
  };
  // Disabled settings keep the loader and paths starting with `system` in any letter case, be it a
  // folder or not: `systemreadme.txt` counts, `syste.txt` does not. Quick settings add required
  // paths and code such as `.dll`, which is checked even inside a deferred root, and drop the
  // other files of such roots. A block is skipped from 48 to 131,120 bytes, both included, and
  // only if its folder, name and digest agree and deferral is on; the broken `.bin` variants are
  // checked.
  const std::vector<Case> cases = {
      {"data/x.dat", 1, std::nullopt, true},
      {loader, 1, quick, true},
      {loader, 1, disabled, true},
      {"data/x.dat", 1, quick, false},
      {"data/x.dll", 1, quick, true},
      {"data/x.dll", 1, disabled, false},
      {"system/x.dat", 1, disabled, true},
      {"systemreadme.txt", 1, quick, true},
      {"SYSTEMreadme.txt", 1, disabled, true},
      {"system", 1, quick, true},
      {"syste.txt", 1, quick, false},
      {"data/required/x.dat", 1, quick, true},
      {"media/a.ogg", 1, quick, false},
      {"media/a.ogg", 1, disabled, false},
      {"data/required/a.ogg", 1, quick, true},
      {"media/sub/a.dll", 1, quick, true},
      {"system/textures/a.dds", 1, quick, false},
      {"System/Textures/a.DDS", 1, quick, false},
      {"system/textures/a.dds", 1, disabled, true},
      {"system/textures/req.dds", 1, quick, true},
      {"system/textures/a.dll", 1, quick, true},
      {"system/other/a.dds", 1, quick, true},
      {block, 47, quick, true},
      {block, 48, quick, false},
      {block, 131'120, quick, false},
      {block, 131'121, quick, true},
      {block, 48, not_deferred, true},
      {block, 48, disabled, false},
      {block, 48, quick, true, sha256_hex("another block")},
      {container + ".blocks/" + d.substr(0, 2) + "/" + d + ".dat", 48, quick, false},  // not .bin: not verified
      {container + ".blocks/zz/" + d + ".bin", 48, quick, true},
      {container + ".blocks/" + d.substr(0, 2) + "/x/" + d + ".bin", 48, quick, true},
  };
  for (const auto& c : cases) {
    // The default digest is the one in the block paths, so blocks match their names unless a row
    // sets another digest.
    const BundleFile file{c.path, c.size, c.sha256.empty() ? d : c.sha256};
    EXPECT_EQ(is_checked_bundle_file(c.settings, loader, packets, file), c.checked)
        << c.path << " size " << c.size << (c.settings ? c.settings->enabled ? " quick" : " disabled" : " none");
  }
  // Without protected packets no block is handed over.
  EXPECT_TRUE(is_checked_bundle_file(quick, loader, std::nullopt, {block, 48, d}));
}

TEST(InstalledBundle, AQuickCheckHashesOnlyTheFilesThatMustBeVerified) {
  WineRuntime b;
  // Lists a block with its real digest, then overwrites it with as many bytes of `!`. The size
  // still fits, so the check fails as soon as the block is hashed and passes only if it is
  // skipped.
  const auto add_block = [&](std::size_t size) {
    // The letter depends on the size, 48 giving `w` and 131,120 giving `c`, so the blocks differ
    // in digest and path.
    const std::string content(size, static_cast<char>('a' + size % 26));
    const std::string d = sha256_hex(content);
    const std::string path = "client/bin/client.assets.blocks/" + d.substr(0, 2) + "/" + d + ".bin";
    b.add(path, content);
    b.write(path, std::string(size, '!'));  // changed; seen only when hashed
    return path;
  };
  add_block(48);
  add_block(131'120);
  // This file and the two after it are overwritten in capitals of the same length, so hashing one
  // of them would fail the check.
  b.add("media/music.ogg", "music");
  b.write("media/music.ogg", "MUSIC");
  b.add("system/textures/wall.dds", "wall");
  b.write("system/textures/wall.dds", "WALL");
  b.add("client/readme.txt", "readme");
  b.write("client/readme.txt", "README");

  std::vector<TransferProgress> records;
  auto r = b.verify(quick_settings(), [&](const TransferProgress& p) { records.push_back(p); });
  ASSERT_TRUE(r) << r.error().full_text();
  // The loader and code by its extension; not the container, the runtime's extensionless wine,
  // the handed-over blocks, deferred media or other data.
  EXPECT_EQ(files_reported(records), (std::vector<std::string>{"client/bin/loader.exe", "runtime/lib/wine/ntdll.so"}));
  // The phase tells a quick check from a full one, which reports "check".
  for (const auto& p : records) EXPECT_EQ(p.phase, "quickCheck");

  // One byte over the largest size that is skipped, so this block is hashed and its changed
  // content found.
  const std::string big = add_block(131'121);
  EXPECT_EQ(message_of(b.verify(quick_settings())), kMismatch + big);

  // The loader is always hashed.
  WineRuntime c;
  // Fifteen bytes like the original, so the loader is caught by its digest and not by its size.
  c.write("client/bin/loader.exe", "changed loader!");
  EXPECT_EQ(message_of(c.verify(quick_settings())), kMismatch + "client/bin/loader.exe");
  core::LaunchVerification disabled = quick_settings();
  disabled.enabled = false;
  std::vector<TransferProgress> plain;
  EXPECT_EQ(message_of(c.verify(disabled, [&](const TransferProgress& p) { plain.push_back(p); })),
            kMismatch + "client/bin/loader.exe");
  // The loader is first in the manifest and fails, and a failing file gives no record.
  EXPECT_TRUE(plain.empty());
}

TEST(InstalledBundle, ACancelEndsTheCheckBetweenFilesAndChangesNothing) {
  InstalledClient b;
  // Sealed before the snapshot and then checked with check: verify would write the manifest again
  // inside the folder being compared.
  b.seal();
  const auto before = b.snapshot();
  CancellationToken token;
  std::vector<std::string> reported;
  auto r = b.check(
      std::nullopt,
      [&](const TransferProgress& p) {
        // Cancels from within the report of the first file, so the check has to notice it before
        // the second.
        reported.push_back(*p.file);
        token.cancel();
      },
      token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kCancelled);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(reported, std::vector<std::string>{"system/L2.exe"});
  EXPECT_EQ(b.snapshot(), before);

  // Set before the start: no file is hashed; a runtime ends in its walk of `runtime`, before the
  // extra file there is seen.
  CancellationToken cancelled;
  cancelled.cancel();
  reported.clear();
  EXPECT_EQ(message_of(b.verify(
                std::nullopt, [&](const TransferProgress& p) { reported.push_back(*p.file); }, cancelled)),
            kCancelled);
  EXPECT_TRUE(reported.empty());
  WineRuntime w;
  w.write("runtime/bin/extra.dll", "x");
  EXPECT_EQ(message_of(w.verify(std::nullopt, {}, cancelled)), kCancelled);
  // Without the token the same runtime fails for its extra file, which shows that the cancellation
  // came first above.
  EXPECT_EQ(message_of(w.verify()), kExtra);
}

// Hashed side by side on the blocking pool, files are reported and refused in manifest order.
TEST(InstalledBundle, SpreadOverThePoolResultsComeInManifestOrder) {
  InstalledClient b;
  std::vector<std::string> expected = {"system/L2.exe", "zep_integrity_host", "tarnell-launcher-native", "data/a.dat"};
  for (int i = 0; i < 60; ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    // Sizes grow from 1,000 to 242,841 bytes, so the files take unequal time to hash and the order
    // in which they finish need not be that of the manifest.
    b.add(path, std::string(static_cast<std::size_t>(1000 + 4099 * i), static_cast<char>('a' + i % 26)));
    expected.push_back(path);
  }
  Runtime rt(2, 8);
  // The check itself runs as a blocking task on the pool. block_on returns when it is done, so the
  // locals captured by reference outlive it. The sink fills a plain vector without a lock and
  // relies on reports not overlapping.
  auto run = [&] {
    std::vector<std::string> reported;
    auto r = rt.block_on(run_blocking(
        [&] { return b.verify(std::nullopt, [&](const TransferProgress& p) { reported.push_back(*p.file); }); }));
    return std::pair(message_of(r), reported);
  };
  EXPECT_EQ(run(), std::pair(std::string("ok"), expected));

  // Two files are wrong and the one later in the manifest is changed first; the refusal must still
  // name `f12`, the earlier in the manifest.
  b.write("data/f40.bin", "changed");
  b.write("data/f12.bin", "changed");
  const auto [message, reported] = run();
  EXPECT_EQ(message, kMismatch + "data/f12.bin");
  // The four files of the client and `f0` to `f11` come before the bad one, 16 reports in all.
  // Files after it are not reported, even if they were hashed already.
  EXPECT_EQ(reported, std::vector<std::string>(expected.begin(), expected.begin() + 4 + 12));
}

}  // namespace
}  // namespace tarnell::client
