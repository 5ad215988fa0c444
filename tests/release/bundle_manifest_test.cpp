/*
 * Exercises the manifest reader and the contract check on manifests built in memory. Two valid
 * fixtures serve as the base. The reader tests write them out through the JSON helper, or spell
 * the text by hand where its form matters, and compare what is read with the fixture. The contract
 * tests damage a fixture and compare the one message that comes back. The two layers divide the
 * work: the reader takes a well-formed document even with an unknown purpose or a digest of "x",
 * and the contract refuses such values.
 */
#include "release/bundle_manifest.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release/bundle_test_helpers.hpp"
#include "release/release_manifest_test_helpers.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::release {
namespace {

using test::digest;

// Stands for success in the tables, so passing and refused cases share one column of expected
// text.
const std::string kOk = "ok";
// Shared by the format, purpose, version, file count and expected loader rules. The message does
// not tell which of them fired, so a case that expects it should break one rule only.
const std::string kBadBundle = "Некорректный подписанный комплект";
const std::string kBadFile = "Некорректный файл комплекта";
// One message for two conflicts: folders or names that differ only in case, and a path used both
// as a file and as a folder.
const std::string kCaseConflict = "Конфликт регистра или файла и каталога";
const std::string kNoLoader = "Нет загрузчика в комплекте";
const std::string kNoNative = "Нет Native-лаунчера или нативной защиты в комплекте";
const std::string kBadPackets = "Неверный контракт защищённых пакетов переносимого клиента";
const std::string kBadPath = "Недопустимый путь выпуска";

// The error is read only on failure, since a status that succeeded holds none.
std::string message_of(const Status& st) { return st ? kOk : st.error().message; }

// A valid manifest whose file order is part of its use: the tests change files[0] as the loader,
// files[1] as the integrity host, files[2] as the native launcher and files[3] as plain data. A
// new file belongs at the end, or those changes hit the wrong entry.
BundleManifest installed_client() {
  return {1,
          std::string(kInstalledClientPurpose),
          "1.0.0",
          "system/L2.exe",
          {{"system/L2.exe", 10, digest("loader")},
           {"zep_integrity_host", 5, digest("zep")},
           {"tarnell-launcher-native", 7, digest("native")},
           {"data/a.dat", 3, digest("a")}},
          std::nullopt};
}

// A Linux runtime carrying a protected client beside its loader.
BundleManifest runtime_with_packets() {
  // The parts depend on each other: the packets' container is files[1] and lies in the loader's
  // folder, and their loader digest equals that of files[0]. Changing one side alone makes the
  // manifest invalid, which several cases below rely on. files[3] is the only preserved file.
  return {1,
          std::string(kLinuxWineRuntimePurpose),
          "8.0-1",
          "client/bin/loader.exe",
          {{"client/bin/loader.exe", 10, digest("loader")},
           {"client/bin/client.assets", 20, digest("assets")},
           {"runtime/bin/wine", 30, digest("wine")},
           {"runtime/etc/user.reg", 4, digest("reg"), true}},
          ProtectedPackets{"client/bin/client.assets", digest("loader")}};
}

// An empty `purpose` means that the manifest's own is expected. The expected loader is always the
// manifest's own too, so this helper cannot show a loader mismatch; that test calls the validator
// directly.
Status contract(const BundleManifest& m, std::string_view purpose = {}) {
  return validate_bundle_contract(m, purpose.empty() ? std::string_view(m.purpose) : purpose, m.executable);
}

// ---- Reading ----------------------------------------------------------------------------------

TEST(BundleManifestReader, ReadsTheObjectAndArrayForms) {
  // This fixture has both optional parts, the protected packets and a file with `preserve` true,
  // so losing either would show in the comparison.
  const BundleManifest expected = runtime_with_packets();
  const std::string text = test::bundle_manifest_json(expected).dump();
  auto read = read_bundle_manifest(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, expected);

  // Unknown members are skipped whatever their value; white space may follow the document.
  nlohmann::json with_extra = test::bundle_manifest_json(expected);
  // Unknown members are put at both levels, the manifest and a file record. The first holds an
  // object with an array inside, so skipping has to pass over a whole nested value and not just
  // one token.
  with_extra["created"] = {{"nested", {1, 2, nullptr}}};
  with_extra["files"][0]["comment"] = "x";
  auto extra = read_bundle_manifest(with_extra.dump() + " \n");
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(*extra, expected);

  // Every record as an array of its members: a file may leave out `preserve`, the manifest and
  // the protected packets need all of theirs.
  const std::string d = digest("x");
  // Members go by position: format, purpose, version, executable, files, packets; within a file
  // path, size, digest, preserve. The first file stops after three, so its `preserve` must come
  // out false, and the second gives true as its fourth.
  auto arrays = read_bundle_manifest(R"([1,"linux-wine-runtime","1","a/b",[["a/b",1,")" + d + R"("],["a/c",2,")" + d +
                                     R"(",true]],["a/client.assets",")" + d + R"("]])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ(arrays->files.size(), 2u);
  EXPECT_FALSE(arrays->files[0].preserve);
  EXPECT_TRUE(arrays->files[1].preserve);
  ASSERT_TRUE(arrays->protectedPackets);
  EXPECT_EQ(arrays->protectedPackets->container, "a/client.assets");
  // In the array form the null still has to fill the sixth place. Leaving it out is refused as
  // "invalid length 5" in the table of malformed documents.
  auto null_packets = read_bundle_manifest(R"([1,"installed-client","1","a",[["a",1,")" + d + R"("]],null])");
  ASSERT_TRUE(null_packets) << null_packets.error().message;
  EXPECT_FALSE(null_packets->protectedPackets);
}

