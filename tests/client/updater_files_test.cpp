// Files changed through held handles: whole replacement of a service file, and renames and
// removals that act only on the file that was opened.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "client/updater_files.hpp"
#include "common/temp_dir.hpp"
#include "updater_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

// The tests compare this message word for word, because it is how they tell a refusal over a
// changed name from an ordinary system error such as EEXIST or ENOENT.
constexpr std::string_view kReplaced = "Файл заменён во время операции";

// A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty handle, so the first failure in the log is the one
// to read.
core::FileHandle open_folder(const fs::path& path) {
  auto h = core::open_tree_root(path);
  EXPECT_TRUE(h) << path << ": " << (h ? "" : h.error().full_text());
  return h ? std::move(*h) : core::FileHandle();
}

// Opens the name relative to the held folder, not by a full path. Folders need their own open
// options, so a caller that wants one must pass is_folder. A failure is recorded and gives an
// empty handle, as in open_folder.
core::FileHandle open_entry(const core::FileHandle& folder, std::string_view name, bool is_folder = false) {
  auto h = core::open_beneath(folder, name, is_folder ? core::OpenOptions::folder() : core::OpenOptions::reading());
  EXPECT_TRUE(h) << name << ": " << (h ? "" : h.error().full_text());
  return h ? std::move(*h) : core::FileHandle();
}

// Lists direct entries without descending. Comparing the whole set catches a leftover temporary
// file whatever its name, and the order in which the directory is read does not matter.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(ServiceFileWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::create_directories(dir / "svc");
  auto folder = open_folder(dir / "svc");
  ASSERT_TRUE(write_service_file_atomically(folder, "state.json", "first"));
  ASSERT_TRUE(write_service_file_atomically(folder, "state.json", "second, longer"));
  ASSERT_TRUE(write_service_file_atomically(folder, "empty.json", ""));
  EXPECT_EQ(dir.read("svc/state.json"), "second, longer");
  EXPECT_EQ(names_in(dir / "svc"), (std::set<std::string>{"state.json", "empty.json"}));

  // A rename that cannot go through (a folder holds the name) leaves the folder as it was.
  dir.write("svc/apply.json/inside", "x");
  // The earlier write of svc/apply.json/inside made apply.json a non-empty folder, and a file
  // cannot be renamed over that. The error must carry the system's errno, and the three names
  // checked below leave no room for a temporary file.
  auto blocked = write_service_file_atomically(folder, "apply.json", "new");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().os_error, 0);
  EXPECT_EQ(names_in(dir / "svc"), (std::set<std::string>{"state.json", "empty.json", "apply.json"}));
  EXPECT_EQ(dir.read("svc/apply.json/inside"), "x");

  // The target is a name in the held folder: one with a folder part and an empty one must both
  // fail.
  EXPECT_FALSE(write_service_file_atomically(folder, "sub/state.json", "x"));
  EXPECT_FALSE(write_service_file_atomically(folder, "", "x"));
}

// On a file system of 64 KiB: a write that does not fit fails, the target keeps its old
// content and no temporary file is left.
TEST(ServiceFileWriteProbe, DISABLED_FullDisk) {
  // The DISABLED_ prefix keeps this out of ordinary runs. Without the variable it skips before it
  // mounts anything, even when disabled tests are asked for.
  const char* base = std::getenv("TARNELL_PROBE_DIR");
  if (base == nullptr) GTEST_SKIP() << "run by ServiceFileWrite.AFullDiskKeepsTheOldFile";
  const fs::path small = fs::path(base) / "small";
  fs::create_directories(small);
  // Mounting needs rights that the machine may not give. That is reported as a line, not as a
  // failure, so that the test reading the lines can skip.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    test::report_line("cannot mount");
    return;
  }
  // The folder must be opened after the mount. A handle taken earlier would still lead to the
  // directory underneath, where the 64 KiB limit does not apply.
  auto folder = open_folder(small);
  auto first = write_service_file_atomically(folder, "state.json", "old");
  // 1 << 20 is 1,048,576 bytes, sixteen times the 65,536 the file system holds, so the write runs
  // out of space however little the old file takes.
  auto full = write_service_file_atomically(folder, "state.json", std::string(1 << 20, 'x'));
  std::string names;
  for (const auto& name : names_in(small)) names += name + " ";
  // The order and wording of these four lines are a contract with AFullDiskKeepsTheOldFile, which
  // compares them as one list. Each name is followed by a space, hence the trailing space in its
  // expected "names state.json ".
  test::report_line(first ? "first written" : "first: " + first.error().full_text());
  test::report_line(full ? "full written" : "full: errno " + std::to_string(full.error().os_error));
  test::report_line("names " + names);
  test::report_line("content " + test::read_file(small / "state.json"));
}

