/*
 * Checks how a release manifest and its integrity rules become a reference text, and how a stored
 * reference is compared with a rebuilt one. A shared fixture supplies the manifest, the rules and
 * the exact expected text; tests alter one part of it, or build small manifests of their own, and
 * compare the resulting message. The order of the checks matters, because one input can break
 * several rules while a build reports a single refusal. Path normalisation, which lower-cases
 * paths and limits their form, is tested separately at the end.
 */
#include "release/release_integrity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "release/release_manifest_test_helpers.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

using test::add_file;

// Success becomes "ok", so accepted and refused inputs share one string comparison and a failing
// check prints the actual refusal.
std::string message_of(const Status& st) { return st ? std::string("ok") : st.error().message; }
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

// Has the length of a SHA-256 in hexadecimal; one digit per file lets a reader follow it from the
// fixture to its line in the expected text.
std::string hex(char c) { return std::string(64, c); }

// A client whose launch folder is "system" (root "game") with a sibling "maps" (root "maps").
Manifest fixture_manifest() {
  // The seven files with digit '5' are those the reference leaves out: five match a dynamic rule,
  // one is a packet block and one lies in no root. The other eight digits occur once each and
  // return as the eight file lines.
  Manifest m;
  m.format = 2;
  m.version = "7.1";
  m.created = "2030-01-01T00:00:00Z";
  m.gameExecutable = "system/L2.exe";
  const std::pair<std::string, char> files[] = {
      {"system/L2.exe", '1'},
      {"system/Core.dll", '2'},
      {"system/ab.ini", '3'},
      {"system/a_b.ini", '4'},  // sorts after ab.ini: the order is that of upper case
      {"system/Logs/x.log", '5'},
      {"system/x.LOG", '5'},
      {"system/l2_20240101_120000.txt", '5'},
      {"system/sub/l2_20240101_120000.txt", '6'},  // the dated pattern holds only directly in the root
      {"system/l2_2024010_120000.txt", '7'},       // seven digits: not the pattern
      {"system/sub/running", '5'},
      {"system/client.assets.blocks/ab/ab" + hex('c').substr(0, 62) + ".bin", '5'},
      {"system/client.assets.blocks/readme.txt", '8'},
      {"maps/World.map", '9'},
      {"maps/mtld3d_shaders.bin", '5'},
      {"readme.txt", '5'},  // in no root
  };
  // add_file must hand back the stored entry, not a copy, or the hash would be lost. It is set at
  // once, before another call can move the entries.
  for (const auto& [path, digit] : files) add_file(m, path, 3).sha256 = hex(digit);
  add_file(m, "user.ini", 3, true);  // preserved, but in no root
  return m;
}

// The mixed case has to vanish in the reference. The packet folder is given by its path in the
// client and comes out under its root's name, as "game/client.assets.blocks".
IntegrityRules fixture_rules() {
  return {{{"Game", "System"}, {"maps", "maps"}},
          {"game/*.log", "GAME/l2_????????_??????.txt", "game/sub/running", "maps/mtld3d_shaders.bin"},
          std::vector<std::string>{"system/client.assets.blocks"}};
}

// Compared byte for byte, so tabs, final newlines and the group order root, file, packets, dynamic
// all count. The launch folder has the path ".". ab.ini precedes a_b.ini because 'B' (0x42) is
// below '_' (0x5F), whereas 'b' (0x62) is above it.
const std::string kFixtureReference =
    "# Zep Integrity / release 7.1\n"
    "root\tgame\t.\n"
    "root\tmaps\tmaps\n"
    "file\tgame/ab.ini\t3333333333333333333333333333333333333333333333333333333333333333\n"
    "file\tgame/a_b.ini\t4444444444444444444444444444444444444444444444444444444444444444\n"
    "file\tgame/client.assets.blocks/readme.txt\t8888888888888888888888888888888888888888888888888888888888888888\n"
    "file\tgame/core.dll\t2222222222222222222222222222222222222222222222222222222222222222\n"
    "file\tgame/l2.exe\t1111111111111111111111111111111111111111111111111111111111111111\n"
    "file\tgame/l2_2024010_120000.txt\t7777777777777777777777777777777777777777777777777777777777777777\n"
    "file\tgame/sub/l2_20240101_120000.txt\t6666666666666666666666666666666666666666666666666666666666666666\n"
    "file\tmaps/world.map\t9999999999999999999999999999999999999999999999999999999999999999\n"
    "packets\tgame/client.assets.blocks\n"
    "dynamic\tgame/*.log\n"
    "dynamic\tgame/l2_????????_??????.txt\n"
    "dynamic\tgame/sub/running\n"
    "dynamic\tmaps/mtld3d_shaders.bin\n";

