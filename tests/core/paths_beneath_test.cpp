#include "core/paths_beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/temp_dir.hpp"

namespace tarnell::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kLink = "Ссылки и junction не поддерживаются";
const std::string kPlainFile = "Нужен обычный файл без дополнительных жёстких ссылок";
const std::string kBadPath = "Недопустимый путь выпуска";
const std::string kServicePath = "Служебный путь в обновлении";
const std::string kLauncherOverlap = "Обновление пересекается с папкой лаунчера";

std::string read_all(const FileHandle& h) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = platform::read_some(h, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message; }

// A game tree: <tmp>/game with a service folder, and things outside the tree that links point to.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("game/bin/l2.ini", "inside");
    tmp_.write("game/.tarnell/state.json", "by-name");
    tmp_.write("service/state.json", "service");
    tmp_.write("outside/secret", "secret");
    auto r = open_tree_root(tmp_ / "game");
    ASSERT_TRUE(r) << r.error().full_text();
    root_ = std::move(*r);
    auto s = open_tree_root(tmp_ / "service");
    ASSERT_TRUE(s);
    service_ = std::move(*s);
  }

  OpenOutcome read(std::string_view rel) { return open_file_beneath(root_, service_, rel, false); }
  OpenOutcome write(std::string_view rel) { return open_file_beneath(root_, service_, rel, true); }

  TempDir tmp_;
  FileHandle root_, service_;
};

TEST_F(Tree, ReadsPlainFilesAndReportsAbsence) {
  auto ok = read("bin/l2.ini");
  ASSERT_EQ(ok.kind, OpenOutcome::Opened) << ok.error.full_text();
  EXPECT_EQ(read_all(ok.handle), "inside");
  EXPECT_EQ(read("bin/missing").kind, OpenOutcome::Absent);
  EXPECT_EQ(read("nofolder/deeper/file").kind, OpenOutcome::Absent);
  // A file where a folder of the path should be: nothing can lie at the path. Writing there
  // is an error, never a replacement of the file.
  EXPECT_EQ(read("bin/l2.ini/inside").kind, OpenOutcome::Absent);
  auto beneath_file = write("bin/l2.ini/inside");
  ASSERT_EQ(beneath_file.kind, OpenOutcome::Failed);
  EXPECT_EQ(beneath_file.error.os_error, ENOTDIR);
  EXPECT_EQ(tmp_.read("game/bin/l2.ini"), "inside");
  // Opens use the exact spelling.
  EXPECT_EQ(read("BIN/l2.ini").kind, OpenOutcome::Absent);

  auto bad = read("bin/../bin/l2.ini");
  ASSERT_EQ(bad.kind, OpenOutcome::Failed);
  EXPECT_EQ(bad.error.message, kBadPath);
}

TEST_F(Tree, WritingCreatesFoldersAndKeepsExistingContent) {
  auto made = write("new/deeper/file.dat");
  ASSERT_EQ(made.kind, OpenOutcome::Opened) << made.error.full_text();
  ASSERT_TRUE(platform::write_all(made.handle, "fresh"));
  EXPECT_EQ(tmp_.read("game/new/deeper/file.dat"), "fresh");

  auto existing = write("bin/l2.ini");
  ASSERT_EQ(existing.kind, OpenOutcome::Opened);
  EXPECT_EQ(read_all(existing.handle), "inside");  // opened for reading too, not truncated

  auto missing_in_write = write("bin");
  ASSERT_EQ(missing_in_write.kind, OpenOutcome::Failed);
  EXPECT_EQ(missing_in_write.error.message, kPlainFile);
}

TEST_F(Tree, RefusesLinksHardLinksAndOddEntries) {
  fs::create_symlink(tmp_ / "outside/secret", tmp_ / "game/bin/leaf-link");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "game/mid-link");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "game/bin/dangling");
  fs::create_hard_link(tmp_ / "outside/secret", tmp_ / "game/bin/hard");
  ASSERT_EQ(::mkfifo((tmp_ / "game/bin/fifo").c_str(), 0600), 0);

  struct Case {
    const char* path;
    bool write;
    std::string message;
  } cases[] = {
      {"bin/leaf-link", false, kLink},   {"bin/leaf-link", true, kLink},
      {"mid-link/secret", false, kLink}, {"mid-link/new-file", true, kLink},
      {"bin/dangling", false, kLink},    {"bin/dangling", true, kLink},  // never creates the link's target
      {"bin/hard", false, kPlainFile},   {"bin/hard", true, kPlainFile},
      {"bin/fifo", false, kPlainFile},  // and does not block
      {"bin/fifo", true, kPlainFile},    {"bin", false, kPlainFile},
  };
  for (const auto& c : cases) {
    auto out = open_file_beneath(root_, service_, c.path, c.write);
    ASSERT_EQ(out.kind, OpenOutcome::Failed) << c.path;
    EXPECT_EQ(out.error.message, c.message) << c.path << (c.write ? " (write)" : "");
  }
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside/new-file"));
}