TEST(ServiceFileWrite, AFullDiskKeepsTheOldFile) {
  test::TempDir dir;
  // The probe's checks are its reported lines, so the comparison below is what decides the test.
  // No lines at all is treated like a failed mount and skips.
  const auto lines = test::run_mount_probe("ServiceFileWriteProbe.DISABLED_FullDisk", dir.path());
  if (lines.empty() || lines.front() == "cannot mount") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(lines, (std::vector<std::string>{"first written", "full: errno " + std::to_string(ENOSPC),
                                             "names state.json ", "content old"}));
}

TEST(RenameByHandle, RenamesOnlyTheOpenedEntry) {
  test::TempDir dir;
  dir.write("one/a", "a");
  dir.write("one/b", "b");
  fs::create_directories(dir / "two/sub");
  auto one = open_folder(dir / "one");
  auto two = open_folder(dir / "two");

  // This one handle serves three successful renames, from one/a to one/b to two/moved. It stays
  // with the file, while the folder and name passed along must say where the file is at that
  // moment.
  auto a = open_entry(one, "a");
  // With replace off, an existing target is an error and keeps its content. The same call with
  // replace on then succeeds, which shows that the refusal did not disturb the source.
  auto kept = rename_by_handle(a, one, "a", one, "b", /*replace=*/false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().os_error, EEXIST);
  EXPECT_EQ(dir.read("one/b"), "b");
  ASSERT_TRUE(rename_by_handle(a, one, "a", one, "b", /*replace=*/true));
  EXPECT_EQ(dir.read("one/b"), "a");
  EXPECT_FALSE(fs::exists(dir / "one/a"));

  // Into another folder, and a folder itself.
  ASSERT_TRUE(rename_by_handle(a, one, "b", two, "moved", false));
  EXPECT_EQ(dir.read("two/moved"), "a");
  auto sub = open_entry(two, "sub", true);
  // On a case-sensitive file system "Sub" is a free name, so a change of case alone goes through
  // without replace.
  ASSERT_TRUE(rename_by_handle(sub, two, "sub", two, "Sub", false));
  EXPECT_TRUE(fs::is_directory(dir / "two/Sub"));

  // The name no longer leads to the opened file: another file or a link took its place, or it
  // is gone. Nothing is renamed.
  dir.write("one/c", "c");
  // The handle is opened before one/other is renamed over one/c. From then on it holds the
  // displaced file while the name leads to the newcomer, and renaming by name alone would move the
  // wrong file.
  auto c = open_entry(one, "c");
  dir.write("one/other", "other");
  fs::rename(dir / "one/other", dir / "one/c");
  auto swapped = rename_by_handle(c, one, "c", one, "d", true);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, kReplaced);
  fs::remove(dir / "one/c");
  fs::create_symlink(dir / "two/moved", dir / "one/c");
  // The link one/c points to the very file this handle holds. It must still be refused, because
  // the name itself has to be that file and following the link would hide the difference.
  auto moved = open_entry(two, "moved");
  auto through_link = rename_by_handle(moved, one, "c", one, "d", true);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message, kReplaced);
  // A missing name reports ENOENT rather than the replaced message, so callers can tell the two
  // apart.
  auto gone = rename_by_handle(moved, one, "missing", one, "d", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_error, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "one/d"));
  EXPECT_EQ(dir.read("two/moved"), "a");
}