// The 8 is the number of file lines. The 4 is the number of dynamic rules, not of the files they
// match, of which the fixture has five.
Integrity fixture_integrity() { return {fixture_rules(), kFixtureReference, sha256_hex(kFixtureReference), 8, 4}; }

TEST(IntegrityRules, RebuildsTheReferenceTextByteForByte) {
  const Manifest m = fixture_manifest();
  auto reference = build_integrity_reference(m, fixture_rules());
  ASSERT_TRUE(reference) << reference.error().message;
  EXPECT_EQ(reference->text, kFixtureReference);
  EXPECT_EQ(reference->staticFiles, 8u);
  EXPECT_EQ(reference->dynamicFiles, 4u);
  EXPECT_EQ(message_of(validate_integrity_rules(m, fixture_integrity())), "ok");

  // Within the whole validation the reference holds; the packet folder then asks for a ZEPSYS05
  // client, which the fixture does not have.
  Manifest whole = m;
  whole.integrity = fixture_integrity();
  EXPECT_EQ(message_of(validate_release_manifest(whole)), "Защищённые языковые пакеты требуют ZEPSYS05");
}

TEST(IntegrityRules, AMismatchNamesWhatDiffers) {
  const Manifest m = fixture_manifest();
  const std::string prefix = "Integrity: эталон не соответствует выпуску ";
  // In each pair of the message the stored number comes first and the rebuilt one second: 9/8
  // means nine claimed, eight found.
  Integrity one_more = fixture_integrity();
  one_more.staticFiles = 9;
  EXPECT_EQ(message_of(validate_integrity_rules(m, one_more)),
            prefix + "(текст: true, SHA-256: true, файлы: 9/8, динамические: 4/4)");
  Integrity changed = fixture_integrity();
  // Overwrites the final newline. The hash still counts as matching, so the stored hash is
  // compared with that of the rebuilt text, not of the altered one. The message lists all
  // differences together.
  changed.manifest.back() = ' ';
  changed.dynamicFiles = 0;
  EXPECT_EQ(message_of(validate_integrity_rules(m, changed)),
            prefix + "(текст: false, SHA-256: true, файлы: 8/8, динамические: 0/4)");
  Integrity upper = fixture_integrity();
  // Hashes are compared by character, so the same value in upper case is a mismatch. The cast is
  // needed because std::toupper is undefined for negative values other than EOF.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(message_of(validate_integrity_rules(m, upper)),
            prefix + "(текст: true, SHA-256: false, файлы: 8/8, динамические: 4/4)");
}

TEST(IntegrityRules, LaunchFolderAtTheClientRoot) {
  // The root "." takes in subfolders too, so data/A.dat becomes client/data/a.dat, while x.dmp
  // falls to the dynamic rule. The reference builds without a format or creation date.
  Manifest m;
  m.version = "1";
  m.gameExecutable = "L2.exe";
  add_file(m, "L2.exe", 1).sha256 = hex('1');
  add_file(m, "data/A.dat", 1).sha256 = hex('2');
  add_file(m, "x.dmp", 1).sha256 = hex('3');
  auto reference = build_integrity_reference(m, {{{"client", "."}}, {"client/*.dmp"}, std::nullopt});
  ASSERT_TRUE(reference) << reference.error().message;
  EXPECT_EQ(reference->text,
            "# Zep Integrity / release 1\n"
            "root\tclient\t.\n"
            "file\tclient/data/a.dat\t2222222222222222222222222222222222222222222222222222222222222222\n"
            "file\tclient/l2.exe\t1111111111111111111111111111111111111111111111111111111111111111\n"
            "dynamic\tclient/*.dmp\n");
  // With the launch folder at the root, only the root "." can be its root.
  EXPECT_EQ(message_of(build_integrity_reference(m, {{{"client", "data"}}, {}, std::nullopt})),
            "Integrity: корень не сосед папки запуска");
  // The root "." holds no packet folder.
  EXPECT_EQ(message_of(build_integrity_reference(
                m, {{{"client", "."}}, {}, std::vector<std::string>{"data/client.assets.blocks"}})),
            "Integrity: неоднозначная папка пакетов");
}

