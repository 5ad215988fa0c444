/*
 * Checks the release manifest validator by changing small valid manifests and comparing the
 * message that comes back with the expected one. Status results go through message_of, so success
 * and refusal are compared in the same way. Table cases start from a fresh basic_manifest, except
 * in the order test, which piles its changes up on a single manifest. Path keys and the case
 * conflict check are also called directly. The expected texts are compared word for word, so a new
 * wording in the validator has to be repeated here.
 */
#include "release/release_manifest_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "release/release_manifest_test_helpers.hpp"
#include "release/release_protected_client.hpp"

namespace tarnell::release {
namespace {

using test::add_chunk;
using test::add_file;
using test::basic_manifest;

// Not a validator text: message_of returns it for success.
const std::string kOk = "ok";
const std::string kBadRelease = "Некорректный выпуск";
const std::string kBadNotes = "Некорректное описание выпуска";
const std::string kBadLanguages = "Некорректный языковой состав";
const std::string kBadChunk = "Некорректный блок выпуска";
const std::string kBadPath = "Недопустимый путь выпуска";
const std::string kDevice = "Имя устройства Windows в выпуске";
// Shared by the mask, repeated path, size and digest checks, so a case expecting it shows that the
// file was refused but not by which of them.
const std::string kBadFile = "Некорректный файл выпуска";
const std::string kBadIndex = "Некорректный номер блока";
const std::string kSizeMismatch = "Размеры частей не совпадают с файлом";
const std::string kCaseConflict = "Конфликт регистра или файла и каталога";
const std::string kNoLoader = "Нет статического загрузчика игры";
const std::string kNeedsZepsys05 = "Защищённые языковые пакеты требуют ZEPSYS05";

std::string message_of(const Status& st) { return st ? kOk : st.error().message; }

// Counts pieces, not bytes: 183 times "я" gives 366 bytes. With n = 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ReleaseManifestValidation, TheBasicManifestPasses) {
  EXPECT_EQ(message_of(validate_release_manifest(basic_manifest())), kOk);
  Manifest with_languages = basic_manifest();
  // The numbers are bit positions in a file's language mask. With en at bit 0 and ru at bit 1,
  // mask 2 below means ru alone and mask 3 means both; the files of basic_manifest keep mask 0.
  with_languages.localization = Localization{"en", {{"en", 0}, {"ru", 1}}};
  add_file(with_languages, "ru/text.dat", 3, false, 2);
  add_file(with_languages, "both/text.dat", 3, false, 3);
  EXPECT_EQ(message_of(validate_release_manifest(with_languages)), kOk);
}

// Faults are added one step earlier each time, all of them staying in place: each added fault
// must be the one reported, so every step runs before all later ones.
TEST(ReleaseManifestValidation, ReportsTheFirstFailingStepInOrder) {
  Manifest m = basic_manifest();
  test::attach_integrity(m, IntegrityRules{{{"game", "system"}}, {}, std::nullopt});
  add_file(m, "extra/x.bin", 10);
  const std::size_t xi = m.files.size() - 1;  // faults of one file go to this one, in step order
  // Looks the file up by index at each call, because the case conflict step appends files and may
  // move the vector's storage; a kept pointer could dangle.
  auto x = [&] { return &m.files[xi]; };
  struct Step {
    std::string name;
    std::function<void(Manifest&)> fault;
    // Empty for the integrity reference step, whose message is matched by its beginning only.
    std::string expected;
  };
  // clang-format off
  const std::vector<Step> steps = {
      {"10 protected client", [](Manifest& m) { m.protectedClient = Protected{.profile = "tarnell999"}; },
       "Неизвестный защищённый профиль"},
      {"9 packet folders need ZEPSYS05",
       [](Manifest& m) {
         // Derives the section again with extra/x.bin in the list, so the reference fits and the
         // packet folder rule is what gets reported. The next step then raises staticFiles by one,
         // and the reference mismatch has to win over this rule.
         test::attach_integrity(m, {{{"game", "system"}}, {}, std::vector<std::string>{"system/client.assets.blocks"}});
       },
       kNeedsZepsys05},
      {"9 integrity reference", [](Manifest& m) { m.integrity->staticFiles += 1; }, ""},
      {"8 game executable", [](Manifest& m) { m.gameExecutable = "system/Missing.exe"; }, kNoLoader},
      {"7 case conflict", [](Manifest& m) { add_file(m, "Data/a", 0), add_file(m, "data/b", 0); }, kCaseConflict},
      {"6.7 block sizes", [&](Manifest&) { x()->size = 11; }, kSizeMismatch},
      {"6.6 block index", [&](Manifest& m) { x()->chunks.push_back(static_cast<std::uint32_t>(m.chunks.size())); },
       kBadIndex},
      {"6.5 digest", [&](Manifest&) { x()->sha256 = std::string(64, 'A'); }, kBadFile},
      {"6.4 size", [&](Manifest&) { x()->size = std::uint64_t{1} << 63; }, kBadFile},
      {"6.3 same path in other case", [&](Manifest&) { x()->path = "SYSTEM/l2.exe"; }, kBadFile},
      {"6.2 language mask", [&](Manifest&) { x()->languageMask = 1; }, kBadFile},
      {"6.1 path", [&](Manifest&) { x()->path = "extra//x.bin"; }, kBadPath},
      {"5 block", [](Manifest& m) { m.chunks.back().codec = Codec::other; }, kBadChunk},
      {"4 languages", [](Manifest& m) { m.localization = Localization{"en", {{"EN", 0}}}; }, kBadLanguages},
      {"3 notes", [](Manifest& m) { m.notes["de"] = {"x"}; }, kBadNotes},
      {"2 header", [](Manifest& m) { m.format = 3; }, kBadRelease},
      {"1 created", [](Manifest& m) { m.created = "2030-01-01 00:00:00"; }, "Некорректная дата RFC 3339"},
  };
  // clang-format on
  for (const auto& step : steps) {
    // The manifest is not reset between steps. Later steps may overwrite the same member: the size
    // of extra/x.bin goes from 10 to 11, which no longer fits its block of 10, and then to 2^63,
    // which is refused before blocks are added up.
    step.fault(m);
    auto st = validate_release_manifest(m);
    // Stops the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(st) << step.name;
    if (step.expected.empty()) {
      EXPECT_TRUE(st.error().message.starts_with("Integrity: эталон не соответствует выпуску")) << st.error().message;
    } else {
      EXPECT_EQ(st.error().message, step.expected) << step.name;
    }
  }
}

TEST(ReleaseManifestValidation, HeaderAndCountLimits) {
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"version of 40", [](Manifest& m) { m.version = std::string(40, '7'); }, kOk},
      {"version of 41", [](Manifest& m) { m.version = std::string(41, '7'); }, kBadRelease},
      {"version with a leading dot", [](Manifest& m) { m.version = ".1"; }, kBadRelease},
      {"no files", [](Manifest& m) { m.files.clear(); }, kBadRelease},
      {"no blocks, empty files only",
       [](Manifest& m) {
         // Both lists are emptied together, as files left behind would point at blocks that are
         // gone. The game executable is put back with size 0, because a manifest without it is
         // refused for another reason.
         m.chunks.clear();
         m.files.clear();
         add_file(m, "system/L2.exe", 0);
       },
       kOk},
      {"200,000 files",
       [](Manifest& m) {
         while (m.files.size() < kMaxReleaseFiles) add_file(m, "bulk/f" + std::to_string(m.files.size()), 0);
       },
       kOk},
      {"200,001 files",
       [](Manifest& m) {
         while (m.files.size() <= kMaxReleaseFiles) add_file(m, "bulk/f" + std::to_string(m.files.size()), 0);
       },
       kBadRelease},
      // Empty blocks are refused one step later, so the count itself passed.
      {"2,000,000 blocks", [](Manifest& m) { m.chunks.resize(kMaxReleaseChunks); }, kBadChunk},
      {"2,000,001 blocks", [](Manifest& m) { m.chunks.resize(kMaxReleaseChunks + 1); }, kBadRelease},
      {"40 lines of 300 Cyrillic letters",
       [](Manifest& m) { m.notes["uk"] = std::vector<std::string>(40, repeat("ї", 300)); }, kOk},
      {"a line of 301", [](Manifest& m) { m.notes["ru"] = {repeat("ы", 301)}; }, kBadNotes},
      {"33 languages",
       [](Manifest& m) {
         // The loop makes the keys "aa" to "bg" with bits 0 to 32; i = 26 gives "ba". The default
         // is one of the keys and no bit is repeated or above 63, which leaves the number of
         // languages as the ground for refusal.
         m.localization = Localization{"aa", {}};
         for (int i = 0; i < 33; ++i)
           m.localization->languages[{char('a' + i / 26), char('a' + i % 26)}] = static_cast<std::uint8_t>(i);
       },
       kBadLanguages},
      {"bit 64", [](Manifest& m) { m.localization = Localization{"en", {{"en", 64}}}; }, kBadLanguages},
      {"a bit twice", [](Manifest& m) { m.localization = Localization{"en", {{"en", 1}, {"ru", 1}}}; }, kBadLanguages},
      {"default not a key", [](Manifest& m) { m.localization = Localization{"de", {{"en", 0}}}; }, kBadLanguages},
  };
  // clang-format on
  for (const auto& c : cases) {
    Manifest m = basic_manifest();
    c.change(m);
    EXPECT_EQ(message_of(validate_release_manifest(m)), c.expected) << c.name;
  }
}

