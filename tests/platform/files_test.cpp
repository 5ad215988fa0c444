/*
 * Exercises the file layer on real files in temporary folders: opening relative to a folder
 * handle, renaming, positional reads and writes, locks and file times. Most tests open the folder
 * once and pass that handle with plain names to the other calls. Direct system calls and
 * std::filesystem prepare the entries and check the outcome independently. A recurring rule is
 * that links are reported as links and not followed.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "common/temp_dir.hpp"

namespace tarnell::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A failure is recorded but does not stop the test: the caller gets an empty handle, so a test
// that needs a valid one has to check it.
FileHandle open_or_die(const fs::path& p, const OpenOptions& o) {
  auto h = open_path(p, o);
  EXPECT_TRUE(h) << p << ": " << (h ? "" : h.error().full_text());
  return h ? std::move(*h) : FileHandle();
}

TEST(FileHandle, OwnsOneCloseOnExecDescriptor) {
  TempDir tmp;
  tmp.write("f", "abc");
  auto h = open_or_die(tmp / "f", OpenOptions::reading());
  ASSERT_TRUE(h);
  EXPECT_TRUE(::fcntl(h.get(), F_GETFD) & FD_CLOEXEC);
  // Non-blocking mode must not remain on the handle, or later reads could return early.
  EXPECT_FALSE(::fcntl(h.get(), F_GETFL) & O_NONBLOCK);

  auto copy = h.duplicate();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), h.get());
  EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);

  // The number is kept because the handle gives it up when moved. No file is opened before the
  // last check, so the number cannot have been reused by this test.
  int fd = h.get();
  FileHandle moved = std::move(h);
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(moved.get(), fd);
  moved.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

TEST(OpenAt, FifoOpensWithoutBlockingAndBlocksAfterwards) {
  TempDir tmp;
  // A plain open of a FIFO for reading waits for a writer, and there is none here: without a
  // non-blocking open the test would hang.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto dir = open_or_die(tmp.path(), OpenOptions::folder());
  OpenOptions any = OpenOptions::reading();
  any.kind = EntryKind::any;
  auto fifo = open_at(dir, "fifo", any);
  ASSERT_TRUE(fifo) << fifo.error().full_text();
  auto info = stat_handle(*fifo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::fifo);
  EXPECT_FALSE(::fcntl(fifo->get(), F_GETFL) & O_NONBLOCK);
}

TEST(OpenAt, LinksAreReportedAsLinksForEveryKind) {
  TempDir tmp;
  fs::create_directory(tmp / "d");
  tmp.write("f", "x");
  fs::create_directory_symlink(tmp / "d", tmp / "dlink");
  fs::create_symlink(tmp / "f", tmp / "flink");
  auto dir = open_or_die(tmp.path(), OpenOptions::folder());
  // In dlink/x the link is in the middle of the path and x does not exist behind it, so the error
  // has to name the link and not a missing file.
  for (const char* name : {"dlink", "flink", "dlink/x"}) {
    for (auto o : {OpenOptions::reading(), OpenOptions::folder(), OpenOptions::writing()}) {
      auto h = open_at(dir, name, o);
      ASSERT_FALSE(h) << name;
      EXPECT_TRUE(refused_as_link(h.error())) << name << ": " << h.error().full_text();
    }
  }
  auto d = open_path(tmp / "dlink", OpenOptions::folder());
  ASSERT_FALSE(d);
  EXPECT_TRUE(refused_as_link(d.error()));
  auto f = open_path(tmp / "f", OpenOptions::folder());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().os_error, ENOTDIR);

  // A folder is made only for a single component, and never through a link.
  OpenOptions make = OpenOptions::folder();
  make.create = true;
  EXPECT_TRUE(open_at(dir, "made", make));
  EXPECT_TRUE(fs::is_directory(tmp / "made"));
  EXPECT_FALSE(open_at(dir, "made2/deeper", make));
  // The refused call must not leave the first component behind.
  EXPECT_FALSE(fs::exists(tmp / "made2"));
  auto through = open_at(dir, "dlink", make);
  ASSERT_FALSE(through);
  EXPECT_TRUE(refused_as_link(through.error()));
}

TEST(RenameAt, ReplaceNoReplaceAndExchange) {
  TempDir tmp;
  tmp.write("a", "A");
  tmp.write("b", "B");
  auto dir = open_or_die(tmp.path(), OpenOptions::folder());
  auto kept = rename_at(dir, "a", dir, "b", RenameMode::no_replace);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().os_error, EEXIST);
  // The exchange turns a=A, b=B into a=B, b=A. The plain rename after it replaces b, which ends as
  // B.
  ASSERT_TRUE(rename_at(dir, "a", dir, "b", RenameMode::exchange));
  EXPECT_EQ(tmp.read("a"), "B");
  EXPECT_EQ(tmp.read("b"), "A");
  ASSERT_TRUE(rename_at(dir, "a", dir, "b"));
  EXPECT_FALSE(fs::exists(tmp / "a"));
  EXPECT_EQ(tmp.read("b"), "B");
  ASSERT_TRUE(sync(dir));
  ASSERT_TRUE(sync_folder(tmp.path()));
}

TEST(Files, PositionalIoSizeListingAndRemoval) {
  TempDir tmp;
  auto dir = open_or_die(tmp.path(), OpenOptions::folder());
  auto f = open_at(dir, "data", OpenOptions::writing());
  ASSERT_TRUE(f);
  // The later part is written first: "world" at offset 6 leaves a gap of six bytes, which "hello "
  // then fills.
  ASSERT_TRUE(write_all_at(*f, "world", 6));
  ASSERT_TRUE(write_all_at(*f, "hello ", 0));
  char buf[16] = {};
  // The buffer has room for 16 bytes but only five follow offset 6, so the count and not the
  // buffer size gives the length.
  auto n = read_at(*f, std::span<char>(buf, sizeof buf), 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "world");
  ASSERT_TRUE(set_size(*f, 5));
  EXPECT_EQ(stat_handle(*f)->size, 5u);

  ASSERT_TRUE(make_folder_at(dir, "sub"));
  fs::create_symlink("data", tmp / "link");
  auto entries = list_folder(dir);
  ASSERT_TRUE(entries);
  std::set<std::pair<std::string, FileType>> seen;
  for (auto& e : *entries) seen.insert({e.name, e.type});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, FileType>>{
                      {"data", FileType::regular}, {"sub", FileType::directory}, {"link", FileType::symlink}}));

  // A listing can stop early, so a huge folder need not be held whole.
  auto first_two = list_folder(dir, 2);
  ASSERT_TRUE(first_two);
  EXPECT_EQ(first_two->size(), 2u);

  // Space reserved ahead grows a short file with zeros and keeps what it holds.
  auto reserved = reserve_space(*f, 4096);
  ASSERT_TRUE(reserved) << reserved.error().full_text();
  // The call can succeed with false, meaning that no space was reserved; the file then keeps its
  // five bytes.
  EXPECT_EQ(stat_handle(*f)->size, *reserved ? 4096u : 5u);
  n = read_at(*f, std::span<char>(buf, sizeof buf), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, 6), *reserved ? std::string("hello\0", 6) : std::string("hello"));
  ASSERT_TRUE(set_size(*f, 5));

  ASSERT_TRUE(remove_at(dir, "link"));
  EXPECT_TRUE(fs::exists(tmp / "data"));  // the link went, not its target
  EXPECT_FALSE(remove_at(dir, "sub"));    // a folder needs the folder flag
  ASSERT_TRUE(remove_at(dir, "sub", true));
  // A missing name is a success without a value, so callers can tell absence from a failed query.
  auto gone = stat_at(dir, "sub");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Two handles of one process exclude each other, as two processes would.
TEST(LockFile, OpenFileDescriptionLocksWithinOneProcess) {
  TempDir tmp;
  tmp.write("update.lock", "");
  auto a = open_or_die(tmp / "update.lock", OpenOptions::writing());
  // The second open matters: locks belong to the open file description, so a duplicate of the
  // first handle would share its lock instead of competing for it.
  auto b = open_or_die(tmp / "update.lock", OpenOptions::writing());
  ASSERT_TRUE(lock_file(a, LockKind::exclusive, false));
  auto busy = lock_file(b, LockKind::shared, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().os_error, EAGAIN);
  ASSERT_TRUE(unlock_file(a));
  ASSERT_TRUE(lock_file(a, LockKind::shared, false));
  // Waiting is allowed here but not needed, since shared locks can be held side by side.
  ASSERT_TRUE(lock_file(b, LockKind::shared, true));
  // The lock of b cannot become exclusive while a still holds its shared one.
  EXPECT_FALSE(lock_file(b, LockKind::exclusive, false));
  a.reset();  // closing the last descriptor lets the lock go
  EXPECT_TRUE(lock_file(b, LockKind::exclusive, false));
}

// The wait for a held lock ends when the holder lets go, or when the waiter is told to stop;
// the stop is asked even while the lock stays held, and a free lock is taken without waiting.
TEST(LockFile, AWaitUntilStoppedEndsWithTheLockOrWithTheStop) {
  TempDir tmp;
  tmp.write("k.lock", "");
  auto holder = open_or_die(tmp / "k.lock", OpenOptions::writing());
  auto waiter = open_or_die(tmp / "k.lock", OpenOptions::writing());
  ASSERT_TRUE(lock_file(holder, LockKind::exclusive, false));

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::promise<Status> stopped;
  std::thread a([&] {
    stopped.set_value(lock_file_until(waiter, LockKind::exclusive, [&] {
      ++asked;
      return stop.load();
    }));
  });
  while (asked.load() < 3) std::this_thread::yield();  // it is waiting, asking again and again
  // The holder still has its lock at this point, so only the stop can end the wait.
  stop = true;
  auto result = stopped.get_future().get();
  a.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().message, "Операция отменена");

  std::promise<Status> taken;
  std::thread b([&] { taken.set_value(lock_file_until(waiter, LockKind::shared, [] { return false; })); });
  auto pending = taken.get_future();
  // The timeout shows that the second wait is really held up; releasing the holder is what ends
  // it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  holder.reset();
  EXPECT_TRUE(pending.get());
  b.join();
  // The waiter now has a shared lock, so an exclusive one through a new handle must fail.
  EXPECT_FALSE(lock_file(open_or_die(tmp / "k.lock", OpenOptions::writing()), LockKind::exclusive, false));

  // A stop that is already due does not even try.
  auto fresh = open_or_die(tmp / "other.lock", OpenOptions::writing());
  // Nobody holds this lock, so the refusal comes from the stop alone: it is asked before the first
  // attempt.
  auto refused = lock_file_until(fresh, LockKind::exclusive, [] { return true; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_cancelled());
}

// The walk down an absolute path: one plain folder name at a time, never a link.
TEST(OpenFolderStep, OpensOneFolderNameAndNothingElse) {
  TempDir tmp;
  fs::create_directory(tmp / "a");
  tmp.write("f", "");
  fs::create_directory_symlink(tmp / "a", tmp / "link");
  auto dir = open_or_die(tmp.path(), OpenOptions::folder());

  auto a = open_folder_step(dir, "a", false);
  ASSERT_TRUE(a) << a.error().full_text();
  EXPECT_EQ(stat_handle(*a)->inode, stat_entry(tmp / "a")->value().inode);
  // The create flag does not soften a refusal: links give ELOOP and plain files ENOTDIR either
  // way. Dots, an empty name and a name with a slash are EINVAL, so one step cannot stay in place,
  // climb or skip a level.
  const struct {
    const char* name;
    bool create;
    int error;
  } refused[] = {
      {"link", false, ELOOP}, {"link", true, ELOOP},      {"f", false, ENOTDIR},
      {"f", true, ENOTDIR},   {"missing", false, ENOENT}, {".", false, EINVAL},
      {"..", true, EINVAL},   {"a/b", true, EINVAL},      {"", true, EINVAL},
  };
  for (const auto& c : refused) {
    auto step = open_folder_step(dir, c.name, c.create);
    ASSERT_FALSE(step) << c.name;
    EXPECT_EQ(step.error().os_error, c.error) << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp / "missing"));

  auto made = open_folder_step(dir, "new", true);
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_TRUE(fs::is_directory(tmp / "new"));
  EXPECT_TRUE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(LastWriteTime, BothSidesOf1970) {
  TempDir tmp;
  tmp.write("f", "");
  auto file = open_or_die(tmp / "f", OpenOptions::reading());
  // Times before 1970 keep their nanoseconds positive and round the seconds down: {-1,
  // 999'999'999} is one nanosecond before the epoch, not almost two seconds.
  const struct timespec cases[] = {{1'700'000'000, 123'456'789}, {0, 0}, {-1, 999'999'999}, {-86'400 * 365, 5}};
  for (const auto& when : cases) {
    struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "f").c_str(), times, 0), 0);
    auto got = last_write_time(file);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->seconds, when.tv_sec);
    EXPECT_EQ(got->nanoseconds, static_cast<std::uint32_t>(when.tv_nsec));
  }
}

TEST(OnNetworkFileSystem, LocalFoldersAndPathsYetToBeMade) {
  TempDir tmp;
  struct statfs fs_info;
  ASSERT_EQ(::statfs(tmp.path().c_str(), &fs_info), 0);
  const unsigned long type = static_cast<unsigned long>(fs_info.f_type);
  if (type == 0x65735546 || type == 0x6969 || type == 0x01021997)
    GTEST_SKIP() << "the temporary folder itself is on a network or user-space file system";
  // The fallback is the opposite of the expected answer, so an error fails the check as well.
  EXPECT_EQ(on_network_file_system(tmp.path()).value_or(true), false);
  EXPECT_EQ(on_network_file_system(tmp / "not/yet/made").value_or(true), false);
}

}  // namespace
}  // namespace tarnell::platform
