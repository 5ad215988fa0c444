/*
 * Checks the path from manifest text to a usable manifest: the JSON reader, the opening of a
 * signed document, and the choice of files by language. The reader is tested on text put together
 * from a small template, in which one file entry or the trailing sections can be replaced. It
 * settles structure, types and integer ranges, while questions of meaning, such as a supported
 * format number, are left to validation. The signature tests go through sealing and opening with
 * test keys and compare the result with the original manifest.
 */
#include "release/release_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/release_manifest_test_helpers.hpp"
#include "release/release_manifest_validation.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::release {
namespace {

const std::string kHash = std::string(64, 'a');

// A manifest text around one file and one block; `file` and `extra` replace parts of it.
std::string manifest_text(std::string file = R"({"path":"system/L2.exe","size":5,"sha256":")" + kHash +
                                             R"(","preserve":false,"chunks":[0]})",
                          std::string extra = "") {
  // An empty file argument gives an empty "files" list. The extra text follows the closing bracket
  // directly, so it must begin with a comma.
  return R"({"format":2,"version":"1.0","created":"2030-01-01T00:00:00Z","gameExecutable":"system/L2.exe",)"
         R"("chunks":[{"hash":")" +
         kHash + R"(","size":5,"packed":5,"codec":"raw"}],"files":[)" + file + "]" + extra + "}";
}