TEST(ReleaseManifestValidation, BlockLimits) {
  struct Case {
    std::string hash;
    std::uint64_t size;
    // May be larger than size for a compressed block: 200 for 100 passes. The upper limit is
    // 4'259'840, which is 4'194'304 plus 65'536, and it holds even for a block of size 1. A raw
    // block of 10 with 11 packed bytes is refused.
    std::uint64_t packed;
    std::string codec;
    bool ok;
  };
  // A well-formed hash is 64 digits in lower case; the last rows of the table break this with 63
  // digits, 65 digits and one capital letter.
  const std::string h = std::string(64, 'f');
  // clang-format off
  const std::vector<Case> cases = {
      {h, 4'194'304, 4'194'304, "raw", true},   {h, 4'194'305, 4'194'305, "raw", false},
      {h, 1, 4'259'840, "zstd", true},          {h, 1, 4'259'841, "zstd", false},
      {h, 100, 200, "br", true},                {h, 0, 1, "zstd", false},
      {h, 1, 0, "zstd", false},                 {h, 10, 11, "raw", false},
      {h, 10, 10, "Zstd", false},               {h, 10, 10, "gzip", false},
      {h, 10, 10, "", false},
      {std::string(63, 'f'), 10, 10, "raw", false}, {std::string(65, 'f'), 10, 10, "raw", false},
      {std::string(63, 'f') + "F", 10, 10, "raw", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Through the text, as a release server writes it: the codec is a string there.
    nlohmann::json document = test::manifest_json(basic_manifest());
    // No file refers to the appended block, so its own limits decide the outcome. Passing rows
    // also show that an unused block is allowed.
    document["chunks"].push_back({{"hash", c.hash}, {"size", c.size}, {"packed", c.packed}, {"codec", c.codec}});
    auto m = read_release_manifest(document.dump());
    // The reader has to accept every document of the table, unknown codec names and hashes of the
    // wrong length included; refusing them is left to the validator.
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(message_of(validate_release_manifest(*m)), c.ok ? kOk : kBadChunk)
        << c.hash.size() << " " << c.size << " " << c.packed << " " << c.codec;
  }
}

TEST(ReleaseManifestValidation, FileSizesDigestsAndBlockIndexes) {
  struct Case {
    std::string name;
    // Gets the file as a reference into the manifest's own vector. For "one block twice", block 0
    // has 100 bytes, so a file listing it two times needs size 200, and 100 is a mismatch. For the
    // index case there are five blocks, numbered 0 to 4, and the file asks for 5.
    std::function<void(Manifest&, File&)> change;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"size 0 without blocks", [](Manifest&, File& f) { f.size = 0, f.chunks = {}; }, kOk},
      {"size 0 with a block", [](Manifest&, File& f) { f.size = 0; }, kSizeMismatch},
      {"one block twice", [](Manifest& m, File& f) { f.chunks = {0, 0}, f.size = 2 * m.chunks[0].size; }, kOk},
      {"one block twice, size of one", [](Manifest& m, File& f) { f.chunks = {0, 0}, f.size = m.chunks[0].size; },
       kSizeMismatch},
      {"index equal to the block count",
       [](Manifest& m, File& f) { f.chunks = {static_cast<std::uint32_t>(m.chunks.size())}; }, kBadIndex},
      {"size 2^63", [](Manifest&, File& f) { f.size = std::uint64_t{1} << 63; }, kBadFile},
      {"digest in upper case", [](Manifest&, File& f) { f.sha256 = std::string(64, 'E'); }, kBadFile},
      {"digest of 63", [](Manifest&, File& f) { f.sha256.pop_back(); }, kBadFile},
      {"device name", [](Manifest&, File& f) { f.path = "extra/Com1.txt"; }, kDevice},
      {"mask 4 with languages at bits 0 and 1",
       [](Manifest& m, File& f) {
         // Bits 0 and 1 allow masks up to 3; mask 4 sets bit 2, which belongs to no language.
         m.localization = Localization{"en", {{"en", 0}, {"ru", 1}}};
         f.languageMask = 4;
       },
       kBadFile},
      {"mask 2 without languages", [](Manifest&, File& f) { f.languageMask = 2; }, kBadFile},
  };
  // clang-format on
  for (const auto& c : cases) {
    Manifest m = basic_manifest();
    // This reference stays valid because none of the changes appends a file.
    File& f = add_file(m, "extra/file.bin", 7);
    c.change(m, f);
    EXPECT_EQ(message_of(validate_release_manifest(m)), c.expected) << c.name;
  }
}