TEST_F(Tree, ServiceFolderComesFromItsHandle) {
  for (const char* rel : {".tarnell/state.json", ".TARNELL/state.json", ".Tarnell/state.json"}) {
    auto out = read(rel);
    ASSERT_EQ(out.kind, OpenOutcome::Opened) << rel;
    EXPECT_EQ(read_all(out.handle), "service") << rel;
  }
  // Only as the first component.
  tmp_.write("game/bin/.tarnell/state.json", "nested");
  auto nested = read("bin/.tarnell/state.json");
  ASSERT_EQ(nested.kind, OpenOutcome::Opened);
  EXPECT_EQ(read_all(nested.handle), "nested");
}

// Once a folder is open, what happens to its name no longer matters: the open goes on beneath
// the folder that was checked, and a link put in place of the leaf is refused.
TEST_F(Tree, SwapsAfterTheParentIsOpenAreHarmless) {
  auto parent = open_parent_beneath(root_, service_, "bin/l2.ini", false);
  ASSERT_TRUE(parent) << parent.error().full_text();
  EXPECT_EQ(parent->name, "l2.ini");

  fs::rename(tmp_ / "game/bin", tmp_ / "game/moved");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "game/bin");
  fs::copy_file(tmp_ / "outside/secret", tmp_ / "outside/l2.ini");
  auto file = open_beneath(parent->folder, parent->name, OpenOptions::reading());
  ASSERT_TRUE(file) << file.error().full_text();
  EXPECT_EQ(read_all(*file), "inside");

  fs::remove(tmp_ / "game/moved/l2.ini");
  fs::create_symlink(tmp_ / "outside/secret", tmp_ / "game/moved/l2.ini");
  auto swapped = open_beneath(parent->folder, parent->name, OpenOptions::reading());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, kLink);
}

// A folder in the middle of the path flips between a real folder and a link to the outside while
// it is opened: the outside is never reached.
TEST_F(Tree, MiddleFolderSwappedForALinkIsNeverFollowed) {
  tmp_.write("game/mid/f", "inside");
  tmp_.write("outside/f", "secret");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    auto mid = tmp_ / "game/mid", link = tmp_ / "game/link";
    std::error_code ec;
    fs::create_directory_symlink(tmp_ / "outside", link, ec);
    while (!stop) {
      ::renameat2(AT_FDCWD, mid.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, mid.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
  });
  int opened = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto out = read("mid/f");
    if (out.kind == OpenOutcome::Opened) {
      ASSERT_EQ(read_all(out.handle), "inside");
      ++opened;
    } else {
      ASSERT_EQ(out.kind, OpenOutcome::Failed);
      ASSERT_EQ(out.error.message, kLink) << out.error.full_text();
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(opened + refused, 3000);
}

TEST_F(Tree, FoldersAndProbes) {
  auto same = open_dir_beneath(root_, service_, "");
  ASSERT_TRUE(same);
  auto a = platform::stat_handle(*same), b = platform::stat_handle(root_);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->same_entry(*b));

  auto bin = open_dir_beneath(root_, service_, "bin");
  ASSERT_TRUE(bin);
  auto names = platform::list_folder(*bin);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "l2.ini");
  EXPECT_TRUE(open_dir_beneath(root_, service_, "bin/missing").error().is_not_found());
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "game/junction");
  EXPECT_EQ(open_dir_beneath(root_, service_, "junction").error().message, kLink);

  std::vector<std::string> first{"bin/l2.ini"}, second{"bin/gone.dat"};
  auto probe = open_first_beneath(root_, service_, first, second);
  ASSERT_TRUE(probe) << probe.error().full_text();
  ASSERT_EQ(probe->size(), 2u);
  EXPECT_EQ((*probe)[0].path, "bin/l2.ini");
  EXPECT_TRUE((*probe)[0].first_list);
  EXPECT_TRUE((*probe)[0].exists);
  EXPECT_EQ((*probe)[1].path, "bin/gone.dat");
  EXPECT_FALSE((*probe)[1].first_list);
  EXPECT_FALSE((*probe)[1].exists);

  std::vector<std::string> through{"junction/secret"};
  auto refused = open_first_beneath(root_, service_, first, through);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kLink);
}