TEST(BundleManifestReader, DefaultsAndAbsentMembers) {
  const std::string d = digest("x");
  // The head stops inside the open `files` array, so each tail has to supply the file, the closing
  // bracket and whatever follows.
  const std::string head = R"({"format":1,"purpose":"installed-client","version":"1","executable":"a","files":[)";
  auto plain = read_bundle_manifest(head + R"({"path":"a","size":1,"sha256":")" + d + R"("}]})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->files[0].preserve);
  EXPECT_FALSE(plain->protectedPackets);
  // In the object form an explicit null and an absent member both mean no packets.
  auto null_packets =
      read_bundle_manifest(head + R"({"path":"a","size":1,"sha256":")" + d + R"("}],"protectedPackets":null})");
  ASSERT_TRUE(null_packets) << null_packets.error().message;
  EXPECT_FALSE(null_packets->protectedPackets);
}

TEST(BundleManifestReader, RefusesMalformedDocumentsWithTheReadersError) {
  const std::string d = digest("x");
  // A complete, valid file record, so that a case which uses it fails only for what surrounds it.
  const std::string file = R"({"path":"a","size":1,"sha256":")" + d + R"("})";
  const std::string head = R"({"format":1,"purpose":"installed-client","version":"1","executable":"a",)";
  struct Case {
    std::string text;
    std::string error;  // a part of the reader's message
  };
  // Each text breaks one rule of form. The integers lie one past their width: 18446744073709551616
  // is 2^64 and 4294967296 is 2^32. 1.0 and 1e0 are whole numbers in value but are refused for
  // being written as floating point. "invalid length" gives the number of elements found, so
  // ["a",1] reports 2.
  const std::vector<Case> cases = {
      {R"({"format":1,"format":1,"purpose":"installed-client","version":"1","executable":"a","files":[)" + file + "]}",
       "duplicate field `format`"},
      {head + R"("files":[)" + file + R"(],"protectedPackets":{}})", "missing field `container`"},
      {head + R"("files":[)" + file + R"(],"protectedPackets":{"container":"c"}})", "missing field `loaderSha256`"},
      {R"({"format":1,"purpose":"installed-client","version":"1","files":[)" + file + "]}",
       "missing field `executable`"},
      {head + R"("files":[{"path":"a","sha256":")" + d + R"("}]})", "missing field `size`"},
      {head + R"("files":[{"path":"a","size":1,"sha256":")" + d + R"(","preserve":1}]})", "expected a boolean"},
      {head + R"("files":[{"path":"a","size":-1,"sha256":")" + d + R"("}]})", "expected u64"},
      {head + R"("files":[{"path":"a","size":18446744073709551616,"sha256":")" + d + R"("}]})", "expected u64"},
      {head + R"("files":[{"path":"a","size":1.0,"sha256":")" + d + R"("}]})", "floating point"},
      {head + R"("files":[{"path":"a","size":"1","sha256":")" + d + R"("}]})", "expected u64"},
      {R"({"format":4294967296,"purpose":"p","version":"1","executable":"a","files":[]})", "expected u32"},
      {R"({"format":1e0,"purpose":"p","version":"1","executable":"a","files":[]})", "floating point"},
      {R"({"format":1,"purpose":7,"version":"1","executable":"a","files":[]})", "expected a string"},
      {head + R"("files":{}})", "expected a sequence"},
      {head + R"("files":[]} x)", "trailing characters"},
      {R"([1,"installed-client","1","a",[)" + file + "]]", "invalid length 5"},
      {R"([1,"installed-client","1","a",[["a",1]],null])", "invalid length 2"},
      {R"([1,"linux-wine-runtime","1","a/b",[],["a/client.assets"]])", "invalid length 1"},
      {R"([1,"installed-client","1","a",[],null,0])", "trailing"},
  };
  for (const auto& c : cases) {
    auto read = read_bundle_manifest(c.text);
    // Stops the test at a text that was wrongly accepted, because the next line reads an error
    // that would not exist.
    ASSERT_FALSE(read) << c.text;
    // Matching only a part leaves the rest of the reader's wording free to change; the whole
    // message is printed when the part is absent.
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.text << "\n" << read.error().message;
  }
  // The largest integers of the widths are taken.
  auto widest = read_bundle_manifest(R"({"format":4294967295,"purpose":"p","version":"1","executable":"a",)"
                                     R"("files":[{"path":"a","size":18446744073709551615,"sha256":"x"}]})");
  // The purpose "p" and the digest "x" do not get in the way here: the reader checks types and
  // widths, not whether the values make sense.
  ASSERT_TRUE(widest) << widest.error().message;
  EXPECT_EQ(widest->format, 4294967295u);
  EXPECT_EQ(widest->files[0].size, UINT64_MAX);
}

TEST(BundleManifestReader, ReadsAValueHeldInMemoryByTheSameRules) {
  const BundleManifest expected = runtime_with_packets();
  // Takes a JSON value already parsed, so rules that a text parser would apply to number forms
  // must be applied to the stored type instead.
  auto read = read_runtime_manifest(test::bundle_manifest_json(expected));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, expected);

  nlohmann::json without = test::bundle_manifest_json(expected);
  without.erase("protectedPackets");
  // files[3] is the file whose `preserve` is true in the fixture, so reading false proves that the
  // default was used.
  without["files"][3].erase("preserve");
  auto defaults = read_runtime_manifest(without);
  ASSERT_TRUE(defaults) << defaults.error().message;
  EXPECT_FALSE(defaults->protectedPackets);
  EXPECT_FALSE(defaults->files[3].preserve);

  // A number held as floating point, a negative size and a missing member are refused as in a
  // text; a string that is not UTF-8 is an error, not an exception.
  nlohmann::json floating = test::bundle_manifest_json(expected);
  // The library keeps 1.0 as a floating-point value, distinct from the integer 1, so the type
  // gives it away even though the two compare equal.
  floating["format"] = 1.0;
  EXPECT_FALSE(read_runtime_manifest(floating));
  nlohmann::json negative = test::bundle_manifest_json(expected);
  negative["files"][0]["size"] = -1;
  EXPECT_FALSE(read_runtime_manifest(negative));
  nlohmann::json missing = test::bundle_manifest_json(expected);
  missing.erase("version");
  auto no_version = read_runtime_manifest(missing);
  ASSERT_FALSE(no_version);
  EXPECT_NE(no_version.error().message.find("missing field `version`"), std::string::npos);
  nlohmann::json bad_text = test::bundle_manifest_json(expected);
  // The JSON library stores the byte 0xff unchecked and by default throws only when the value is
  // dumped as text, so a reader that goes through text has to turn that exception into an error.
  bad_text["version"] = std::string("1\xff");
  EXPECT_FALSE(read_runtime_manifest(bad_text));
  // An empty array counts as the array form with none of its required members.
  EXPECT_FALSE(read_runtime_manifest(nlohmann::json::array()));
}