// Release paths: the full Unicode lower-case mapping decides which paths are the same file and
// which names must be spelled alike; the game executable is found with ASCII case only.
TEST(ReleaseManifestValidation, BothCaseFoldings) {
  struct Case {
    std::vector<std::string> paths;
    // kBadFile means that both paths have the same key and so name one file. kCaseConflict means
    // that a folder is spelled in two ways, or that one name is both a file and a folder, as with
    // "a/b" and "A".
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"A.txt", "a.txt"}, kBadFile},
      {{"Ä.txt", "ä.txt"}, kBadFile},  // beyond ASCII
      {{"Данные/a", "данные/b"}, kCaseConflict},
      {{"ΟΔΟΣ", "οδος"}, kBadFile},           // a final capital sigma lowers to the final small sigma
      {{"ΟΔΟΣ/a", "οδος/b"}, kCaseConflict},  // also at the end of a folder name
      {{"ΟΔΟΣ.txt", "οδος.txt"}, kOk},        // before ".txt" it is not final: σ, not ς
      {{"İ.txt", "i̇.txt"}, kBadFile},         // one letter lowers to two code points
      {{"Straße/a", "STRASSE/b"}, kOk},       // lower case, not case folding
      {{"Data/a", "data/b"}, kCaseConflict},
      {{"a", "a/b"}, kCaseConflict},
      {{"a/b", "A"}, kCaseConflict},
      {{"a/b", "a/c", "a/b2/c"}, kOk},
  };
  for (const auto& c : cases) {
    Manifest m = basic_manifest();
    for (const auto& p : c.paths) add_file(m, p, 1);
    EXPECT_EQ(message_of(validate_release_manifest(m)), c.expected) << c.paths[0] << " " << c.paths[1];
  }
  EXPECT_EQ(release_path_key("ΟΔΟΣ"), "οδος");
  // Unicode looks past the full stop when it decides whether a sigma is final, finds the T and
  // keeps σ. A slash does end the word, so the next line expects ς before it.
  EXPECT_EQ(release_path_key("ΟΔΟΣ.TXT"), "οδοσ.txt");
  EXPECT_EQ(release_path_key("ΣΑ/ΑΣ/x"), "σα/ας/x");

  struct Exe {
    std::string game_executable;
    std::string file;
    bool preserve;
    std::uint64_t mask;
    std::string expected;
  };
  // The game executable must be a file that is neither preserved nor bound to a language;
  // otherwise it counts as absent. Its name is also checked as a path, which is why
  // "game/../run.exe" gives kBadPath and not kNoLoader.
  const std::vector<Exe> exes = {
      {"Game/Run.exe", "game/run.exe", false, 0, kOk},
      {"Game/Run.exe", "game/run.exe", true, 0, kNoLoader},
      {"Game/Run.exe", "game/run.exe", false, 1, kNoLoader},
      {"game/Ärger.exe", "game/ärger.exe", false, 0, kNoLoader},  // other characters exactly
      {"game/ärger.exe", "GAME/ärger.EXE", false, 0, kOk},
      {"game/../run.exe", "game/run.exe", false, 0, kBadPath},
  };
  for (const auto& e : exes) {
    Manifest m = basic_manifest();
    // The game executable is the first file basic_manifest adds. Its block stays in the table
    // unused, which validation accepts.
    m.files.erase(m.files.begin());  // system/L2.exe
    m.gameExecutable = e.game_executable;
    // Without a language at bit 0, mask 1 would already be refused as kBadFile, before the game
    // executable is looked for.
    if (e.mask) m.localization = Localization{"en", {{"en", 0}}};
    add_file(m, e.file, 1, e.preserve, e.mask);
    EXPECT_EQ(message_of(validate_release_manifest(m)), e.expected) << e.game_executable << " " << e.file;
  }
}

