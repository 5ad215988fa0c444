#include "core/paths.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/paths_beneath.hpp"
#include "support/sha256.hpp"

// Every fsync of this test program passes here (the program's own definition comes before the C
// library's), so that a test can see which files and folders were flushed.
namespace {
std::mutex g_synced_mutex;
std::vector<std::pair<dev_t, ino_t>>* g_synced = nullptr;
}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(g_synced_mutex);
    struct stat st;
    if (g_synced != nullptr && ::fstat(fd, &st) == 0) g_synced->emplace_back(st.st_dev, st.st_ino);
  }
  return real(fd);
}

namespace tarnell::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kBadPath = "Недопустимый путь выпуска";
const std::string kDevice = "Имя устройства Windows в выпуске";
const std::string kNotAbsolute = "Нужна абсолютная папка без переходов к родителю";
const std::string kLink = "Ссылки и junction не поддерживаются";
const std::string kPlainFile = "Нужен обычный файл без дополнительных жёстких ссылок";
const std::string kTooLarge = "Файл слишком большой";

std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message; }
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

// n characters, each a code point that counts `units` UTF-16 units.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ValidateRelativePath, RulesAndTheirMessages) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"data/file.bin", "ok"},
      {" lead/x", "ok"},
      {"a b/c d.txt", "ok"},
      {"COM10/console", "ok"},
      {"dir/\x7f\xc3\xa9", "ok"},  // U+007F and letters above it are allowed
      {"", kBadPath},
      {"   ", kBadPath},
      {"\xe3\x80\x80", kBadPath},  // ideographic space only
      {"/abs", kBadPath},
      {"a\\b", kBadPath},
      {"a//b", kBadPath},
      {"a/", kBadPath},
      {"./a", kBadPath},
      {"a/../b", kBadPath},
      {"a/b.", kBadPath},
      {"a /b", kBadPath},
      {"a:b", kBadPath},
      {"a?b", kBadPath},
      {"a\tb", kBadPath},
      {"a\x01", kBadPath},
      {"a*b", kBadPath},
      {"a\xff", kBadPath},  // not UTF-8
      {"con.txt", kDevice},
      {"dir/Nul .log", kDevice},
      {"dir/COM0", kDevice},
      {"lpt9/x", kDevice},
      {"CONOUT$.x", kDevice},
      {"conin$", kDevice},
      {"bad:/con", kBadPath},  // the first component is judged whole before the second
      {"con/bad:", kDevice},
      {repeat("a", 240), "ok"},
      {repeat("a", 241), kBadPath},
      {repeat("a", 238) + astral, "ok"},
      {repeat("a", 239) + astral, kBadPath},
      {repeat(astral, 120), "ok"},
      {repeat(astral, 121), kBadPath},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_relative_path(c.text)), c.expected) << c.text;
}

TEST(RequireAbsoluteFolder, AcceptsAbsoluteAndRefusesTheRest) {
  TempDir tmp;
  fs::create_directories(tmp / "real/inner");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  auto given = tmp.path().native() + "//real/./inner/";
  auto ok = require_absolute_folder(given);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->native(), given);  // returned exactly as given

  for (std::string bad : {"games", "", "./x", "/games/../etc", "/games/.."})
    EXPECT_EQ(message_of(require_absolute_folder(bad)), kNotAbsolute) << bad;
  EXPECT_EQ(message_of(require_absolute_folder(tmp / "link")), kLink);
  EXPECT_EQ(message_of(require_absolute_folder(tmp / "link/inner")), kLink);
  EXPECT_EQ(message_of(require_absolute_folder(tmp / "link/not-yet")), kLink);
}

TEST(RejectLinksInPath, WalksEveryExistingAncestor) {
  TempDir tmp;
  fs::create_directories(tmp / "a/b");
  tmp.write("a/file", "x");
  fs::create_directory_symlink(tmp / "a", tmp / "dirlink");
  fs::create_symlink(tmp / "a/file", tmp / "a/filelink");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");

  EXPECT_TRUE(reject_links_in_path(tmp / "a/b/c/d/e"));     // three missing components
  EXPECT_TRUE(reject_links_in_path(tmp / "a/file/below"));  // a file on the way: nothing below it
  EXPECT_EQ(message_of(reject_links_in_path(tmp / "a/filelink")), kLink);
  EXPECT_EQ(message_of(reject_links_in_path(tmp / "dangling")), kLink);
  EXPECT_EQ(message_of(reject_links_in_path(tmp / "dirlink/b/new")), kLink);
  // A trailing separator must not make the link itself invisible.
  EXPECT_EQ(message_of(reject_links_in_path(tmp.path().native() + "/dirlink/")), kLink);
}