TEST(BundleManifestReader, OpensASignedManifestWithItsCap) {
  const auto& keys = test::generated_release_keys();
  const BundleManifest expected = installed_client();
  // Sealed with the private half and opened with the public half of the same pair, so the
  // comparison covers the way from manifest to envelope and back.
  const std::string envelope = test::sealed_bundle_manifest(expected, keys.private_pem);
  auto opened = open_signed_bundle_manifest(envelope, keys.public_pem);
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(*opened, expected);

  // The same manifest sealed by another key pair: the envelope is well formed and its content
  // valid, which leaves the signature as the only fault.
  const std::string forged_text = test::sealed_bundle_manifest(expected, test::other_release_keys().private_pem);
  auto forged = open_signed_bundle_manifest(forged_text, keys.public_pem);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "Подпись выпуска не прошла проверку");

  // The envelope text is capped at 64 MiB before anything is parsed: white space after a valid
  // envelope up to the cap opens, one byte more does not.
  std::string padded = envelope;
  // Grows the text to exactly the cap, with spaces as filler. The envelope itself has to be
  // shorter, since resize would otherwise cut it.
  padded.resize(kMaxBundleManifestBytes, ' ');
  EXPECT_TRUE(open_signed_bundle_manifest(padded, keys.public_pem));
  padded.push_back(' ');
  auto too_large = open_signed_bundle_manifest(padded, keys.public_pem);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "Превышен размер подписанного документа");
}