TEST(ReleaseManifestValidation, PathsLongerThanATransactionCanTakeAreRefused) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string path;
    std::string expected;
  };
  // The limit is 185 UTF-16 units, whatever the number of bytes: 368 bytes of Cyrillic pass where
  // 186 bytes of ASCII do not.
  const std::vector<Case> cases = {
      {"d/" + std::string(183, 'a'), kOk},       // 185 units
      {"d/" + std::string(184, 'a'), kBadPath},  // 186
      {"d/" + repeat(astral, 91) + "a", kOk},    // 2 + 182 + 1 = 185
      {"d/" + repeat(astral, 92), kBadPath},     // 186
      {"d/" + repeat("я", 183), kOk},            // 185 units in 368 bytes
      {"d/" + std::string(238, 'a'), kBadPath},  // 240: a valid relative path all the same
  };
  for (const auto& c : cases) {
    Manifest m = basic_manifest();
    add_file(m, c.path, 1);
    // Prints the length in bytes, so for the non-ASCII rows it differs from the unit counts noted
    // in the table.
    EXPECT_EQ(message_of(validate_release_manifest(m)), c.expected) << c.path.size();
  }
}

TEST(ReleaseCaseConflicts, WorksOnAnyListOfPaths) {
  // A path member is all the check needs from an element, so it also works on lists other than
  // manifest files.
  struct Entry {
    std::string path;
  };
  EXPECT_EQ(message_of(check_release_case_conflicts(std::vector<Entry>{{"a/b"}, {"a/b"}})),
            kOk);  // a repeat is not a conflict
  EXPECT_EQ(message_of(check_release_case_conflicts(std::vector<Entry>{{"Bin/a.dll"}, {"bin/b.dll"}})), kCaseConflict);
  // The paths themselves are checked too: a trailing slash or a device name is refused even when
  // nothing conflicts.
  EXPECT_EQ(message_of(check_release_case_conflicts(std::vector<Entry>{{"ok"}, {"bad/"}})), kBadPath);
  EXPECT_EQ(message_of(check_release_case_conflicts(std::vector<Entry>{{"aux.txt"}})), kDevice);
}

