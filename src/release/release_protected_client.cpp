/*
 * Decides whether a manifest honours its protected-client contract, as a chain of checks that
 * stops at the first failure. validate_protected_client finds the built-in profile and settles the
 * scalar fields first, so the helpers after it can count on a known system folder, a container
 * format from 2 to 5 and the container path "<folder>/client.assets". Each helper then makes its
 * own pass over the manifest's file list: for the required files, for the packets, and for files
 * that must not lie open. The digests and sizes compared are those the manifest states; no file is
 * opened here.
 */
#include "release/release_protected_client.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "support/ascii.hpp"
#include "support/hex.hpp"

namespace tarnell::release {
namespace {

// The digests of the four system files that each profile's loader is built against. They change
// only with a new build of the protected client, together with a launcher release.
constexpr std::array<ProtectedProfile, 2> kProfiles = {{
    {"tarnell606",
     "system",
     {{{"Core.dll", "1410676a1b7a4371610d87b7aaa9a1936c6b44c2d136ae2e50032ddb981f8ffa"},
       {"Engine.dll", "86f970fe27a91f27214e6f14626f0813be7f1e0f1639eb14c742f570fadafb75"},
       {"NWindow.dll", "509c9bc29d7ac5772e87d1a8fca3d3be8ceb17dc62a06a6f2f28b8934662bba5"},
       {"l2.bin", "37df79cc7defdf3d5648c0e4f600ed942884657cde0120be010293812e5d1f76"}}}},
    {"tarnell591",
     "system-tarnell",
     {{{"Core.dll", "30e3bb7ab23a67c9b1a7665956454624f96b8e0f1c97c0c92ce03d817e114059"},
       {"Engine.dll", "5cfa73a352554ea57ab112546b314522ab81a9157938d5de147be64723fc4b8a"},
       {"NWindow.dll", "bb86eb02250655fe688f41182d5ccac713270941bfb630c0c2cf45e8da95fe77"},
       {"l2.bin", "b6e9e2d97ea22186ecc91c68f219448cdaacca742e15302f6d259fbd36a3f709"}}}},
}};

std::unexpected<Error> bad_contract() { return fail("Неверный контракт защищённого клиента"); }

// `path` is owned because it is put together on the spot, while `sha256` only views the profile
// table or the contract and so must not outlive the contract.
struct RequiredFile {
  std::string path;
  std::string_view sha256;
};

// Extension of the last component, none (empty) without a '.'.
std::string_view extension_of(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name does not count: "a.b/core" gives
  // none, "system/Engine.U" gives "U" with its case kept.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1);
}

// Lists the four pinned files, three contract files and the container, then ticks them off in one
// pass over the manifest. The list order decides which missing file the error names.
Status check_required_files(const Manifest& manifest, const Protected& contract, const ProtectedProfile& profile) {
  const std::string sys(profile.system_folder);
  std::vector<RequiredFile> required;
  for (const auto& pinned : profile.pinned) required.push_back({sys + "/" + std::string(pinned.name), pinned.sha256});
  required.push_back({sys + "/l2.exe", contract.loaderSha256});
  required.push_back({sys + "/dinput8.dll", contract.inputSha256});
  required.push_back({sys + "/msimg32.dll", contract.earlySha256});
  required.push_back({contract.container, contract.containerSha256});

  std::vector<bool> present(required.size(), false);
  for (const auto& file : manifest.files) {
    // Such an entry is passed over, not refused: it cannot meet a requirement, so a path that has
    // no other entry counts as missing.
    if (file.preserve || file.languageMask != 0) continue;
    for (std::size_t i = 0; i < required.size(); ++i) {
      // Path and digest must match in the same entry. "system/L2.EXE" meets "system/l2.exe", but
      // the digest is compared exactly.
      if (!present[i] && ascii_iequals(file.path, required[i].path) && file.sha256 == required[i].sha256)
        present[i] = true;
    }
  }
  for (std::size_t i = 0; i < required.size(); ++i) {
    // The form of the digest is tested as well, because a malformed one written alike in the
    // contract and in the file entry would otherwise match itself.
    if (!is_lower_hex(required[i].sha256, 64) || !present[i])
      return fail("Отсутствует обязательный статический файл " + required[i].path);
  }
  return {};
}

// Ties the packet list to the files under "<container>.blocks/" one to one. The counts are equal,
// the listed digests are distinct, and each must find its own file, so no file can be left there
// without a packet naming it.
Status check_packets(const Manifest& manifest, const Protected& contract) {
  // The packet files, found without regard to ASCII case so that none is missed, and the
  // container itself, spelled exactly.
  const std::string blocks = contract.container + ".blocks/";
  std::vector<const File*> packet_files;
  const File* container = nullptr;
  for (const auto& file : manifest.files) {
    if (ascii_istarts_with(file.path, blocks)) packet_files.push_back(&file);
    if (!container && file.path == contract.container) container = &file;
  }

  if (contract.containerFormat == 2) {
    // For format 2 the list has to be absent; one that is present but empty is refused too.
    if (contract.packets || !packet_files.empty()) return fail("ZEPSYS02: внешние пакеты запрещены");
    return {};
  }
  if (!contract.packets) return fail("Нет списка пакетов");
  const auto& packets = *contract.packets;
  // Format 3 gets the lower limit of 50,000, formats 4 and 5 get 51,537.
  const std::size_t limit = contract.containerFormat >= 4 ? kMaxPacketsFrom4 : kMaxPackets;
  if (packets.empty() || packets.size() > limit || packets.size() != packet_files.size())
    return fail("Неверное число пакетов");

  if (!container) return fail("Нет индекса");
  // Both size bounds are inclusive, and the index has to be a single chunk.
  if (container->size < kMinContainerIndexBytes || container->size > kMaxContainerIndexBytes ||
      container->chunks.size() != 1)
    return fail("Неверный индекс контейнера");

  // The keys view the manifest's own paths. Of two equal paths only the first is kept; the map
  // then holds fewer entries than there are packets, so some packet finds no file and the check
  // fails.
  std::unordered_map<std::string_view, const File*> by_path;
  by_path.reserve(packet_files.size());
  for (const File* file : packet_files) by_path.emplace(file->path, file);
  const std::string* previous = nullptr;
  std::string path;
  for (const auto& packet : packets) {
    // Digests must rise strictly, so a repeated one fails just as a misplaced one does. The hex
    // test comes before the path is built from the digest's first two characters.
    if (packet.size < kMinPacketBytes || packet.size > kMaxPacketBytes || !is_lower_hex(packet.sha256, 64) ||
        (previous && !(*previous < packet.sha256)))
      return fail("Неверный пакет контейнера");
    previous = &packet.sha256;
    // A digest starting "ab12" gives "system/client.assets.blocks/ab/ab12....bin". This look-up is
    // exact, so a file whose path differs in case was counted above but is not found here.
    path.assign(blocks).append(packet.sha256, 0, 2).append("/").append(packet.sha256).append(".bin");
    auto it = by_path.find(path);
    if (it == by_path.end() || it->second->sha256 != packet.sha256 || it->second->size != packet.size ||
        it->second->preserve)
      return fail("Нет пакета " + path);
  }
  return {};
}

Status check_no_open_protected_files(const Manifest& manifest, const Protected& contract,
                                     const ProtectedProfile& profile) {
  // The closing slash keeps the folders apart: "system/" does not match "system-tarnell/l2.ini".
  // Subfolders of the system folder are covered too.
  const std::string inside = std::string(profile.system_folder) + "/";
  const std::string l2_ini = inside + "l2.ini", user_ini = inside + "user.ini";
  for (const auto& file : manifest.files) {
    const std::string_view path = file.path;
    if (!ascii_istarts_with(path, inside)) continue;
    const std::string_view ext = extension_of(path);
    // The "int" extension is refused for format 5 only; formats 2 to 4 may carry such files.
    if (ascii_iequals(ext, "u") || ascii_iequals(ext, "dat") || ascii_iequals(ext, "xdat") ||
        (contract.containerFormat == kZepsys05 && ascii_iequals(ext, "int")) || ascii_iequals(path, l2_ini) ||
        ascii_iequals(path, user_ini))
      return fail("Открытый защищаемый файл");
  }
  return {};
}

}  // namespace

const std::array<ProtectedProfile, 2>& protected_profiles() { return kProfiles; }

// The result points into the constant table, so it stays valid for the whole run and is not freed.
const ProtectedProfile* find_protected_profile(std::string_view name) {
  for (const auto& profile : kProfiles)
    if (profile.name == name) return &profile;
  return nullptr;
}

Status validate_protected_client(const Manifest& manifest, const Protected& contract) {
  const ProtectedProfile* profile = find_protected_profile(contract.profile);
  if (!profile) return fail("Неизвестный защищённый профиль");
  const std::string sys(profile->system_folder);

  // The two format numbers move together: container format 5 goes with contract format 4. The
  // container path must be spelled exactly, while the executable may differ in ASCII case.
  if (contract.containerFormat < 2 || contract.containerFormat > 5 || contract.format != contract.containerFormat - 1 ||
      contract.release != manifest.version || contract.container != sys + "/client.assets" ||
      !ascii_iequals(manifest.gameExecutable, sys + "/l2.exe") || !manifest.integrity)
    return bad_contract();

  if (contract.containerFormat == kZepsys05) {
    // `integrity` can be dereferenced because the condition above has already refused a manifest
    // without it.
    const auto& folders = manifest.integrity->rules.protectedPackets;
    if (!manifest.localization || !folders || folders->size() != 1 ||
        folders->front() != contract.container + ".blocks")
      return fail("ZEPSYS05: нет языкового состава/пакетов");
  }
  TARNELL_TRY(check_required_files(manifest, contract, *profile));
  TARNELL_TRY(check_packets(manifest, contract));
  return check_no_open_protected_files(manifest, contract, *profile);
}

}  // namespace tarnell::release
