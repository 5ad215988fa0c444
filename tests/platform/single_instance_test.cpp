// The instance lock and the show event: one holder per lock file, signals drained as one, only
// the same user's signals counted, a stale socket name replaced, and the runtime folder checks.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

namespace tarnell::platform {
namespace {

namespace fs = std::filesystem;

// A short folder: socket names are limited to about 100 bytes.
struct ShortDir {
  ShortDir() {
    char t[] = "/tmp/tsi-XXXXXX";
    path = mkdtemp(t);
  }
  ~ShortDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(InstanceLock, OneHolderAtATimeAndTheFileIsNeverTruncated) {
  test::TempDir dir;
  auto file = dir.write("instance.lock", "contents mean nothing");
  auto first = try_instance_lock(file);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->outcome, LockOutcome::acquired);
  EXPECT_TRUE(first->lock.held());

  // A second open of the same file is another claimant, even in this process.
  auto second = try_instance_lock(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, LockOutcome::held_elsewhere);
  EXPECT_FALSE(second->lock.held());

  first->lock.release();
  auto third = try_instance_lock(file);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->outcome, LockOutcome::acquired);
  EXPECT_EQ(dir.read("instance.lock"), "contents mean nothing");

  // Missing files are created; a folder that does not exist is an error with errno.
  auto fresh = try_instance_lock(dir / "new.lock");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::exists(dir / "new.lock"));
  auto missing = try_instance_lock(dir / "no" / "such.lock");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().os_error, 0);
}

TEST(InstanceLock, RefusesALinkAsLockFile) {
  test::TempDir dir;
  auto target = dir.write("elsewhere", "");
  fs::create_symlink(target, dir / "instance.lock");
  EXPECT_FALSE(try_instance_lock(dir / "instance.lock"));
}

TEST(ShowEvent, SeveralSignalsCountAsOneAndNothingWaitingIsNoSignal) {
  ShortDir dir;
  auto path = dir.path / "show";
  auto event = create_show_event(path);
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_FALSE(event->consume());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(signal_show_event(path));
  EXPECT_TRUE(event->consume());
  EXPECT_FALSE(event->consume());
  ASSERT_TRUE(signal_show_event(path));
  EXPECT_TRUE(event->consume());

  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  event->close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(signal_show_event(path));  // nobody listens
}

TEST(ShowEvent, ReplacesTheNameLeftByAnEarlierRun) {
  ShortDir dir;
  auto path = dir.path / "show";
  {
    // A socket bound and never removed, as after a crash.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto event = create_show_event(path);
  ASSERT_TRUE(event) << event.error().message;
  ASSERT_TRUE(signal_show_event(path));
  EXPECT_TRUE(event->consume());
}

TEST(ShowEvent, ANameSomeoneListensOnIsNotTakenOver) {
  ShortDir dir;
  auto path = dir.path / "show";
  auto first = create_show_event(path);
  ASSERT_TRUE(first);
  auto second = create_show_event(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().has_code(kShowEventInUseCode));
  ASSERT_TRUE(signal_show_event(path));
  EXPECT_TRUE(first->consume());
}

// A socket address holds about 100 bytes of path; a longer path is reached through its folder.
TEST(ShowEvent, WorksUnderAFolderTooLongForASocketAddress) {
  test::TempDir dir;
  auto folder = dir / (std::string(120, 'f') + "/" + std::string(120, 'g'));
  fs::create_directories(folder);
  auto path = folder / "Tarnell.Native.Show.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ASSERT_GT(path.native().size(), 300u);
  auto event = create_show_event(path);
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(event->consume());
  ASSERT_TRUE(signal_show_event(path));
  EXPECT_TRUE(event->consume());
  // The name is still recognised as taken.
  auto second = create_show_event(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().has_code(kShowEventInUseCode));
  event->close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(signal_show_event(path));
}

TEST(ShowEvent, IgnoresSignalsOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  ShortDir dir;
  chmod(dir.path.c_str(), 0777);
  auto path = dir.path / "show";
  auto event = create_show_event(path);
  ASSERT_TRUE(event);
  chmod(path.c_str(), 0666);  // let the other user reach it at all
  ProcessRequest request;
  request.program = "setpriv";
  request.arguments = {
      "--reuid=65534",
      "--regid=65534",
      "--clear-groups",
      "/usr/bin/python3",
      "-c",
      "import socket,sys; s=socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.sendto(b'x', sys.argv[1])",
      path.string()};
  request.environment = {"PATH=/usr/bin:/bin"};
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "the other user could not send";
  EXPECT_FALSE(event->consume());
  ASSERT_TRUE(signal_show_event(path));
  EXPECT_TRUE(event->consume());
}

TEST(RuntimeFolder, TakesAPrivateXdgRuntimeDirElseAFolderOfItsOwn) {
  ShortDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  chmod(dir.path.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  auto folder = runtime_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path);

  // Open to others, or relative: not used.
  chmod(dir.path.c_str(), 0755);
  folder = runtime_folder();
  ASSERT_TRUE(folder);
  EXPECT_NE(*folder, dir.path);
  struct stat st {};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(runtime_folder().value_or(""), *folder);

  if (saved)
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tarnell::platform