TEST(ReleaseManifestValidation, IntegrityPacketFoldersNeedAZepsys05Client) {
  Manifest plain = basic_manifest();
  // The list is set but empty, unlike std::nullopt, where there is no list at all.
  test::attach_integrity(plain, IntegrityRules{{{"game", "system"}}, {}, std::vector<std::string>{}});
  EXPECT_EQ(message_of(validate_release_manifest(plain)), kOk);  // an empty list asks for nothing

  EXPECT_EQ(message_of(validate_release_manifest(test::protected_manifest(5))), kOk);
  // Changes the container format alone and leaves the files and the integrity section as they
  // were. The packet folder rule is checked before the protected client, so its message comes
  // first even for format 0.
  for (std::uint32_t format : {2u, 0u}) {
    Manifest m = test::protected_manifest(5);
    m.protectedClient->containerFormat = format;
    EXPECT_EQ(message_of(validate_release_manifest(m)), kNeedsZepsys05) << format;
  }
  Manifest without = test::protected_manifest(5);
  // The packet folder rule stays in the integrity section, now with no client that could satisfy
  // it.
  without.protectedClient.reset();
  EXPECT_EQ(message_of(validate_release_manifest(without)), kNeedsZepsys05);
}

}  // namespace
}  // namespace tarnell::release