TEST(IntegrityRules, RefusalsInTheirOrder) {
  // The change edits a fresh fixture in place; expected is the refusal it must cause, or "ok" if
  // the reference must still build.
  struct Case {
    std::string name;
    std::function<void(Manifest&, IntegrityRules&)> change;
    std::string expected;
  };
  // Other roots than the fixture's: its dynamic rules name roots that may be gone.
  auto roots = [](std::vector<IntegrityRoot> list) {
    return [list](Manifest&, IntegrityRules& r) { r.roots = list, r.dynamic.clear(); };
  };
  auto dynamic = [](std::string rule) { return [rule](Manifest&, IntegrityRules& r) { r.dynamic.push_back(rule); }; };
  auto packets = [](std::vector<std::string> list) {
    return [list](Manifest&, IntegrityRules& r) { r.protectedPackets = list; };
  };
  std::vector<IntegrityRoot> nine;
  // The first root is the launch folder and the others are distinct siblings, which leaves the
  // count as the only fault.
  for (int i = 0; i < 9; ++i) nine.push_back({"r" + std::to_string(i), i == 0 ? "system" : "s" + std::to_string(i)});
  const std::vector<Case> cases = {
      {"no roots", roots({}), "Integrity: число корней"},
      {"nine roots", roots(nine), "Integrity: число корней"},
      {"name with a slash", roots({{"a/b", "system"}}), "Integrity: повторный корень"},
      {"name of 33 bytes", roots({{std::string(33, 'n'), "system"}}), "Integrity: повторный корень"},
      {"name of 32 bytes", roots({{std::string(32, 'n'), "system"}, {"maps", "maps"}}), "ok"},
      {"same name twice", roots({{"game", "system"}, {"GAME", "maps"}}), "Integrity: повторный корень"},
      {"same path twice", roots({{"game", "system"}, {"maps", "SYSTEM"}}), "Integrity: повторный корень"},
      {"name not a path", roots({{"игра", "system"}}), "Integrity: недопустимый путь"},
      {"name after a space", roots({{" game", "system"}}), "Integrity: пробел перед именем"},
      {"not a sibling", roots({{"game", "system"}, {"deep", "maps/deep"}}), "Integrity: корень не сосед папки запуска"},
      {"a hidden sibling", roots({{"game", "system"}, {"dot", ".maps"}}), "Integrity: корень не сосед папки запуска"},
      {"the client root", roots({{"game", "system"}, {"all", "."}}), "Integrity: корень не сосед папки запуска"},
      {"no launch root", roots({{"maps", "maps"}}), "Integrity: нет корня загрузчика"},
      {"rule without a root", dynamic("x.log"), "Integrity: правило без корня"},
      {"rule with a wildcard", dynamic("game/*.exe"), "Integrity: недопустимый путь"},
      {"rule of an unknown root", dynamic("other/x.log"), "Integrity: неверное динамическое правило"},
      {"rule for a program", dynamic("game/x.exe"), "Integrity: неверное динамическое правило"},
      {"shader cache in the root", dynamic("game/l2compiledshader.bin"), "ok"},
      {"shader cache deeper", dynamic("game/sub/l2compiledshader.bin"), "Integrity: неверное динамическое правило"},
      {"lock file deeper", dynamic("game/sub/lock"), "ok"},
      {"temporary file deeper", dynamic("game/sub/x.tmp"), "ok"},
      {"snapshot with digits", dynamic("game/l2crashsnapshot_20240101_120000.jpg"), "ok"},
      {"rule twice", dynamic("GAME/*.LOG"), "Integrity: неверное динамическое правило"},
      {"packets folder name", packets({"system/blocks"}), "Integrity: неверная папка пакетов"},
      {"packets outside the roots", packets({"data/client.assets.blocks"}), "Integrity: неоднозначная папка пакетов"},
      {"packets twice", packets({"system/client.assets.blocks", "SYSTEM/client.assets.blocks"}),
       "Integrity: повтор пакетов"},
      {"preserved static file", [](Manifest& m, IntegrityRules&) { add_file(m, "maps/save.dat", 1, true); },
       "Integrity: изменяемый или повторный файл"},
      {"preserved dynamic file", [](Manifest& m, IntegrityRules&) { add_file(m, "system/y.log", 1, true); }, "ok"},
      {"root with dynamic files only",
       [](Manifest& m, IntegrityRules&) {
         // The shader cache stays in maps, but a dynamic rule covers it, so the root has no static
         // file left and counts as empty.
         std::erase_if(m.files, [](const File& f) { return f.path == "maps/World.map"; });
       },
       "Integrity: пустой корень"},
  };
  for (const auto& c : cases) {
    Manifest m = fixture_manifest();
    IntegrityRules rules = fixture_rules();
    c.change(m, rules);
    auto reference = build_integrity_reference(m, rules);
    EXPECT_EQ(message_of(reference), c.expected) << c.name;
  }
}