TEST(SafeJoin, JoinsCheckedPartsOnly) {
  TempDir tmp;
  fs::create_directories(tmp / "base/sub");
  fs::create_directory_symlink(tmp / "base/sub", tmp / "base/jump");

  auto joined = safe_join(tmp / "base", "sub/file.txt");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->native(), (tmp / "base").native() + "/sub/file.txt");
  auto from_slash = safe_join(tmp.path().native() + "/base/", "x");
  ASSERT_TRUE(from_slash);
  EXPECT_EQ(from_slash->native(), (tmp / "base").native() + "/x");

  // The relative part is judged before the base is looked at.
  EXPECT_EQ(message_of(safe_join("relative-base", "../x")), kBadPath);
  EXPECT_EQ(message_of(safe_join("relative-base", "x")), kNotAbsolute);
  EXPECT_EQ(message_of(safe_join(tmp / "base", "jump/file")), kLink);
  EXPECT_EQ(message_of(safe_join(tmp / "base/jump", "file")), kLink);
}

TEST(PathsOverlap, ComparesTextWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/Games/Client\\", "/games/client", true},  {"/games/client//", "/games/client", true},
      {"/games/game", "/games/games", false},      {"/games", "/games/client/bin", true},
      {"/games/client/bin", "/games", true},       {"/", "/games", true},
      {"/ИГРЫ/Клиент", "/игры/клиент/data", true}, {"/games/a", "/games/ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " ~ " << c.b;
}

TEST(ReadFileLimited, CapMissingAndOddEntries) {
  TempDir tmp;
  tmp.write("32", std::string(32, 'x'));
  tmp.write("33", std::string(33, 'y'));
  tmp.write("empty", "");
  fs::create_directory(tmp / "folder");
  fs::create_symlink(tmp / "32", tmp / "leaf-link");
  fs::create_directory_symlink(tmp.path(), tmp / "mid-link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  auto ok = read_file_limited(tmp / "32", 32);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string(32, 'x'));
  EXPECT_EQ(message_of(read_file_limited(tmp / "33", 32)), kTooLarge);
  EXPECT_EQ(read_file_limited(tmp / "empty", 0).value_or("?"), "");

  auto missing = read_file_limited(tmp / "missing/file", 32);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // Every error names the file in its whole text; the sentence itself stays as it is.
  EXPECT_EQ(missing.error().full_text(), missing.error().message + ": " + (tmp / "missing/file").string());
  EXPECT_EQ(read_file_limited(tmp / "33", 32).error().full_text(), kTooLarge + ": " + (tmp / "33").string());
  EXPECT_EQ(message_of(read_file_limited(tmp / "leaf-link", 32)), kLink);
  EXPECT_EQ(message_of(read_file_limited(tmp / "mid-link/32", 32)), kLink);
  EXPECT_EQ(message_of(read_file_limited(tmp / "folder", 32)), kPlainFile);
  EXPECT_EQ(message_of(read_file_limited(tmp / "fifo", 32)), kPlainFile);  // and does not block
}

// The leaf is swapped between a plain file and a link to a secret while it is read: the link is
// never followed, whichever moment the swap hits.
TEST(ReadFileLimited, NeverFollowsALinkSwappedInAtTheLeaf) {
  TempDir tmp;
  tmp.write("secret", "secret");
  tmp.write("target", "plain");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    auto target = tmp / "target", next = tmp / "next";
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(next, ec);
      if (i % 2 == 0)
        fs::create_symlink(tmp / "secret", next, ec);
      else
        tmp.write("next", "plain");
      fs::rename(next, target, ec);
    }
  });
  int links = 0, plains = 0;
  for (int i = 0; i < 3000; ++i) {
    auto got = read_file_limited(tmp / "target", 64);
    if (got) {
      ASSERT_EQ(*got, "plain");
      ++plains;
    } else if (got.error().message == kLink) {
      ++links;
    } else {
      ASSERT_TRUE(got.error().is_not_found()) << got.error().full_text();
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(links + plains, 0);
}

// A folder on the way is swapped for a link to a folder outside the base, and back, as fast as
// the kernel allows (one atomic exchange of two names).
class FolderSwapper {
 public:
  // `folder` is a real folder, `link` a link to the outside; the thread exchanges the two names.
  FolderSwapper(fs::path folder, fs::path link) : folder_(std::move(folder)), link_(std::move(link)) {
    thread_ = std::thread([this] {
      while (!stop_) ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    // Leave the real folder under its own name.
    if (fs::is_symlink(folder_)) ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  }

 private:
  fs::path folder_, link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Rounds of each race loop: 4,000 in the normal run, TARNELL_RACE_ROUNDS for a longer one.
int race_rounds() {
  const char* text = std::getenv("TARNELL_RACE_ROUNDS");
  int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 4000;
}

// The path family opens from a checked walk, so a link swapped in for a folder on the way between
// the check and the open is refused, never followed: no read sees the outside file and no write
// lands outside the base.
TEST(PathFamily, ALinkSwappedInForAFolderOnTheWayIsNeverFollowed) {
  TempDir tmp;
  tmp.write("base/d/e/f", "inside");
  tmp.write("outside/e/f", "outside");
  fs::create_directory_symlink(tmp / "outside", tmp / "base/alt");

  int outside_reads = 0, inside_reads = 0;
  {
    FolderSwapper swapper(tmp / "base/d", tmp / "base/alt");
    for (int i = 0; i < race_rounds(); ++i) {
      auto got = read_file_limited(tmp / "base/d/e/f", 64);
      if (!got) {
        EXPECT_TRUE(got.error().message == kLink || got.error().is_not_found()) << got.error().full_text();
        continue;
      }
      if (*got == "outside")
        ++outside_reads;
      else
        ++inside_reads;
    }
  }
  EXPECT_EQ(outside_reads, 0) << "of " << outside_reads + inside_reads << " reads";
  EXPECT_GT(inside_reads, 0);

  int outside_writes = 0, writes = 0;
  {
    FolderSwapper swapper(tmp / "base/d", tmp / "base/alt");
    for (int i = 0; i < race_rounds(); ++i) {
      auto written = write_file_atomically(tmp / "base", "d/e/new", "written");
      if (written)
        ++writes;
      else
        EXPECT_TRUE(written.error().message == kLink || written.error().is_not_found()) << written.error().full_text();
      std::error_code ec;
      if (fs::exists(tmp / "outside/e/new", ec)) {
        ++outside_writes;
        fs::remove(tmp / "outside/e/new", ec);
      }
    }
  }
  EXPECT_EQ(outside_writes, 0) << "of " << writes << " writes";
  EXPECT_EQ(tmp.read("outside/e/f"), "outside");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(tmp / "outside/e")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"f"});
  EXPECT_EQ(tmp.read("base/d/e/new"), "written");

  // The root of a tree worked on through handles is opened the same way.
  struct stat outside_folder;
  ASSERT_EQ(::stat((tmp / "outside/e").c_str(), &outside_folder), 0);
  int outside_roots = 0, roots = 0;
  {
    FolderSwapper swapper(tmp / "base/d", tmp / "base/alt");
    for (int i = 0; i < race_rounds(); ++i) {
      auto root = open_tree_root(tmp / "base/d/e");
      if (!root) continue;
      ++roots;
      auto info = platform::stat_handle(*root);
      ASSERT_TRUE(info);
      if (info->inode == outside_folder.st_ino && info->device == outside_folder.st_dev) ++outside_roots;
    }
  }
  EXPECT_EQ(outside_roots, 0) << "of " << roots << " opened roots";
  EXPECT_GT(roots, 0);
}

TEST(WriteFileAtomically, CreatesReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  ASSERT_TRUE(write_file_atomically(tmp.path(), "deep/er/settings.json", "one"));
  EXPECT_EQ(tmp.read("deep/er/settings.json"), "one");
  ASSERT_TRUE(write_file_atomically(tmp.path(), "deep/er/settings.json", "two"));
  EXPECT_EQ(tmp.read("deep/er/settings.json"), "two");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "deep/er/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // private to the user
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp / "deep/er")) ++entries;
  EXPECT_EQ(entries, 1);
}