TEST(DeleteByHandle, RemovesOnlyTheOpenedFileOrEmptyFolder) {
  test::TempDir dir;
  dir.write("f/a", "a");
  dir.write("f/full/x", "x");
  fs::create_directories(dir / "f/empty");
  auto f = open_folder(dir / "f");

  auto a = open_entry(f, "a");
  ASSERT_TRUE(delete_by_handle(a, f, "a"));
  EXPECT_FALSE(fs::exists(dir / "f/a"));
  auto empty = open_entry(f, "empty", true);
  ASSERT_TRUE(delete_by_handle(empty, f, "empty"));
  EXPECT_FALSE(fs::exists(dir / "f/empty"));
  // The handle matches the name here, so the refusal comes from the folder's content: removal does
  // not descend, and f/full/x blocks it with ENOTEMPTY.
  auto full = open_entry(f, "full", true);
  auto not_empty = delete_by_handle(full, f, "full");
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().os_error, ENOTEMPTY);

  dir.write("f/b", "b");
  // The same swap as in the rename test: b holds the displaced file and f/b is now the former b2,
  // which must survive with its content.
  auto b = open_entry(f, "b");
  dir.write("f/b2", "b2");
  fs::rename(dir / "f/b2", dir / "f/b");
  auto swapped = delete_by_handle(b, f, "b");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, kReplaced);
  EXPECT_EQ(dir.read("f/b"), "b2");
}

TEST(RemoveFileBeneath, AbsentIsRemovedAndLinksAreRefused) {
  test::TempDir dir;
  dir.write("game/.tarnell/update.json", "{}");
  dir.write("game/data/x.qvpart", "x");
  dir.write("outside/x.qvpart", "outside");
  fs::create_directory_symlink(dir / "outside", dir / "game/linked");
  fs::create_symlink(dir / "outside/x.qvpart", dir / "game/data/link.qvpart");
  auto client = open_folder(dir / "game");
  auto service = open_entry(client, ".tarnell", true);

  ASSERT_TRUE(remove_file_beneath(client, service, "data/x.qvpart"));
  EXPECT_FALSE(fs::exists(dir / "game/data/x.qvpart"));
  // The folder on disk is .tarnell, so on a case-sensitive file system this spelling cannot be
  // found by path. It works because the first component is matched without regard to case and the
  // held service handle is used instead.
  ASSERT_TRUE(remove_file_beneath(client, service, ".TARNELL/update.json")) << "the service folder by its handle";
  EXPECT_FALSE(fs::exists(dir / "game/.tarnell/update.json"));
  EXPECT_TRUE(remove_file_beneath(client, service, "data/missing.qvpart"));
  EXPECT_TRUE(remove_file_beneath(client, service, "missing/x.qvpart"));
  dir.write("game/file", "a file where a folder of the path is");
  // A path that runs through a plain file cannot exist, so it counts as absent, like a missing
  // folder, and the file in the way is left alone.
  EXPECT_TRUE(remove_file_beneath(client, service, "file/x.qvpart"));
  EXPECT_EQ(dir.read("game/file"), "a file where a folder of the path is");

  // One path has the link as a folder on the way, the other as its last name. Both are refused,
  // and neither the link nor its target is removed.
  for (const char* linked : {"linked/x.qvpart", "data/link.qvpart"}) {
    auto r = remove_file_beneath(client, service, linked);
    ASSERT_FALSE(r) << linked;
    EXPECT_EQ(r.error().message, "Ссылки и junction не поддерживаются") << linked;
  }
  EXPECT_EQ(dir.read("outside/x.qvpart"), "outside");
  EXPECT_TRUE(fs::is_symlink(dir / "game/data/link.qvpart"));
}

}  // namespace
}  // namespace tarnell::client