TEST(ReleaseManifestReader, ReadsEveryMemberAndTheDefaults) {
  // Unknown members ("x", "new", "future") are skipped at different depths. In maps keyed by
  // language the last duplicate wins: "en" notes become "y" and the bit of "ru" becomes 2. Hashes
  // such as "s" and a file that lists block 0 twice are read as they stand, since the reader does
  // not judge them.
  const std::string full = manifest_text(
      R"({"path":"a","size":5,"sha256":"s","preserve":true,"chunks":[0,0],"languageMask":6,"x":[{}]})",
      R"(,"notes":{"ru":["а"],"en":["x"],"en":["y"]},)"
      R"("integrity":{"rules":{"roots":[{"name":"game","path":"system","new":1}],"dynamic":["game/*.log"],)"
      R"("protectedPackets":["system/client.assets.blocks"]},"manifest":"text","sha256":"d",)"
      R"("staticFiles":3,"dynamicFiles":1},)"
      R"("protectedClient":{"format":4,"profile":"tarnell606","release":"1.0","container":"c",)"
      R"("containerSha256":"c1","loaderSha256":"l","inputSha256":"i","earlySha256":"e","containerFormat":5,)"
      R"("packets":[{"sha256":"p","size":48}]},)"
      R"("localization":{"default":"en","languages":{"en":0,"ru":1,"ru":2}},"future":null)");
  auto m = read_release_manifest(full);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->notes, (ReleaseNotes{{"en", {"y"}}, {"ru", {"а"}}}));
  EXPECT_EQ(m->chunks, (std::vector<Chunk>{{kHash, 5, 5, Codec::raw}}));
  EXPECT_EQ(m->files, (std::vector<File>{{"a", 5, "s", true, {0, 0}, 6}}));
  ASSERT_TRUE(m->integrity);
  EXPECT_EQ(m->integrity->rules.roots, (std::vector<IntegrityRoot>{{"game", "system"}}));
  EXPECT_EQ(m->integrity->rules.protectedPackets, (std::vector<std::string>{"system/client.assets.blocks"}));
  EXPECT_EQ(m->integrity->staticFiles, 3u);
  ASSERT_TRUE(m->protectedClient);
  EXPECT_EQ(m->protectedClient->containerFormat, 5u);
  EXPECT_EQ(m->protectedClient->packets, (std::vector<Packet>{{"p", 48}}));
  ASSERT_TRUE(m->localization);
  EXPECT_EQ(m->localization->languages, (std::map<std::string, std::uint8_t>{{"en", 0}, {"ru", 2}}));

  // Absent and null sections read alike; the mask defaults to 0, the container format to 0.
  for (const std::string& extra :
       {std::string(), std::string(R"(,"integrity":null,"protectedClient":null,"localization":null)")}) {
    auto minimal = read_release_manifest(
        manifest_text(R"({"path":"a","size":0,"sha256":"s","preserve":false,"chunks":[]})", extra));
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_TRUE(minimal->notes.empty());
    EXPECT_FALSE(minimal->integrity);
    EXPECT_FALSE(minimal->protectedClient);
    EXPECT_FALSE(minimal->localization);
    EXPECT_EQ(minimal->files[0].languageMask, 0u);
  }
  // Here the sections are present but their optional members are missing or null, which must read
  // as absent rather than as an empty list.
  auto bare = read_release_manifest(manifest_text(
      R"({"path":"a","size":0,"sha256":"s","preserve":false,"chunks":[]})",
      R"(,"protectedClient":{"format":1,"profile":"p","release":"r","container":"c","containerSha256":"c",)"
      R"("loaderSha256":"l","inputSha256":"i","earlySha256":"e","packets":null},)"
      R"("integrity":{"rules":{"roots":[],"dynamic":[],"protectedPackets":null},"manifest":"","sha256":"",)"
      R"("staticFiles":0,"dynamicFiles":0})"));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->protectedClient->containerFormat, 0u);
  EXPECT_FALSE(bare->protectedClient->packets);
  EXPECT_FALSE(bare->integrity->rules.protectedPackets);
}

TEST(ReleaseManifestReader, ReadsTheArrayForms) {
  // Every record as an array of its members in declaration order; File without its optional mask.
  const std::string text = R"([2,"1.0","2030-01-01T00:00:00Z","system/L2.exe",{"en":["x"]},[[")" + kHash +
                           R"(",5,7,"zstd"]],[["system/L2.exe",5,")" + kHash +
                           R"(",false,[0]]],)"
                           R"([[[["game","system"]],["game/*.log"]],"text","d",1,1],)"
                           R"([1,"tarnell606","1.0","c","a","b","c","d",2,[["p",48]]],["en",{"en":0}]])";
  // Position alone decides the member here, so the order of declaration is part of the format, and
  // an optional member can be left out only at the end: the file entry stops before its mask and
  // the rules before their protected packets.
  auto m = read_release_manifest(text);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->chunks[0], (Chunk{kHash, 5, 7, Codec::zstd}));
  EXPECT_EQ(m->files[0].languageMask, 0u);
  EXPECT_EQ(m->integrity->rules.roots[0], (IntegrityRoot{"game", "system"}));
  EXPECT_FALSE(m->integrity->rules.protectedPackets);
  EXPECT_EQ(m->protectedClient->packets, (std::vector<Packet>{{"p", 48}}));
  EXPECT_EQ(m->localization->default_, "en");

  // The array form of a record needs its required members too.
  auto short_chunk = read_release_manifest(manifest_text(
      R"({"path":"a","size":0,"sha256":"s","preserve":false,"chunks":[]})", R"(,"integrity":[[[],[]],"t","d",1])"));
  // The inner rules array is complete with two elements; the refusal concerns the outer record,
  // which has four of its five members because the dynamic count is missing.
  ASSERT_FALSE(short_chunk);
  EXPECT_NE(short_chunk.error().message.find("invalid length 4, expected struct Integrity with 5 elements"),
            std::string::npos)
      << short_chunk.error().message;
}

TEST(ReleaseManifestReader, RefusesUnreadableDocumentsAndKeepsReadableOnes) {
  const std::string file_head = R"({"path":"a","size":5,"sha256":"s",)";
  // Several cases edit the finished template text. Its first 11 characters are {"format":2, so
  // replace(0, 11, ...) swaps the format and leaves the comma. The search for "size":5 includes
  // "packed" so that it finds the block's size and not the file's, and 8 is the length of
  // "size":5. The numbers 4294967296 and 18446744073709551616 are 2^32 and 2^64, each one past the
  // largest value of its type. A repeated member is refused in a known record but ignored inside
  // an unknown one.
  struct Case {
    std::string text;
    std::string error;  // part of the reader's message; empty: the text reads
  } cases[] = {
      {manifest_text(file_head + R"("chunks":[0]})"), "missing field `preserve`"},
      {manifest_text(file_head + R"("preserve":false,"chunks":[0],"size":5})"), "duplicate field `size`"},
      {manifest_text(file_head + R"("preserve":false,"chunks":[-1]})"), "expected u32"},
      {manifest_text(file_head + R"("preserve":false,"chunks":[4294967296]})"), "expected u32"},
      {manifest_text(file_head + R"("preserve":false,"chunks":[0],"languageMask":18446744073709551616})"),
       "expected u64"},
      {manifest_text(file_head + R"("preserve":"no","chunks":[0]})"), "expected a boolean"},
      {manifest_text(file_head + R"("preserve":false,"chunks":[0],"unknown":{"size":1,"size":2}})"), ""},
      {manifest_text().replace(manifest_text().find(R"("size":5,"packed")"), 8, R"("size":4194304.0)"),
       "invalid type: floating point"},
      {manifest_text().replace(0, 11, R"({"format":-2)"), "invalid value: integer `-2`, expected u32"},
      {manifest_text().replace(0, 11, R"({"format":3)"), ""},  // read, and refused by validation
      {manifest_text().replace(0, 11, R"({"format":2,"format":2)"), "duplicate field `format`"},
      {manifest_text("", R"(,"localization":{"default":"en","languages":{"en":64}})"), ""},
      {manifest_text("", R"(,"localization":{"default":"en","languages":{"en":256}})"), "expected u8"},
      {manifest_text("", R"(,"localization":{"default":"en","default":"en","languages":{}})"),
       "duplicate field `default`"},
      {manifest_text("", R"(,"protectedClient":{"format":4,"release":"1","container":"c","containerSha256":"c",)"
                         R"("loaderSha256":"l","inputSha256":"i","earlySha256":"e"})"),
       "missing field `profile`"},
      {manifest_text("", R"(,"integrity":{"rules":{"roots":[{"name":"a"}],"dynamic":[]},"manifest":"",)"
                         R"("sha256":"","staticFiles":0,"dynamicFiles":0})"),
       "missing field `path`"},
      {manifest_text("", R"(,"integrity":{"rules":{"roots":[],"dynamic":[]},"manifest":"","sha256":"",)"
                         R"("staticFiles":4294967296,"dynamicFiles":0})"),
       "expected u32"},
      {manifest_text("", R"(,"integrity":{"rules":{"roots":[],"dynamic":[],"dynamic":[]},"manifest":"",)"
                         R"("sha256":"","staticFiles":0,"dynamicFiles":0})"),
       "duplicate field `dynamic`"},
      {manifest_text() + "\n\t ", ""},
      {manifest_text() + " {}", "trailing characters"},
  };
  // Only part of the message is compared, as the reader adds the position of the error. An
  // accepted text must merely read; its content is not checked here.
  for (const auto& c : cases) {
    auto m = read_release_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << "\n" << (m ? "" : m.error().message);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().message.find(c.error), std::string::npos) << c.text << "\n" << m.error().message;
    }
  }
}

TEST(ReleaseManifestReader, OpensASignedManifestAndRefusesAForgedOne) {
  // The private key seals and the public key opens. Equality with the original shows that neither
  // the JSON form nor the sealing loses a member that the basic manifest sets.
  const auto keys = test::repository_test_keys();
  const Manifest original = test::basic_manifest();
  const std::string text = test::manifest_json(original).dump();
  auto opened = open_signed_manifest(test::seal_text(text, keys.private_pem), keys.public_pem);
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(*opened, original);
  EXPECT_TRUE(validate_release_manifest(*opened));

  // The content is the same valid text and only the signing key differs, so the refusal can come
  // from the signature alone.
  auto forged = open_signed_manifest(test::seal_text(text, test::other_release_keys().private_pem), keys.public_pem);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "Подпись выпуска не прошла проверку");
  // A signed document that is not a manifest fails in reading with the reader's error.
  auto other = open_signed_manifest(test::seal_text(R"({"format":2})", keys.private_pem), keys.public_pem);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("missing field"), std::string::npos) << other.error().message;
}

TEST(ReleaseManifestLanguages, PicksTheBitAndSelectsFiles) {
  Manifest m;
  // Without a language set there is no bit at all, which differs from bit 0, a real language.
  EXPECT_EQ(optional_language_bit(m, "ru"), std::nullopt);
  m.localization = Localization{"en", {{"en", 0}, {"ru", 1}}};
  EXPECT_EQ(optional_language_bit(m, "xx"), 0);
  EXPECT_EQ(optional_language_bit(m, "ru"), 1);
  EXPECT_EQ(optional_language_bit(m, "RU"), 0);  // codes compare byte for byte

  // A mask of 0 means that the file belongs to all languages. The other mask is 2 + 8 = 10, so
  // only bits 1 and 3 select it. The loop runs through all 64 bits because the mask is 64 bits
  // wide, and a shift done in 32 bits would go wrong from bit 32 on.
  File common{"a", 0, "", false, {}, 0};
  File bits_1_and_3{"b", 0, "", false, {}, (1u << 1) | (1u << 3)};
  for (std::uint8_t bit = 0; bit < 64; ++bit) {
    EXPECT_TRUE(belongs_to_language(common, bit));
    EXPECT_EQ(belongs_to_language(bits_1_and_3, bit), bit == 1 || bit == 3) << int(bit);
  }
  EXPECT_TRUE(belongs_to_language(bits_1_and_3, std::nullopt));  // no language set: mask not consulted

  // The default "de" is not in the set. Even though the requested "en" is, the lookup ends the
  // process, so a set must be validated before it is used.
  m.localization = Localization{"de", {{"en", 0}}};
  EXPECT_DEATH(optional_language_bit(m, "en"), "internal error");
}

}  // namespace
}  // namespace tarnell::release
