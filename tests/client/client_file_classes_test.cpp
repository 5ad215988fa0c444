/*
 * Pins down how relative paths of a game client are sorted into classes: files that must be
 * verified, media that may be skipped, and packet blocks that are handed over. The answers depend
 * on a context made of the game executable, the packet container and the launch settings. Tables
 * of paths with expected answers go through each check, and later cases switch single settings
 * off. A path listed as required is verified and falls out of both hand-over classes. The last
 * test shows when a release manifest yields a container at all.
 */
#include "client/client_file_classes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnell::client {
namespace {

const std::string kExe = "system-tarnell/L2.exe";

TEST(ClientFileClasses, WindowsInfoIniAndNameLists) {
  // The whole last component must match, with case ignored, in whatever folder it lies.
  for (auto [path, expected] : std::vector<std::pair<std::string, bool>>{{"WindowsInfo.ini", true},
                                                                         {"system/windowsinfo.INI", true},
                                                                         {"a/b/WINDOWSINFO.ini", true},
                                                                         {"WindowsInfo.ini.bak", false},
                                                                         {"WindowsInfo.ini/x", false},
                                                                         {"MyWindowsInfo.ini", false}})
    EXPECT_EQ(is_windows_info_ini(path), expected) << path;

  // An entry covers the path itself and all below it as a folder, with case ignored. The name must
  // end or go on with a slash, so "data" covers "data/x.bin" but not "database.bin".
  const std::vector<std::string> list = {"data", "system/x.bin"};
  for (auto [path, expected] : std::vector<std::pair<std::string, bool>>{{"data", true},
                                                                         {"data/x.bin", true},
                                                                         {"Data/X.bin", true},
                                                                         {"database.bin", false},
                                                                         {"system/x.bin", true},
                                                                         {"system/x.bin2", false},
                                                                         {"other/data", false}})
    EXPECT_EQ(name_in_list(path, list), expected) << path;
}

TEST(ClientFileClasses, MustVerifyFile) {
  // Left at its defaults, this is a launch without settings: in the table only the executable and
  // paths below a first folder beginning with "system" must then be verified.
  const core::LaunchVerification none;
  core::LaunchVerification enabled;
  enabled.enabled = true;
  // An entry may name a file or a folder; "maps/required" also covers "maps/required/deep.ogg",
  // whose extension alone would not count.
  enabled.requiredPaths = {"maps/required", "readme.txt"};
  struct Case {
    std::string path;
    bool without_settings;
    bool with_enabled;
  };
  const std::vector<Case> cases = {
      {"system-tarnell/L2.exe", true, true},
      {"SYSTEM-TARNELL/l2.EXE", true, true},  // the executable, ASCII case ignored
      {"System/a.txt", true, true},           // below a first folder beginning with "system"
      {"system-tarnell/b.dat", true, true},
      {"systemdata/deep/c.txt", true, true},
      {"system.ini", false, true},          // no folder part: only its extension counts
      {"data/system/a.txt", false, false},  // only the first folder counts
      {"maps/a.DLL", false, true},
      {"maps/x.ini", false, true},
      {"maps/script.ps1", false, true},
      {"maps/lib.dylib", false, true},
      {"maps/Core.u", false, true},
      {"maps/a.dll.bak", false, false},
      {"maps/noext", false, false},
      {"maps.dll/readme", false, false},  // the extension is that of the last component
      {"maps/required", false, true},
      {"maps/required/deep.ogg", false, true},
      {"readme.txt", false, true},
      {"maps/world.map", false, false},
  };
  for (const auto& c : cases) {
    // Settings only add to the class: each path that must be verified without them must also be
    // verified with them.
    EXPECT_EQ(must_verify_file({kExe, std::nullopt, none}, c.path), c.without_settings) << c.path;
    EXPECT_EQ(must_verify_file({kExe, std::nullopt, enabled}, c.path), c.with_enabled) << c.path;
  }
}

TEST(ClientFileClasses, QuickFormHandOvers) {
  core::LaunchVerification v;
  v.enabled = true;
  v.deferProtectedPackets = true;
  v.deferredAssetRoots = {"music", "textures/hd"};
  // One entry lies under a deferred media root and one among the packet blocks, to show that a
  // required path wins over both hand-overs.
  v.requiredPaths = {"music/required.ogg", "system-tarnell/client.assets.blocks/ab/required.bin"};
  // Packet blocks lie below this name with ".blocks/" added, so neither the container itself nor a
  // folder ending in "blocksx" counts.
  const std::string_view container = "system-tarnell/client.assets";
  const FileClassContext quick{kExe, container, v};

  struct Case {
    std::string path;
    bool media;
    bool packet;
  };
  // The two checks treat case differently: "Textures/HD/a.dds" falls under the root "textures/hd",
  // while a packet block must have its container's exact spelling. No path belongs to both
  // classes.
  const std::vector<Case> cases = {
      {"music/theme.OGG", true, false},
      {"music/sub/theme.wav", true, false},
      {"Textures/HD/a.dds", true, false},
      {"textures/a.dds", false, false},  // not below a deferred root
      {"musical/a.ogg", false, false},
      {"music/theme.txt", false, false},     // not a media extension
      {"music/required.ogg", false, false},  // always verified
      {"system-tarnell/client.assets.blocks/ab/abcd.bin", false, true},
      {"system-tarnell/client.assets.blocks/ab/required.bin", false, false},
      {"System-Tarnell/client.assets.blocks/ab/abcd.bin", false, false},  // spelled as in the release
      {"system-tarnell/client.assets", false, false},
      {"system-tarnell/client.assets.blocksx/a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_skippable_media(quick, c.path), c.media) << c.path;
    EXPECT_EQ(is_handed_over_packet_block(quick, c.path), c.packet) << c.path;
  }

  // The game executable itself is never skipped, whatever its extension and folder.
  const FileClassContext media_exe{"music/intro.bik", container, v};
  EXPECT_FALSE(is_skippable_media(media_exe, "MUSIC/intro.bik"));

  // Nothing is handed over without the settings that allow it, or without a known container.
  core::LaunchVerification off = v;
  off.enabled = false;
  core::LaunchVerification no_packets = v;
  no_packets.deferProtectedPackets = false;
  // The same path is a handed-over block in the table above, so the refusals below come from the
  // changed context and not from the path.
  const std::string block = "system-tarnell/client.assets.blocks/ab/abcd.bin";
  EXPECT_FALSE(is_skippable_media({kExe, container, off}, "music/theme.ogg"));
  EXPECT_FALSE(is_handed_over_packet_block({kExe, container, off}, block));
  EXPECT_FALSE(is_handed_over_packet_block({kExe, container, no_packets}, block));
  EXPECT_FALSE(is_handed_over_packet_block({kExe, std::nullopt, v}, block));
}

TEST(ClientFileClasses, PacketContainerOfARelease) {
  // The manifest is filled step by step, and only the last step yields a container.
  release::Manifest m;
  EXPECT_EQ(packet_container_of(m), std::nullopt);
  m.protectedClient = release::Protected{};
  m.protectedClient->container = "system/client.assets";
  EXPECT_EQ(packet_container_of(m), std::nullopt);  // no packet list
  // An empty list is enough: what counts is that the list is there, not how many packets it has.
  m.protectedClient->packets = std::vector<release::Packet>{};
  EXPECT_EQ(packet_container_of(m), "system/client.assets");
}

}  // namespace
}  // namespace tarnell::client
