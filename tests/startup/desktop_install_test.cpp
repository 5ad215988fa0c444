// The install step of the build: the program, its desktop entry and the launcher's icon at every
// size of the icon theme, installed under a prefix of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/png_header.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopInstall, ProgramEntryAndTheIconAtEverySize) {
  TempDir dir;
  fs::path prefix = dir / "usr";
  std::string cmd = "cmake --install '" + std::string(TARNELL_BINARY_DIR) + "' --prefix '" + prefix.string() + "' > '" +
                    (dir / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.read("install.log");

  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/Tarnell.Launcher"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/libtarnell-desktop.so"));
  std::string entry = read(prefix / "share/applications/tarnell-launcher.desktop");
  EXPECT_NE(entry.find("\nIcon=tarnell-launcher\n"), std::string::npos) << entry;

  // Each size folder of the theme holds the icon drawn at that size.
  for (std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    std::string name = std::to_string(size) + "x" + std::to_string(size);
    fs::path icon = prefix / "share/icons/hicolor" / name / "apps/tarnell-launcher.png";
    auto declared = png_size(read(icon));
    ASSERT_TRUE(declared) << icon;
    EXPECT_EQ(*declared, (PngSize{size, size})) << icon;
  }
  std::size_t folders = 0;
  for (auto& e : fs::directory_iterator(prefix / "share/icons/hicolor")) folders += e.is_directory();
  EXPECT_EQ(folders, 7u);
}

}  // namespace
}  // namespace tarnell::test
