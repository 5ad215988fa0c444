/*
 * Builds small folder trees in temporary directories and checks whether detect_client_folder takes
 * them for a game client. A table of trees covers the signs that are enough on their own and their
 * near misses. A second test gives it paths that are missing, relative, a file or reached through
 * links, and a third an executable path that leaves the folder. Only the yes or no answer is
 * compared, so a tree must differ from an accepted one in a single point to show which rule
 * decided.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/installation_detect.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutable = "system-tarnell/L2.exe";

struct Case {
  const char* name;
  std::vector<std::string> files;    // files to create (relative)
  std::vector<std::string> folders;  // empty folders to create (relative)
  bool expected;
};

TEST(DetectClientFolder, RecognisesAClientByItsContents) {
  // Most signs stand beside a near miss: `state.json` makes `.tarnell` count but `update.lock`
  // does not, `systemru` is long enough but `syste` is not. Asset folders need two known names,
  // each with a file directly inside, so `Maps/x/y.unr` adds nothing.
  const std::vector<Case> cases = {
      {"empty folder", {}, {}, false},
      {"configured executable alone", {"system-tarnell/L2.exe"}, {}, true},
      {"indexed service folder", {".tarnell/state.json"}, {}, true},
      {"empty service folder", {}, {".tarnell"}, false},
      {"service folder without index", {".tarnell/update.lock"}, {}, false},
      {"core file, any letter case", {"System/Engine.DLL"}, {}, true},
      {"core file in a longer system name", {"systemru/core.dll"}, {}, true},
      {"l2.bin in a system folder", {"SYSTEM/l2.bin"}, {}, true},
      {"system folder with other files", {"system/readme.txt"}, {}, false},
      {"too short to be a system folder", {"syste/l2.exe"}, {}, false},
      {"core file at the top", {"engine.dll"}, {}, false},
      {"two asset folders with files", {"Textures/a.utx", "Sounds/b.uax"}, {}, true},
      {"one asset folder", {"Textures/a.utx"}, {}, false},
      {"asset and a look-alike", {"Textures/a.utx", "textures2/b"}, {}, false},
      {"asset folders with sub-folders only", {"Maps/x/y.unr"}, {"StaticMeshes/z"}, false},
      {"asset with file and asset with sub-folder", {"maps/a.unr", "animations/sub/b.ukx"}, {}, false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, or the files of one case could satisfy the next.
    test::TempDir dir;
    for (const auto& f : c.files) dir.write(f, "x");
    for (const auto& d : c.folders) fs::create_directories(dir / d);
    EXPECT_EQ(detect_client_folder(dir.path(), kExecutable), c.expected) << c.name;
  }
}

TEST(DetectClientFolder, MissingRelativeOrLinkedFoldersAreNotClients) {
  test::TempDir dir;
  dir.write("real/system/l2.exe", "x");
  // Shows that `real` is accepted by its own path, so the refusal through `link` below can only
  // come from the link.
  EXPECT_TRUE(detect_client_folder(dir / "real", kExecutable));

  EXPECT_FALSE(detect_client_folder(dir / "missing", kExecutable));
  EXPECT_FALSE(detect_client_folder("relative/client", kExecutable));
  EXPECT_FALSE(detect_client_folder(dir / "real/system/l2.exe", kExecutable)) << "a file is no folder";

  // The folder itself reached through a link.
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(detect_client_folder(dir / "link", kExecutable));

  // A system folder, a service folder or an asset folder that is a link is passed over, even
  // when its target holds the game.
  dir.write("target/l2.exe", "x");
  dir.write("target2/state.json", "x");
  dir.write("target3/a.utx", "x");
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(dir / "target", dir / "linked/system");
  fs::create_directory_symlink(dir / "target2", dir / "linked/.tarnell");
  fs::create_directory_symlink(dir / "target3", dir / "linked/textures");
  // One real asset folder with a file. If the linked `textures` counted too, there would be two
  // and the folder would be accepted.
  dir.write("linked/sounds/b.uax", "x");
  EXPECT_FALSE(detect_client_folder(dir / "linked", kExecutable));

  // A linked core file or executable does not count either.
  dir.write("files/l2.exe", "x");
  fs::create_directories(dir / "linkfile/system");
  fs::create_symlink(dir / "files/l2.exe", dir / "linkfile/system/l2.exe");
  fs::create_directories(dir / "linkfile/system-tarnell");
  fs::create_symlink(dir / "files/l2.exe", dir / "linkfile/system-tarnell/L2.exe");
  EXPECT_FALSE(detect_client_folder(dir / "linkfile", kExecutable));
}

// The path climbs out of the client folder, yet the call still answers: true through
// `System/core.dll`, false where there is no folder.
TEST(DetectClientFolder, AnInvalidExecutablePathFallsBackToTheOtherRules) {
  test::TempDir dir;
  dir.write("System/core.dll", "x");
  EXPECT_TRUE(detect_client_folder(dir.path(), "../outside.exe"));
  EXPECT_FALSE(detect_client_folder(dir.path() / "nothing", "../outside.exe"));
}

}  // namespace
}  // namespace tarnell::client
