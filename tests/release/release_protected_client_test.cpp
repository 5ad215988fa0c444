/*
 * Checks the contract that a protected client's manifest must keep: a known profile, matching
 * format numbers, pinned static files, an index with its packets, and no openly readable files in
 * the system folder. A case takes a valid manifest from protected_manifest(), lets a function
 * change the manifest or a separate copy of its contract, and compares the first error of
 * validate_protected_client() with the expected text. Because that function reports one error, a
 * change has to leave the earlier rules satisfied to reach the rule it is meant for.
 */
#include "release/release_protected_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "release/release_manifest_test_helpers.hpp"
#include "release/release_manifest_validation.hpp"

namespace tarnell::release {
namespace {

using test::add_file;
using test::protected_manifest;

std::string message_of(const Status& st) { return st ? std::string("ok") : st.error().message; }

// Returns a reference into m.files, so a change made through it reaches the manifest; adding or
// erasing files afterwards may invalidate it. The path is matched exactly, letter case included,
// and a missing file throws, so a case cannot silently change nothing.
File& file_at(Manifest& m, std::string_view path) {
  for (auto& f : m.files)
    if (f.path == path) return f;
  throw std::runtime_error("no file " + std::string(path));
}

// Runs the full manifest validation, not just the contract check, which shows that the starting
// point of the refusal cases is valid as a whole.
TEST(ProtectedClient, ValidClientsOfEveryFormatAndBothProfilesPass) {
  for (std::uint32_t format = 2; format <= 5; ++format) {
    for (std::string_view profile : {"tarnell606", "tarnell591"}) {
      const Manifest m = protected_manifest(format, 3, profile);
      EXPECT_EQ(message_of(validate_release_manifest(m)), "ok") << format << " " << profile;
    }
  }
  EXPECT_EQ(find_protected_profile("tarnell591")->system_folder, "system-tarnell");
  // A digest of the wrong length in the profile table could not match a file, so its length is
  // checked here for both profiles' pinned files.
  for (const auto& profile : protected_profiles())
    for (const auto& pinned : profile.pinned) EXPECT_EQ(pinned.sha256.size(), 64u) << pinned.name;
}

// The container format runs from 2 to 5 and the contract's own format must be one below it. The
// cases for container formats 1 and 6 set the other number to 0 and 5, which keeps that relation
// and leaves the range as the broken rule.
TEST(ProtectedClient, ContractRefusalsInTheirOrder) {
  const std::string kContract = "Неверный контракт защищённого клиента";
  const std::string kZepsys05 = "ZEPSYS05: нет языкового состава/пакетов";
  // A prefix: the path of the file follows it. The same message covers a file with another digest,
  // a preserved one and one limited to a language, while a path in other letter case is accepted.
  const std::string kMissing = "Отсутствует обязательный статический файл ";
  // Covers a packet's size, the spelling of its digest and the order of the list. Copying entry 0
  // over entry 1 fails just as swapping entries 1 and 2 does, so the order is strict and allows no
  // repeats.
  const std::string kBadPacket = "Неверный пакет контейнера";
  const std::string kCount = "Неверное число пакетов";
  // The index is refused at 111 bytes, at 3,145,841 bytes, and when it is split into two blocks.
  const std::string kIndex = "Неверный индекс контейнера";
  // Extensions are compared without regard to letter case, as User.INI shows. The folder must
  // match as a whole component: systemx/y.dat and maps/x.u pass.
  const std::string kOpen = "Открытый защищаемый файл";
  struct Case {
    std::string name;
    std::uint32_t format;
    // Receives the manifest and the contract copy separately; a change to the copy does not alter
    // the contract held inside the manifest.
    std::function<void(Manifest&, Protected&)> change;
    std::string expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"unknown profile", 5, [](Manifest&, Protected& p) { p.profile = "tarnell999"; }, "Неизвестный защищённый профиль"},
      {"profile in capitals", 5, [](Manifest&, Protected& p) { p.profile = "Tarnell606"; }, "Неизвестный защищённый профиль"},
      {"container format 1", 2, [](Manifest&, Protected& p) { p.containerFormat = 1, p.format = 0; }, kContract},
      {"container format 6", 5, [](Manifest&, Protected& p) { p.containerFormat = 6, p.format = 5; }, kContract},
      {"format not one below", 4, [](Manifest&, Protected& p) { p.format = 4; }, kContract},
      {"another release", 5, [](Manifest&, Protected& p) { p.release = "606.8"; }, kContract},
      {"container elsewhere", 5, [](Manifest&, Protected& p) { p.container = "system/Client.assets"; }, kContract},
      {"another loader", 5, [](Manifest& m, Protected&) { m.gameExecutable = "system/l2.bin"; }, kContract},
      {"loader in capitals", 5, [](Manifest& m, Protected&) { m.gameExecutable = "SYSTEM/L2.EXE"; }, "ok"},
      {"no integrity", 5, [](Manifest& m, Protected&) { m.integrity.reset(); }, kContract},
      {"ZEPSYS05 without languages", 5, [](Manifest& m, Protected&) { m.localization.reset(); }, kZepsys05},
      {"ZEPSYS05 without packet folders", 5,
       [](Manifest& m, Protected&) { m.integrity->rules.protectedPackets.reset(); }, kZepsys05},
      {"ZEPSYS05 with two packet folders", 5,
       [](Manifest& m, Protected&) { m.integrity->rules.protectedPackets->push_back("maps/client.assets.blocks"); },
       kZepsys05},
      {"ZEPSYS05 folder spelled otherwise", 5,
       [](Manifest& m, Protected&) { m.integrity->rules.protectedPackets = std::vector<std::string>{"System/client.assets.blocks"}; },
       kZepsys05},
      {"pinned file of another build", 5,
       [](Manifest& m, Protected&) { file_at(m, "system/Core.dll").sha256 = std::string(64, '0'); },
       kMissing + "system/Core.dll"},
      {"pinned file in other letter case", 5,
       [](Manifest& m, Protected&) { file_at(m, "system/NWindow.dll").path = "system/nwindow.DLL"; }, "ok"},
      {"preserved loader", 5, [](Manifest& m, Protected&) { file_at(m, "system/l2.exe").preserve = true; },
       kMissing + "system/l2.exe"},
      {"input library of one language", 5,
       [](Manifest& m, Protected&) { file_at(m, "system/dinput8.dll").languageMask = 1; },
       kMissing + "system/dinput8.dll"},
      {"early library digest in capitals", 5,
       [](Manifest& m, Protected& p) {
         // Contract and file get the same capital digest, so they still agree with each other and
         // the refusal comes from the letter case.
         for (char& c : p.earlySha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         file_at(m, "system/msimg32.dll").sha256 = p.earlySha256;
       },
       kMissing + "system/msimg32.dll"},
      {"ZEPSYS02 with a packet list", 2, [](Manifest&, Protected& p) { p.packets = std::vector<Packet>{}; },
       "ZEPSYS02: внешние пакеты запрещены"},
      {"ZEPSYS02 with a packet file", 2,
       [](Manifest& m, Protected&) { add_file(m, "SYSTEM/client.assets.blocks/x.bin", 1); },
       "ZEPSYS02: внешние пакеты запрещены"},
      {"no packet list", 3, [](Manifest&, Protected& p) { p.packets.reset(); }, "Нет списка пакетов"},
      {"empty packet list", 3,
       [](Manifest& m, Protected& p) {
         // The packet files are erased along with the list, so both sides agree on zero and the
         // count itself is what fails.
         p.packets->clear();
         std::erase_if(m.files, [](const File& f) { return f.path.starts_with("system/client.assets.blocks/"); });
       },
       kCount},
      {"a packet file more", 4, [](Manifest& m, Protected&) { add_file(m, "system/client.assets.blocks/x", 1); }, kCount},
      {"index not spelled as the container", 4,
       [](Manifest& m, Protected&) { file_at(m, "system/client.assets").path = "System/client.assets"; },
       "Нет индекса"},
      {"index of 111 bytes", 4,
       [](Manifest& m, Protected&) { file_at(m, "system/client.assets").size = 111; },
       kIndex},
      {"index of 3,145,841 bytes", 4,
       [](Manifest& m, Protected&) { file_at(m, "system/client.assets").size = 3'145'841; }, kIndex},
      {"index in two blocks", 4,
       [](Manifest& m, Protected&) { auto& f = file_at(m, "system/client.assets"); f.chunks.push_back(f.chunks[0]); },
       kIndex},
      {"packet of 47 bytes", 4, [](Manifest&, Protected& p) { p.packets->front().size = 47; }, kBadPacket},
      {"packet of 131,121 bytes", 4, [](Manifest&, Protected& p) { p.packets->front().size = 131'121; }, kBadPacket},
      {"packet digest in capitals", 4,
       [](Manifest&, Protected& p) { p.packets->front().sha256 = std::string(64, 'A'); }, kBadPacket},
      {"two equal packets", 4, [](Manifest&, Protected& p) { (*p.packets)[1] = (*p.packets)[0]; }, kBadPacket},
      {"packets out of order", 4, [](Manifest&, Protected& p) { std::swap((*p.packets)[1], (*p.packets)[2]); },
       kBadPacket},
      {"packet file of another size", 4,
       [](Manifest& m, Protected& p) { file_at(m, test::packet_path(p.container, p.packets->back().sha256)).size = 99; },
       "Нет пакета "},
      {"preserved packet file", 4,
       [](Manifest& m, Protected& p) { file_at(m, test::packet_path(p.container, p.packets->back().sha256)).preserve = true; },
       "Нет пакета "},
      {"open package", 4, [](Manifest& m, Protected&) { add_file(m, "system/Data.U", 1); }, kOpen},
      {"open data", 4, [](Manifest& m, Protected&) { add_file(m, "system/sub/x.xdat", 1); }, kOpen},
      {"open settings", 4, [](Manifest& m, Protected&) { add_file(m, "system/L2.ini", 1); }, kOpen},
      {"open user settings", 4, [](Manifest& m, Protected&) { add_file(m, "system/User.INI", 1); }, kOpen},
      {"interface texts in ZEPSYS05", 5, [](Manifest& m, Protected&) { add_file(m, "system/x.int", 1); }, kOpen},
      {"packages outside the system folder", 5,
       [](Manifest& m, Protected&) { add_file(m, "maps/x.u", 1), add_file(m, "systemx/y.dat", 1); }, "ok"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Manifest m = protected_manifest(c.format);
    // A copy, because the validator takes the contract as its own argument and a case may change
    // it independently of the manifest.
    Protected contract = *m.protectedClient;
    c.change(m, contract);
    const std::string got = message_of(validate_protected_client(m, contract));
    // The full message ends in a path made from a generated digest, which the table cannot spell
    // out. It is completed here with the last packet, the one both such cases damage.
    if (c.expected == "Нет пакета ") {
      EXPECT_EQ(got, "Нет пакета " + test::packet_path(contract.container, contract.packets->back().sha256)) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(ProtectedClient, PacketCountLimitsDependOnTheFormat) {
  struct Case {
    std::uint32_t format;
    std::size_t packets;
    bool ok;
  };
  // Formats 3 and 4 have separate limits. Each is tried at the limit, which must pass, and one
  // packet above it, which must fail.
  for (const Case c : {Case{3, kMaxPackets, true}, Case{3, kMaxPackets + 1, false}, Case{4, kMaxPacketsFrom4, true},
                       Case{4, kMaxPacketsFrom4 + 1, false}}) {
    const Manifest m = protected_manifest(c.format, c.packets, "tarnell606", false);
    EXPECT_EQ(message_of(validate_protected_client(m, *m.protectedClient)), c.ok ? "ok" : "Неверное число пакетов")
        << c.format << " " << c.packets;
  }
}

}  // namespace
}  // namespace tarnell::release
