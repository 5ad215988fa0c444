// The update lock: the matrix of shared, exclusive and launch holders between two tasks of one
// process and between two processes, no lock carried into a started program, the launch guard
// and the crash-context folders.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "client/updater_lock.hpp"
#include "common/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "updater_test_helpers.hpp"

extern char** environ;

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBusy = "Папка клиента занята другой операцией";
constexpr std::string_view kWaitForUpdate = "Дождитесь завершения обновления клиента";

// Any mode but the first two means the launch guard, so a misspelt one would not fail. The same
// names serve the matrix rows and the environment of the child process.
Result<UpdateLock> take_lock(std::string_view mode, const fs::path& root) {
  if (mode == "shared") return lock_client_update_shared(root);
  if (mode == "exclusive") return lock_client_update_exclusive(root);
  return guard_launch_against_update(root);
}

std::string outcome(const Result<UpdateLock>& lock) {
  return lock ? std::string("held") : "refused " + lock.error().message;
}

// The other process of the matrix: takes the lock that TARNELL_PROBE_MODE names on
// TARNELL_PROBE_ROOT, reports the outcome and holds the lock until its input ends.
TEST(LockProbe, DISABLED_Child) {
  const char* root = std::getenv("TARNELL_PROBE_ROOT");
  const char* mode = std::getenv("TARNELL_PROBE_MODE");
  if (root == nullptr || mode == nullptr) GTEST_SKIP() << "run by the lock tests only";
  auto lock = take_lock(mode, root);
  // The report goes out before the wait: the parent blocks on this line and acts only once the
  // lock is known to be held or refused.
  test::report_line(outcome(lock));
  char c;
  // read returns 0 once the parent closes the pipe. Bytes that arrive are dropped, and after a
  // refusal the loop is skipped, so the child ends at once.
  while (lock && ::read(0, &c, 1) > 0) {
  }
}

// A lock taken in a child process, held while the value lives.
struct ProbeHolder {
  // Members are initialized in declaration order, so the child is running before its line is read.
  // Reading it makes the constructor wait until the child has the lock or was refused; without
  // that the tests would race with it.
  ProbeHolder(std::string_view mode, const fs::path& root)
      : child(test::start_probe("LockProbe.DISABLED_Child",
                                {"TARNELL_PROBE_ROOT=" + root.string(), "TARNELL_PROBE_MODE=" + std::string(mode)})),
        report(test::read_report_line(child)) {}
  // Closing the input is what lets the child leave its loop; waiting first would never end. After
  // the wait the process is gone and its lock with it.
  ~ProbeHolder() {
    child.stdin_pipe().close();
    auto status = child.wait();
    EXPECT_TRUE(status && status->success());
  }
  platform::ChildProcess child;
  std::string report;
};

TEST(UpdateLock, MatrixBetweenTasksAndBetweenProcesses) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  // The guard behaves like a shared lock here: it goes together with shared holders and other
  // guards, and keeps an exclusive one out. Only its refusal differs, with a message of its own.
  const struct {
    const char* held;
    const char* requested;
    std::string expected;
  } matrix[] = {
      {"shared", "shared", "held"},
      {"shared", "guard", "held"},
      {"shared", "exclusive", "refused " + std::string(kBusy)},
      {"exclusive", "shared", "refused " + std::string(kBusy)},
      {"exclusive", "exclusive", "refused " + std::string(kBusy)},
      {"exclusive", "guard", "refused " + std::string(kWaitForUpdate)},
      {"guard", "guard", "held"},
      {"guard", "exclusive", "refused " + std::string(kBusy)},
  };
  for (const auto& row : matrix) {
    SCOPED_TRACE(std::string(row.held) + " held, " + row.requested + " asked");
    {
      // Both requests come from one process. Locks that belong to the process as a whole, as POSIX
      // record locks do, would grant the second request and miss a conflict between two tasks.
      auto held = take_lock(row.held, root);
      ASSERT_TRUE(held) << held.error().full_text();
      auto asked = take_lock(row.requested, root);
      EXPECT_EQ(outcome(asked), row.expected) << "another task of this process";
      if (!asked && std::string_view(row.requested) == "guard") {
        ASSERT_TRUE(asked.error().cause);
        EXPECT_EQ(asked.error().cause->message, kBusy);
      }
      ProbeHolder other(row.requested, root);
      EXPECT_EQ(other.report, row.expected) << "another process asking";
    }
    {
      // The locks of the block above are released by now, so only the child can be the reason for
      // a refusal. Its report has to be "held" first, or the row would prove nothing.
      ProbeHolder held(row.held, root);
      ASSERT_EQ(held.report, "held");
      EXPECT_EQ(outcome(take_lock(row.requested, root)), row.expected) << "another process holding";
    }
    EXPECT_TRUE(lock_client_update_exclusive(root)) << "every lock went with its holder";
  }
}

