// The single-instance claim: one launcher per data folder however its path is spelt, folders that
// differ in letter case kept apart, and a show event that works under any runtime folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "startup/main_instance.hpp"

namespace tarnell::startup {
namespace {

namespace fs = std::filesystem;

// A private runtime folder of its own for the show events of one test; `padding` makes its path
// that much longer.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(std::size_t padding = 0)
      : path_(padding == 0 ? dir_.path() : dir_ / std::string(padding, 'r')),
        guard_("XDG_RUNTIME_DIR", path_.string()) {
    fs::create_directories(path_);
    ::chmod(path_.c_str(), 0700);
  }
  const fs::path& path() const { return path_; }
  bool empty() const { return fs::is_empty(path_); }

 private:
  test::TempDir dir_;
  fs::path path_;
  test::EnvGuard guard_;
};

// The claim's instance, held in the record the watcher reads.
std::unique_ptr<InstanceRecord> held(Claim claim) {
  if (!std::holds_alternative<Instance>(claim)) return nullptr;
  auto record = std::make_unique<InstanceRecord>();
  record->instance.emplace(std::move(std::get<Instance>(claim)));
  return record;
}

TEST(SingleInstance, ShowEventNameFollowsTheFoldersIdentity) {
  platform::FileInfo folder{.device = 2049, .inode = 131'074};
  std::string name = show_event_name(folder);
  ASSERT_EQ(name.size(), kShowEventPrefix.size() + 64);
  EXPECT_TRUE(name.starts_with(kShowEventPrefix));
  for (char c : name.substr(kShowEventPrefix.size())) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  // Only the identity counts, not the rest of what is known about the folder.
  platform::FileInfo same = folder;
  same.mode = 0700;
  same.links = 5;
  EXPECT_EQ(show_event_name(same), name);
  EXPECT_NE(show_event_name({.device = 2049, .inode = 131'075}), name);
  EXPECT_NE(show_event_name({.device = 2050, .inode = 131'074}), name);
  // The same digits split otherwise are another folder.
  EXPECT_NE(show_event_name({.device = 20491, .inode = 31'074}), name);
}

TEST(SingleInstance, EverySpellingOfOneFolderHandsOverToItsLauncher) {
  RuntimeFolder runtime;
  test::TempDir dir;
  fs::create_directories(dir / "dd");
  auto first = held(claim_single_instance(dir / "dd"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->test_show_event());

  const std::string base = dir.path().native();
  for (std::string spelling : {base + "/dd", base + "/dd/", base + "/./dd", base + "/.//dd", base + "//dd//"}) {
    EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_single_instance(spelling))) << spelling;
    EXPECT_TRUE(first->test_show_event()) << spelling << ": the running launcher was not signalled";
  }

  // Closing the record gives the claim up; the next start of any spelling takes it.
  first->close();
  EXPECT_FALSE(first->test_show_event());
  auto again = held(claim_single_instance(base + "/./dd/"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_single_instance(dir / "dd")));
  EXPECT_TRUE(again->test_show_event());
}

TEST(SingleInstance, FoldersDifferingOnlyInLetterCaseHaveLaunchersOfTheirOwn) {
  RuntimeFolder runtime;
  test::TempDir dir;
  fs::create_directories(dir / "Data");
  fs::create_directories(dir / "data");
  auto upper = held(claim_single_instance(dir / "Data"));
  ASSERT_TRUE(upper);
  auto lower = held(claim_single_instance(dir / "data"));
  ASSERT_TRUE(lower) << "the second folder's launcher must run";
  EXPECT_FALSE(upper->test_show_event());

  // Each one's second start signals its own launcher only.
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_single_instance(dir / "data")));
  EXPECT_TRUE(lower->test_show_event());
  EXPECT_FALSE(upper->test_show_event());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_single_instance(dir / "Data")));
  EXPECT_TRUE(upper->test_show_event());
  EXPECT_FALSE(lower->test_show_event());

  // A folder that cannot hold the lock file, or reached through a link: a message, and the
  // start ends.
  fs::create_directory_symlink(dir / "Data", dir / "via-link");
  for (const char* name : {"missing", "via-link"}) {
    auto failed = claim_single_instance(dir / name);
    ASSERT_TRUE(std::holds_alternative<ClaimFailed>(failed)) << name;
    EXPECT_FALSE(std::get<ClaimFailed>(failed).message.empty());
  }
  EXPECT_FALSE(upper->test_show_event());
}

// A show-event socket path longer than a socket address can hold (the runtime folder alone is
// longer) still works, and closing removes its name.
TEST(SingleInstance, ALongRuntimeFolderStillCarriesTheShowEvent) {
  RuntimeFolder runtime(200);
  ASSERT_GT(runtime.path().native().size(), 200u);
  test::TempDir dir;
  fs::create_directories(dir / "data");
  auto first = held(claim_single_instance(dir / "data"));
  ASSERT_TRUE(first) << "the launcher must start under a long runtime folder";
  EXPECT_FALSE(runtime.empty());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_single_instance(dir / "data")));
  EXPECT_TRUE(first->test_show_event());
  first->close();
  EXPECT_TRUE(runtime.empty());
}

}  // namespace
}  // namespace tarnell::startup