// ---- Contract ---------------------------------------------------------------------------------

TEST(BundleContract, ValidManifestsPass) {
  EXPECT_EQ(message_of(contract(installed_client())), kOk);
  EXPECT_EQ(message_of(contract(runtime_with_packets())), kOk);
  BundleManifest mac = runtime_with_packets();
  // Nothing but the purpose changes: protected packets are accepted in both kinds of runtime.
  mac.purpose = kMacosWineRuntimePurpose;
  EXPECT_EQ(message_of(contract(mac)), kOk);
  BundleManifest plain_runtime = runtime_with_packets();
  // With the record gone, client/bin/client.assets remains as an ordinary file. The loader can
  // then sit at the root, but it still has to be in the list, hence the added entry.
  plain_runtime.protectedPackets.reset();
  plain_runtime.executable = "wine64";  // no folder needed without protected packets
  plain_runtime.files.push_back({"wine64", 1, digest("w")});
  EXPECT_EQ(message_of(contract(plain_runtime)), kOk);
}

// Faults are added one step earlier each time and all stay in place: each new fault must be the
// one reported, so every step runs before the later ones.
TEST(BundleContract, ReportsTheFirstFailingStepInOrder) {
  // The order of the faults also keeps the indexes right: those that use files[0], files[2] and
  // files[3] come before the one that inserts at the front and shifts every entry.
  BundleManifest m = installed_client();
  // The number that opens each name is the contract step at fault. The table runs from the last
  // step to the first, and within step 8 the native launcher is judged before the packets.
  struct Step {
    std::string name;
    std::function<void(BundleManifest&)> fault;
    std::string expected;
  };
  // clang-format off
  const std::vector<Step> steps = {
      {"8 protected packets", [](BundleManifest& m) { m.protectedPackets = ProtectedPackets{"c", digest("c")}; },
       kBadPackets},
      {"8 native launcher", [](BundleManifest& m) { m.files[2].path = "bin/tarnell-launcher-native"; }, kNoNative},
      {"7 loader", [](BundleManifest& m) { m.files[0].path = "system/L2old.exe"; }, kNoLoader},
      {"6 case", [](BundleManifest& m) { m.files.push_back({"Data/b.dat", 1, digest("b")}); }, kCaseConflict},
      {"5.4 preserved", [](BundleManifest& m) { m.files[3].preserve = true; }, kBadFile},
      {"5.1 path", [](BundleManifest& m) { m.files.insert(m.files.begin(), {"a/../b", 1, digest("p")}); }, kBadPath},
      {"4 files", [](BundleManifest& m) { m.files.clear(); }, kBadBundle},
  };
  // clang-format on
  for (const auto& step : steps) {
    // Changes the shared manifest and not a copy. At "7 loader", for example, files[0] becomes
    // system/L2old.exe while `executable` still says system/L2.exe; the two step 8 faults are
    // still present, yet the missing loader is what gets reported.
    step.fault(m);
    EXPECT_EQ(message_of(contract(m)), step.expected) << step.name;
  }
}