// Each folder the write makes is flushed into its parent, so a crash cannot lose the folder that
// holds the flushed file; the file and its own folder are flushed as well.
TEST(WriteFileAtomically, FlushesEveryNewFolderIntoItsParent) {
  TempDir tmp;
  fs::create_directory(tmp / "kept");
  std::vector<std::pair<dev_t, ino_t>> synced;
  {
    std::lock_guard lock(g_synced_mutex);
    g_synced = &synced;
  }
  auto written = write_file_atomically(tmp / "kept/new-base", "a/b/file", "bytes");
  {
    std::lock_guard lock(g_synced_mutex);
    g_synced = nullptr;
  }
  ASSERT_TRUE(written) << written.error().full_text();
  auto flushed = [&](const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    return std::find(synced.begin(), synced.end(), std::pair(st.st_dev, st.st_ino)) != synced.end();
  };
  for (const char* folder : {"kept", "kept/new-base", "kept/new-base/a", "kept/new-base/a/b"})
    EXPECT_TRUE(flushed(tmp / folder)) << folder;
  EXPECT_TRUE(flushed(tmp / "kept/new-base/a/b/file"));
  // A folder that already existed and got no new entry is left alone.
  EXPECT_FALSE(flushed(tmp.path().parent_path()));
}

// The walk enters mounts on the way (a home or runtime folder is often one of its own): here
// /dev and /dev/shm.
TEST(WriteFileAtomically, WalksIntoOtherMountsOnTheWay) {
  char folder[] = "/dev/shm/tarnell-paths-XXXXXX";
  if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no /dev/shm";
  auto written = write_file_atomically(folder, "new/settings.json", "bytes");
  EXPECT_TRUE(written) << written.error().full_text();
  EXPECT_EQ(read_file_limited(fs::path(folder) / "new/settings.json", 16).value_or("?"), "bytes");
  fs::remove_all(folder);
}