TEST(IntegrityRules, FileAndFolderConflictAndSizeLimits) {
  // Names are compared without case: "bin/a" is a file, while "bin/A/b" needs a folder of that
  // same name.
  Manifest m;
  m.version = "1";
  m.gameExecutable = "bin/run.exe";
  add_file(m, "bin/run.exe", 1);
  add_file(m, "bin/a", 1);
  add_file(m, "bin/A/b", 1);
  const IntegrityRules rules{{{"bin", "bin"}}, {}, std::nullopt};
  EXPECT_EQ(message_of(build_integrity_reference(m, rules)), "Integrity: конфликт файла и каталога");

  // The executable counts too: the loop stops at exactly kMaxIntegrityStaticFiles entries, which
  // must pass, and one more must not.
  Manifest big;
  big.version = "1";
  big.gameExecutable = "bin/run.exe";
  add_file(big, "bin/run.exe", 1);
  while (big.files.size() < kMaxIntegrityStaticFiles) add_file(big, "bin/f" + std::to_string(big.files.size()), 1);
  EXPECT_EQ(message_of(build_integrity_reference(big, rules)), "ok");
  add_file(big, "bin/one-more", 1);
  EXPECT_EQ(message_of(build_integrity_reference(big, rules)), "Integrity: превышен размер");

  // The text limit: few files with the longest paths the rules allow.
  Manifest wide;
  wide.version = "1";
  wide.gameExecutable = "bin/run.exe";
  add_file(wide, "bin/run.exe", 1);
  // Each line is "file\tbin/<200 bytes>\t<64>\n", 275 bytes: 15,400 of them pass the limit.
  for (std::size_t i = 0; i < 15'400; ++i) {
    // Padding keeps each name unique and 200 bytes long whatever the number of digits, so the text
    // comes to 15,400 * 275 = 4,235,000 bytes.
    std::string name = std::to_string(i);
    add_file(wide, "bin/" + std::string(200 - name.size(), 'x') + name, 1);
  }
  auto text = build_integrity_reference(wide, rules);
  EXPECT_EQ(message_of(text), "Integrity: превышен размер");
}

TEST(IntegrityPath, Normalisation) {
  struct Case {
    std::string text;
    std::string expected;  // the normalised path, or the message
  };
  // The messages without "Integrity:" concern release paths in general: an empty segment, a
  // trailing space, a device name even as a folder. The others add the limit of 220 bytes, a
  // narrow character set and the ban on a space before a name; a space inside one is fine.
  const std::vector<Case> cases = {
      {"System/Core.DLL", "system/core.dll"},
      {"a(1) b/c_d-e.f", "a(1) b/c_d-e.f"},
      {std::string(220, 'a'), std::string(220, 'a')},
      {std::string(221, 'a'), "Integrity: недопустимый путь"},
      {"", "Integrity: недопустимый путь"},
      {"a/b+c", "Integrity: недопустимый путь"},
      {"a\\b", "Integrity: недопустимый путь"},
      {"данные/a", "Integrity: недопустимый путь"},
      {"a/*.log", "Integrity: недопустимый путь"},
      {"a//b", "Недопустимый путь выпуска"},
      {"a/b ", "Недопустимый путь выпуска"},
      {"con/x", "Имя устройства Windows в выпуске"},
      {" a", "Integrity: пробел перед именем"},
      {"a/ b", "Integrity: пробел перед именем"},
      {"a b/c", "a b/c"},
  };
  for (const auto& c : cases) {
    auto r = normalise_integrity_path(c.text);
    EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tarnell::release