TEST(UpdateLock, CreatesWhatItNeedsAndNothingElse) {
  test::TempDir dir;
  // The shared lock falls back to creating ".tarnell" and "update.lock" in an existing folder.
  fs::create_directories(dir / "game");
  auto shared = lock_client_update_shared(dir / "game");
  ASSERT_TRUE(shared) << shared.error().full_text();
  EXPECT_EQ(shared->mode(), UpdateLockMode::shared);
  EXPECT_TRUE(fs::is_regular_file(dir / "game/.tarnell/update.lock"));
  EXPECT_EQ(fs::file_size(dir / "game/.tarnell/update.lock"), 0u);

  // The exclusive lock creates the whole path; the lock file's content is never touched.
  auto exclusive = lock_client_update_exclusive(dir / "new/deep/game");
  ASSERT_TRUE(exclusive) << exclusive.error().full_text();
  EXPECT_EQ(exclusive->mode(), UpdateLockMode::exclusive);
  EXPECT_TRUE(fs::is_regular_file(dir / "new/deep/game/.tarnell/update.lock"));
  // Assigning an error destroys the held lock and so releases it; the text plays no part.
  // Otherwise the next request would be refused by this test's own lock.
  exclusive = fail("released");
  dir.write("new/deep/game/.tarnell/update.lock", "kept");
  ASSERT_TRUE(lock_client_update_exclusive(dir / "new/deep/game"));
  EXPECT_EQ(dir.read("new/deep/game/.tarnell/update.lock"), "kept");

  // A folder at the lock file's name is no lock file.
  fs::create_directories(dir / "odd/.tarnell/update.lock");
  EXPECT_FALSE(lock_client_update_shared(dir / "odd"));
  EXPECT_FALSE(lock_client_update_exclusive(dir / "odd"));

  auto relative = lock_client_update_exclusive("game");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Нужна абсолютная папка клиента");
}