TEST(WriteFileAtomically, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir tmp;
  tmp.write("target/keep", "k");  // the target is a non-empty folder: the rename fails
  auto s = write_file_atomically(tmp.path(), "target", "bytes");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().os_error, 0);
  EXPECT_TRUE(fs::is_directory(tmp / "target"));
  const std::regex temporary(R"(target\.[0-9a-f]{32}\.tmp)");
  for (auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(std::regex_match(e.path().filename().string(), temporary)) << e.path();
}

TEST(WriteFileAtomically, RefusesLinksAndTooLongTemporaries) {
  TempDir tmp;
  tmp.write("elsewhere", "original");
  fs::create_symlink(tmp / "elsewhere", tmp / "via-link");
  auto via_link = write_file_atomically(tmp.path(), "via-link", "new");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().full_text(), kLink + ": " + (tmp / "via-link").string());
  EXPECT_EQ(tmp.read("elsewhere"), "original");

  // The target fits in 240 units but the temporary (37 more) does not.
  std::string name = "folder/" + std::string(230 - 7, 'n');
  ASSERT_EQ(name.size(), 230u);
  EXPECT_EQ(message_of(write_file_atomically(tmp.path(), name, "x")), kBadPath);
  EXPECT_TRUE(fs::is_directory(tmp / "folder"));
  EXPECT_TRUE(fs::is_empty(tmp / "folder"));
  EXPECT_EQ(message_of(write_file_atomically("not/absolute", "x", "x")), kNotAbsolute);
}

TEST(Sha256FileHex, HashesWholeFilesAcrossChunks) {
  TempDir tmp;
  std::string big((3 << 20) + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  tmp.write("big", big);
  tmp.write("empty", "");
  fs::create_symlink(tmp / "big", tmp / "link");

  EXPECT_EQ(sha256_file_hex(tmp / "big").value_or("?"), sha256_hex(big));
  EXPECT_EQ(sha256_file_hex(tmp / "empty").value_or("?"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(message_of(sha256_file_hex(tmp / "link")), kLink);
  auto missing = sha256_file_hex(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace tarnell::core