TEST_F(Tree, NamesTheKernelCannotTakeAreRefusedFirst) {
  auto nul = open_beneath(root_, std::string_view("bin\0x", 5), OpenOptions::reading());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().os_error, EINVAL);
  auto longer = open_beneath(root_, std::string(5000, 'a'), OpenOptions::reading());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().os_error, ENAMETOOLONG);
  auto up = open_beneath(root_, "..", OpenOptions::folder());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message, kLink);
}

// Stepping into another mount below the root counts as a link.
TEST(OpenBeneath, RefusesToCrossIntoAnotherMount) {
  struct stat root_st, proc_st;
  if (::stat("/", &root_st) != 0 || ::stat("/proc", &proc_st) != 0 || root_st.st_dev == proc_st.st_dev)
    GTEST_SKIP() << "/proc is not a separate mount here";
  auto root = open_tree_root("/");
  ASSERT_TRUE(root);
  auto proc = open_beneath(*root, "proc", OpenOptions::folder());
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message, kLink);
}

TEST(OpenTreeRoot, RefusesRelativeAndLinkedFolders) {
  TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(open_tree_root("relative"));
  EXPECT_EQ(open_tree_root(tmp / "link").error().message, kLink);
  EXPECT_TRUE(open_tree_root(tmp / "missing").error().is_not_found());
}

TEST(CheckUpdateTarget, ServicePathsStagingFilesAndTheLauncherFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "game/launcher");
  auto root = tmp / "game";
  auto launcher = std::optional<fs::path>(tmp / "game/Launcher");  // compared without case
  auto check = [&](std::string rel, std::optional<fs::path> l) {
    std::vector<std::string> list{"bin/ok.dll", rel};
    return message_of(check_update_target(root, list, l));
  };
  EXPECT_EQ(check("system/l2.exe", launcher), "ok");
  EXPECT_EQ(check("bin/file.qvpart.bak", launcher), "ok");
  EXPECT_EQ(check(".tarnell/update.json", launcher), kServicePath);
  EXPECT_EQ(check(".TarNell/x", std::nullopt), kServicePath);
  EXPECT_EQ(check("bin/GAME.QVPART", std::nullopt), kServicePath);
  EXPECT_EQ(check("launcher/Tarnell.Launcher", launcher), kLauncherOverlap);
  EXPECT_EQ(check("launcher/Tarnell.Launcher", std::nullopt), "ok");
  EXPECT_EQ(check("anything", std::optional<fs::path>(tmp.path())), kLauncherOverlap);
  EXPECT_EQ(check("bad//path", launcher), kBadPath);
  EXPECT_EQ(message_of(check_update_target("relative", std::vector<std::string>{"x"}, std::nullopt)),
            "Нужна абсолютная папка без переходов к родителю");
}

// Each folder is looked at once for all the paths through it, and a link is still found where
// it stands: in a folder that an earlier path passed, at a file, or above the client folder.
TEST(CheckUpdateTarget, ALinkIsFoundWhereverItStandsAmongManyPaths) {
  TempDir tmp;
  fs::create_directories(tmp / "game/data/maps");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "game/data/linked");
  fs::create_symlink(tmp / "elsewhere", tmp / "game/data/maps/file-link");
  fs::create_directory_symlink(tmp / "game", tmp / "game-link");
  auto check = [&](const fs::path& root, std::vector<std::string> list) {
    return message_of(check_update_target(root, list, std::nullopt));
  };
  EXPECT_EQ(check(tmp / "game", {"data/maps/a", "data/maps/b", "data/new/c"}), "ok");
  EXPECT_EQ(check(tmp / "game", {"data/maps/a", "data/linked/x"}), kLink);
  EXPECT_EQ(check(tmp / "game", {"data/maps/a", "data/maps/file-link"}), kLink);
  EXPECT_EQ(check(tmp / "game-link", {"data/maps/a"}), kLink);
}

}  // namespace
}  // namespace tarnell::core
