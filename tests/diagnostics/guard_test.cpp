/*
 * Tests the guard that opens stored reports, by putting real files, links, permissions and mounts
 * on disk and comparing the outcome with the exact error text. Most tests go through refusal(),
 * which reduces an attempt to "opened" or the message, so a table can hold accepted and refused
 * cases alike. Where several things are wrong at once, the expected text also fixes the order of
 * the checks. Tests that need root, access lists, FUSE or tmpfs skip themselves where these are
 * absent.
 */
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "common/env_guard.hpp"
#include "common/flush_only_fs.hpp"
#include "common/temp_dir.hpp"
#include "diagnostics/diagnostics_guard.hpp"

namespace tarnell::diagnostics {
namespace {

namespace fs = std::filesystem;

// A user id that owns nothing on the test machine.
constexpr uid_t kStranger = 4242;

std::string refusal(const fs::path& path) {
  auto opened = open_guarded_report_file(path);
  return opened ? std::string("opened") : opened.error().message;
}

// Gives the file the access list in its text form ("u::rw-,u:4242:rw-,g::r--,m::rw-,o::---").
bool set_access_list(const fs::path& path, const char* text) {
  // The library allocates the list, so it is released below whether or not setting it worked.
  // False can mean unreadable text or a file system without access lists.
  acl_t acl = acl_from_text(text);
  if (acl == nullptr) return false;
  bool ok = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  acl_free(acl);
  return ok;
}

TEST(GuardedReportFile, OpensAPlainFileAndReadsItWithinItsCap) {
  test::TempDir dir;
  // Exactly 32,768 bytes still pass under a cap of that size. The second file, one byte longer, is
  // refused outright and not cut short.
  auto path = dir.write("reports/a.json", std::string(32768, 'x'));
  ::chmod(path.c_str(), 0600);
  auto whole = read_report_file(path, 32768);
  ASSERT_TRUE(whole) << whole.error().full_text();
  EXPECT_EQ(whole->size(), 32768u);

  auto longer = dir.write("reports/b.json", std::string(32769, 'x'));
  auto refused = read_report_file(longer, 32768);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Файл отчёта слишком большой");

  // Repeated separators and "." components are passed over.
  auto spaced = fs::path(dir.path().native() + "//./reports/./a.json");
  EXPECT_EQ(refusal(spaced), "opened");
}

TEST(GuardedReportFile, RefusesPathsThatAreNotPlainLocalPaths) {
  test::TempDir dir;
  // This file exists, so the path with ".." below would lead to it. It is refused for how it is
  // written, not for a missing target.
  dir.write("r/a.json", "{}");
  struct Case {
    std::string path;
    std::string text;
  };
  const std::string base = dir.path().native();
  // A double slash is refused at the start of a path, though the test above accepts one in the
  // middle. The device name CON is refused as a folder too, not only as the file's own name.
  const Case cases[] = {
      {"relative/a.json", "Отчёт должен храниться на локальном диске"},
      {"//server/share/a.json", "Отчёт должен храниться на локальном диске"},
      {"", "Отчёт должен храниться на локальном диске"},
      {"/", "Не указано имя отчёта"},
      {"/./", "Не указано имя отчёта"},
      {base + "/r/../r/a.json", "Недопустимый путь отчёта"},
      {base + "/r/\xff.json", "Недопустимый путь отчёта"},
      {base + "/CON/a.json", "Имя устройства Windows в выпуске"},
      {base + "/r/a.json ", "Недопустимый путь выпуска"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal(c.path), c.text);
  }
  auto missing = open_guarded_report_file(dir.path() / "r" / "none.json");
  ASSERT_FALSE(missing);
  // A missing report must be distinguishable from a refused one, so the kind of error is checked
  // here and not its text.
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(GuardedReportFile, RefusesLinksFifosFoldersAndHardLinks) {
  test::TempDir dir;
  auto real = dir.write("r/real.json", "{}");
  fs::create_directory_symlink(dir.path() / "r", dir.path() / "linked");
  fs::create_symlink(real, dir.path() / "r" / "symlink.json");
  // A hard link is a second name for the same file, so real.json now has a link count of two and
  // is refused under its own name as well.
  fs::create_hard_link(real, dir.path() / "r" / "hard.json");
  // Nobody ever writes to this FIFO. A plain blocking open for reading would wait for a writer,
  // and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir.path() / "r" / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "r" / "folder.json");

  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {dir.path() / "linked" / "real.json", "Ссылки и junction не поддерживаются"},
      {dir.path() / "r" / "symlink.json", "Ссылки и junction не поддерживаются"},
      {dir.path() / "r" / "hard.json", "Нужен обычный файл без дополнительных жёстких ссылок"},
      {dir.path() / "r" / "real.json", "Нужен обычный файл без дополнительных жёстких ссылок"},
      {dir.path() / "r" / "fifo.json", "Нужен обычный файл отчёта"},
      {dir.path() / "r" / "folder.json", "Нужен обычный файл отчёта"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refusal(c.path), c.text);
  }
}

TEST(GuardedReportFile, RefusesFilesThatOthersMayWrite) {
  test::TempDir dir;
  struct Case {
    mode_t mode;
    std::string text;
  };
  const Case cases[] = {
      {0600, "opened"},
      {0644, "opened"},
      {0755, "opened"},
      {0620, "Права отчёта допускают запись посторонними пользователями"},
      {0602, "Права отчёта допускают запись посторонними пользователями"},
      {0666, "Права отчёта допускают запись посторонними пользователями"},
  };
  // The counter gives each case a new file, so no mode carries over. chmod sets the bits exactly,
  // whatever the umask was when the file was made.
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir.write("r/" + std::to_string(n++) + ".json", "{}");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(refusal(path), c.text);
  }
}

TEST(GuardedReportFile, JudgesAccessListEntriesThroughTheirMask) {
  test::TempDir dir;
  struct Case {
    const char* acl;
    std::string text;
  };
  // An entry grants only what the mask also allows: rw- under a mask of r-- leaves reading. With
  // such a list the mode's group bits show the mask, so 0660 alone cannot tell who may write, and
  // the entries must be read.
  const Case cases[] = {
      // Another user or a group with write.
      {"u::rw-,u:4242:rw-,g::r--,m::rw-,o::---", "Права отчёта допускают запись посторонними пользователями"},
      {"u::rw-,g::r--,g:4242:-w-,m::rw-,o::r--", "Права отчёта допускают запись посторонними пользователями"},
      {"u::rw-,u:4242:r--,g::rw-,m::rw-,o::---", "Права отчёта допускают запись посторонними пользователями"},
      // The mode's group bits show the mask, but only root and the owner may write: accepted.
      {"u::rw-,u:0:rw-,g::r--,m::rw-,o::---", "opened"},
      // Write in an entry that the mask takes away, and reading for others.
      {"u::rw-,u:4242:rw-,g::rw-,m::r--,o::r--", "opened"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir.write("r/" + std::to_string(n++) + ".json", "{}");
    // The files share one folder, so if the first list cannot be set, the rest would fail the same
    // way and the whole test is skipped.
    if (!set_access_list(path, c.acl)) GTEST_SKIP() << "the file system keeps no access lists";
    SCOPED_TRACE(c.acl);
    EXPECT_EQ(refusal(path), c.text);
  }
}

TEST(GuardedReportFile, RefusesAFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  test::TempDir dir;
  auto path = dir.write("r/a.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
  // Strict permissions do not make a stranger's file the launcher's.
  EXPECT_EQ(refusal(path), "Недоверенный владелец отчёта");
  // A stranger who may also write: the access list is judged first.
  ASSERT_EQ(::chmod(path.c_str(), 0622), 0);
  EXPECT_EQ(refusal(path), "Права отчёта допускают запись посторонними пользователями");

  // A file of root is accepted whoever the launcher runs as.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto opened = open_guarded_report_file(path);
  ASSERT_TRUE(opened) << opened.error().full_text();
  // The test runs as root, so opening a root file cannot show whether root is accepted as root or
  // as the current user. Asking again on behalf of the stranger's id settles it.
  EXPECT_TRUE(check_report_file_security(*opened, kStranger));
}

TEST(GuardedReportFile, RefusesAReportOnAUserSpaceFileSystem) {
  if (!test::FlushOnlyFs::available(TARNELL_FLUSH_ONLY_FS)) GTEST_SKIP() << "no FUSE here (or built without libfuse3)";
  test::TempDir dir;
  auto image = dir.write("image/r/a.json", "{}");
  ::chmod(image.c_str(), 0600);
  test::FlushOnlyFs file_system(TARNELL_FLUSH_ONLY_FS);
  ASSERT_TRUE(file_system.start(dir.path() / "image", dir.path() / "mount", dir.path() / "out"));
  // Makes sure the file is visible through the mount, so the refusals below cannot come from a
  // missing path.
  ASSERT_TRUE(fs::exists(dir.path() / "mount" / "r" / "a.json"));
  EXPECT_EQ(refusal(dir.path() / "mount" / "r" / "a.json"), "Отчёт должен храниться на локальном диске");
  // On a local disk a folder is refused as not being a regular file. Here the disk message comes
  // instead, so the file system is judged before the type.
  EXPECT_EQ(refusal(dir.path() / "mount" / "r"), "Отчёт должен храниться на локальном диске");
  // The same file opens by its path outside the mount, which leaves the mount as the only reason
  // for the refusal.
  EXPECT_EQ(refusal(image), "opened");
}

// A memory-backed folder is no fixed disk: a strict report kept there is refused as well.
TEST(GuardedReportFile, RefusesAReportInMemory) {
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) != 0 || static_cast<unsigned long>(shm.f_type) != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  // The folder has to be created while TMPDIR points at /dev/shm but must outlive that setting.
  // The optional allows it to be built inside the inner block and used after it.
  std::optional<test::TempDir> dir;
  {
    test::EnvGuard in_memory{"TMPDIR", "/dev/shm"};
    dir.emplace();
  }
  auto path = dir->write("r/a.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(refusal(path), "Отчёт должен храниться на локальном диске");
  auto read = read_report_file(path, 32768);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Отчёт должен храниться на локальном диске");
}

}  // namespace
}  // namespace tarnell::diagnostics