// A program started while the lock is held must not keep it: with the launcher's own process
// start (which hands over the standard streams only) and with a bare posix_spawn that relies on
// close-on-exec alone. The last row is the check of the check: a descriptor that the child does
// inherit keeps the lock alive after the launcher let go of it.
TEST(UpdateLock, StartedProgramsDoNotInheritIt) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  ASSERT_TRUE(lock_client_update_exclusive(root));
  enum class Start { launcher_spawn, bare_spawn, inherited_descriptor };
  for (Start start : {Start::launcher_spawn, Start::bare_spawn, Start::inherited_descriptor}) {
    SCOPED_TRACE(static_cast<int>(start));
    std::optional<UpdateLock> lock;
    platform::FileHandle manual;
    if (start == Start::inherited_descriptor) {
      auto opened = platform::open_path(root / ".tarnell/update.lock", platform::OpenOptions::writing());
      ASSERT_TRUE(opened);
      manual = std::move(*opened);
      ASSERT_TRUE(platform::lock_file(manual, platform::LockKind::exclusive, false));
      // F_SETFD with 0 clears FD_CLOEXEC, so the descriptor stays open in the started `cat`, which
      // then shares the open file that carries the lock.
      ASSERT_EQ(::fcntl(manual.get(), F_SETFD, 0), 0);  // inheritable on purpose
    } else {
      auto taken = lock_client_update_exclusive(root);
      ASSERT_TRUE(taken) << taken.error().full_text();
      lock.emplace(std::move(*taken));
    }

    // The child waits for its input to end.
    std::optional<platform::ChildProcess> child;
    pid_t bare = -1;
    int input[2] = {-1, -1};
    if (start == Start::launcher_spawn) {
      platform::ProcessRequest request;
      request.program = "cat";
      request.environment = platform::current_environment();
      request.stdin_mode = platform::StreamMode::pipe;
      request.stdout_mode = platform::StreamMode::null;
      auto started = platform::spawn_process(request);
      ASSERT_TRUE(started) << started.error().full_text();
      child.emplace(std::move(*started));
    } else {
      // Without O_CLOEXEC the child would inherit the pipe's write end too, and `cat` would never
      // see its input end, because it would hold that end open itself.
      ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // dup2 gives the new descriptor without the close-on-exec flag, so standard input survives
      // the exec while both original pipe ends are closed by it.
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
      char* argv[] = {const_cast<char*>("cat"), nullptr};
      ASSERT_EQ(posix_spawnp(&bare, "cat", &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      ::close(input[0]);
    }

    // One of the two is empty, depending on the case. After both are reset this process holds
    // nothing, so whatever the next request finds is the child's doing.
    lock.reset();
    manual.reset();
    auto again = lock_client_update_exclusive(root);
    if (start == Start::inherited_descriptor)
      EXPECT_FALSE(again) << "the child's inherited descriptor still holds the lock";
    else
      EXPECT_TRUE(again) << "the child holds the lock: " << (again ? "" : again.error().full_text());
    again = fail("released");

    if (child) {
      child->stdin_pipe().close();
      EXPECT_TRUE(child->wait());
    } else {
      ::close(input[1]);
      int status = 0;
      EXPECT_EQ(::waitpid(bare, &status, 0), bare);
    }
    EXPECT_TRUE(lock_client_update_exclusive(root)) << "free once the child is gone";
  }
}

TEST(LaunchGuard, RefusesAnUnrecoveredTransactionAndLetsGoOfItsLock) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  auto first = guard_launch_against_update(root);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->mode(), UpdateLockMode::shared);
  EXPECT_TRUE(guard_launch_against_update(root)) << "two launches together";
  first = fail("released");

  // The content cannot be parsed, yet the answer is the one for an unrecovered transaction: the
  // guard goes by the journal being there, not by what it says.
  dir.write("game/.tarnell/apply.json", "not even JSON");
  auto refused = guard_launch_against_update(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Предыдущая транзакция не восстановлена");
  // An exclusive request conflicts with the shared lock the guard takes, so it would fail if the
  // error path kept that lock.
  EXPECT_TRUE(lock_client_update_exclusive(root)) << "the refused guard released its lock";

  fs::remove(dir / "game/.tarnell/apply.json");
  // A folder has the journal's name but cannot be read as a file. Treating that as an absent
  // journal would let the launch through.
  fs::create_directory(dir / "game/.tarnell/apply.json");
  EXPECT_FALSE(guard_launch_against_update(root)) << "a journal that cannot be read is an error too";
}

TEST(CrashContext, MakesOneFolderPerLaunchIdBeneathTheLock) {
  test::TempDir dir;
  auto lock = lock_client_update_shared(dir / "game");
  ASSERT_TRUE(lock);
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(make_crash_context_folder(*lock, id));
  EXPECT_TRUE(fs::is_directory(dir / "game/.tarnell/crash-reports" / id));
  EXPECT_TRUE(make_crash_context_folder(*lock, id)) << "an existing folder is fine";

  // A good id is 32 lowercase hex digits. These are one too short, one too long, partly in upper
  // case, ending in `g`, and empty; "../" with 29 letters has the right length, so only the
  // character check can stop it from leaving the folder.
  const std::string bad_ids[] = {std::string(31, 'a'),
                                 std::string(33, 'a'),
                                 "0123456789ABCDEF0123456789abcdef",
                                 "0123456789abcdef0123456789abcdeg",
                                 "../" + std::string(29, 'a'),
                                 ""};
  for (const auto& bad : bad_ids) {
    auto r = make_crash_context_folder(*lock, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Некорректный контекст диагностики") << bad;
  }

  fs::create_directories(dir / "elsewhere");
  fs::rename(dir / "game/.tarnell/crash-reports", dir / "old-reports");
  // The link leads to a real, empty folder, so following it would succeed and leave a folder named
  // by the id there.
  fs::create_directory_symlink(dir / "elsewhere", dir / "game/.tarnell/crash-reports");
  auto linked = make_crash_context_folder(*lock, id);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Ссылки и junction не поддерживаются");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace tarnell::client