TEST(BundleContract, EachRuleOnItsOwn) {
  struct Case {
    std::string name;
    // Called anew for each case, so a change made by one cannot reach the next.
    std::function<BundleManifest()> base;
    std::function<void(BundleManifest&)> change;
    std::string expected;
    std::string expected_purpose = {};  // the manifest's own when empty
  };
  const auto installed = [] { return installed_client(); };
  const auto runtime = [] { return runtime_with_packets(); };
  // clang-format off
  const std::vector<Case> cases = {
      {"format 2", installed, [](BundleManifest& m) { m.format = 2; }, kBadBundle},
      {"format 0", installed, [](BundleManifest& m) { m.format = 0; }, kBadBundle},
      {"another purpose than expected", installed, [](BundleManifest&) {}, kBadBundle, "linux-wine-runtime"},
      {"unknown purpose even when expected", installed, [](BundleManifest& m) { m.purpose = "windows-runtime"; },
       kBadBundle},
      {"purpose in other case", installed, [](BundleManifest& m) { m.purpose = "Installed-Client"; }, kBadBundle,
       "Installed-Client"},
      {"version of 41 characters", installed, [](BundleManifest& m) { m.version = std::string(41, '1'); }, kBadBundle},
      {"version of 40 characters", installed, [](BundleManifest& m) { m.version = std::string(40, '1'); }, kOk},
      {"version with a full stop first", installed, [](BundleManifest& m) { m.version = ".1"; }, kBadBundle},
      {"empty version", installed, [](BundleManifest& m) { m.version.clear(); }, kBadBundle},
      {"version with a space", installed, [](BundleManifest& m) { m.version = "1 2"; }, kBadBundle},
      {"version with every allowed sign", installed, [](BundleManifest& m) { m.version = "1.2.3-rc+4_a"; }, kOk},
      {"no files", installed, [](BundleManifest& m) { m.files.clear(); }, kBadBundle},
      {"device name", installed, [](BundleManifest& m) { m.files[3].path = "data/con.txt"; },
       "Имя устройства Windows в выпуске"},
      {"backslash", installed, [](BundleManifest& m) { m.files[3].path = "data\\a.dat"; }, kBadPath},
      {"same path in other ASCII case", installed,
       [](BundleManifest& m) { m.files.push_back({"Data/A.dat", 1, digest("x")}); }, kBadFile},
      {"folder in other case", installed, [](BundleManifest& m) { m.files.push_back({"Data/b.dat", 1, digest("x")}); },
       kCaseConflict},
      {"a file that is a folder elsewhere", installed,
       [](BundleManifest& m) { m.files.push_back({"data/a.dat/x", 1, digest("x")}); }, kCaseConflict},
      {"non-ASCII names alike only in Unicode case pass the ASCII rule", installed,
       [](BundleManifest& m) {
         // An ASCII comparison keeps Ж and ж apart, so this pair is not the duplicate that
         // data/a.dat and Data/A.dat make, which gives kBadFile. It is caught by the conflict
         // check, which folds case beyond ASCII.
         m.files.push_back({"data/Ж.dat", 1, digest("x")});
         m.files.push_back({"data/ж.dat", 1, digest("y")});
       },
       kCaseConflict},
      {"upper-case digest", installed,
       [](BundleManifest& m) {
         // Only the spelling of the digest changes, not its value. The cast to unsigned char is
         // needed because std::toupper is undefined for a negative char.
         for (auto& c : m.files[3].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       kBadFile},
      {"short digest", installed, [](BundleManifest& m) { m.files[3].sha256.pop_back(); }, kBadFile},
      {"preserved file in an installed client", installed, [](BundleManifest& m) { m.files[3].preserve = true; },
       kBadFile},
      {"loader missing", installed, [](BundleManifest& m) { m.files.erase(m.files.begin()); }, kNoLoader},
      {"loader in other case", installed, [](BundleManifest& m) { m.files[0].path = "system/l2.exe"; }, kNoLoader},
      {"integrity host missing", installed, [](BundleManifest& m) { m.files.erase(m.files.begin() + 1); }, kNoNative},
      {"native launcher below the root", installed,
       [](BundleManifest& m) { m.files[2].path = "bin/tarnell-launcher-native"; }, kNoNative},
      {"integrity host in other case", installed, [](BundleManifest& m) { m.files[1].path = "Zep_integrity_host"; },
       kNoNative},
      {"protected packets in an installed client", installed,
       [](BundleManifest& m) { m.protectedPackets = ProtectedPackets{"system/client.assets", digest("loader")}; },
       kBadPackets},
      {"loader listed only as preserved", runtime, [](BundleManifest& m) { m.files[0].preserve = true; }, kNoLoader},
      {"runtime with packets and a loader without folder", runtime,
       [](BundleManifest& m) {
         // Loader and container move to the root together, so they still lie side by side, are
         // both listed and keep their digests. The missing folder is all that is left to refuse.
         m.executable = "loader.exe";
         m.files[0].path = "loader.exe";
         m.protectedPackets->container = "client.assets";
         m.files[1].path = "client.assets";
       },
       kBadPackets},
      {"container not beside the loader", runtime,
       [](BundleManifest& m) {
         // The record and the listed path change together, otherwise the case would fail because
         // the container is not listed. Only the folder, client instead of client/bin, is wrong.
         m.protectedPackets->container = "client/client.assets";
         m.files[1].path = "client/client.assets";
       },
       kBadPackets},
      {"container of another name", runtime,
       [](BundleManifest& m) {
         // Listed and in the right folder; the name just lacks its last letter.
         m.protectedPackets->container = "client/bin/client.asset";
         m.files[1].path = "client/bin/client.asset";
       },
       kBadPackets},
      {"container not listed", runtime, [](BundleManifest& m) { m.files.erase(m.files.begin() + 1); }, kBadPackets},
      {"container preserved", runtime, [](BundleManifest& m) { m.files[1].preserve = true; }, kBadPackets},
      {"loader digest differs", runtime, [](BundleManifest& m) { m.protectedPackets->loaderSha256 = digest("other"); },
       kBadPackets},
      {"preserved files in a runtime", runtime, [](BundleManifest& m) { m.files[2].preserve = true; }, kOk},
  };
  // clang-format on
  for (const auto& c : cases) {
    BundleManifest m = c.base();
    c.change(m);
    // The expected values are taken after the change. A manifest whose purpose became
    // "windows-runtime" is therefore checked against that same purpose, and is refused because the
    // purpose is unknown, not because the two differ.
    EXPECT_EQ(message_of(contract(m, c.expected_purpose)), c.expected) << c.name;
  }
}

TEST(BundleContract, TheLoaderMustBeTheExpectedOneByteForByte) {
  const BundleManifest m = installed_client();
  // The manifest lists system/L2.exe, so one letter in another case is a mismatch with the
  // caller's loader. It is reported as a bad bundle, not as a missing loader.
  EXPECT_EQ(message_of(validate_bundle_contract(m, m.purpose, "system/l2.exe")), kBadBundle);
  // An empty expected loader is compared like any other and does not mean "whichever the manifest
  // names".
  EXPECT_EQ(message_of(validate_bundle_contract(m, m.purpose, "")), kBadBundle);
  EXPECT_EQ(message_of(validate_bundle_contract(m, m.purpose, "system/L2.exe")), kOk);
}

TEST(BundleContract, HoldsAtMostTwoHundredThousandFiles) {
  BundleManifest m = installed_client();
  // Computed once and shared, since the loop below would otherwise hash for every file.
  const std::string d = digest("f");
  // The current count serves as the number in the name, so no path repeats: the fixture has four
  // files, the first one added is data/f4.bin, and the last carries the number kMaxBundleFiles -
  // 1.
  while (m.files.size() < kMaxBundleFiles)
    m.files.push_back({"data/f" + std::to_string(m.files.size()) + ".bin", 1, d});
  EXPECT_EQ(message_of(contract(m)), kOk);
  // A new name with a valid digest, so the count alone is at fault.
  m.files.push_back({"data/last.bin", 1, d});
  EXPECT_EQ(message_of(contract(m)), kBadBundle);
}

}  // namespace
}  // namespace tarnell::release
