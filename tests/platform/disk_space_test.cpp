/*
 * Checks disk_space against statvfs and against known mounts. The outer result carries failures,
 * and the inner optional is empty when nothing on the path exists. Otherwise the answer describes
 * the nearest existing ancestor and its volume.
 */
#include "platform/disk_space.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "common/temp_dir.hpp"

namespace tarnell::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(DiskSpace, AnExistingFolderReportsItsOwnVolume) {
  TempDir tmp;
  auto space = disk_space(tmp.path());
  ASSERT_TRUE(space) << space.error().full_text();
  ASSERT_TRUE(*space);
  EXPECT_EQ((*space)->existing, tmp.path());
  struct statvfs fs;
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &fs), 0);
  // f_blocks counts units of f_frsize: 1000 blocks of 4096 bytes make 4,096,000 bytes.
  EXPECT_EQ((*space)->total_bytes, fs.f_blocks * fs.f_frsize);
  EXPECT_GT((*space)->total_bytes, 0u);
  EXPECT_LE((*space)->free_bytes, (*space)->total_bytes);
  // The mount point lies on the way up from the folder.
  auto mount = (*space)->mount_point.native();
  EXPECT_TRUE(tmp.path().native().starts_with(mount)) << mount;
}

TEST(DiskSpace, AMissingFolderIsAskedOfItsFirstExistingAncestor) {
  TempDir tmp;
  tmp.write("file", "x");
  struct Case {
    fs::path asked, existing;
  };
  // Missing names are dropped from the end until something exists, and a trailing slash changes
  // nothing. A plain file counts as existing, so the third row stops at the file.
  const Case cases[] = {
      {tmp / "a" / "b" / "c", tmp.path()},
      {tmp / "a" / "b" / "c" / "", tmp.path()},
      {tmp / "file" / "below", tmp / "file"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto space = disk_space(c.asked);
    ASSERT_TRUE(space) << space.error().full_text();
    ASSERT_TRUE(*space);
    EXPECT_EQ((*space)->existing, c.existing);
  }
}

TEST(DiskSpace, NothingExistingOnTheWayGivesNothing) {
  auto space = disk_space("no-such-folder-of-the-tests/below");
  ASSERT_TRUE(space);
  EXPECT_FALSE(*space);
  EXPECT_FALSE(*disk_space(""));
}

TEST(DiskSpace, TheMountPointIsTheMountThatHoldsTheFolder) {
  auto space = disk_space("/proc/self/missing");
  ASSERT_TRUE(space);
  ASSERT_TRUE(*space);
  // /proc/self is a link, yet the answer keeps the path as it was asked.
  EXPECT_EQ((*space)->existing, "/proc/self");
  EXPECT_EQ((*space)->mount_point, "/proc");
}

}  // namespace
}  // namespace tarnell::platform
