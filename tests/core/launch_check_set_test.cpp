/*
 * Checks the step that validates and normalises the launch verification settings. The function
 * under test rewrites the paths of the object it is given, so one test looks at the object
 * afterwards and the other at the returned error. Limits are probed on both sides, at the last
 * accepted count and the first refused one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/launch_check_set.hpp"

namespace tarnell::core {
namespace {

// 64 lower-case hex digits, the accepted digest form; the refusals below change its case or its
// length.
const std::string kDigest(64, 'a');
constexpr std::string_view kZepError = "Для передачи проверки ZEP нужны хеши загрузчиков и точные пути файлов";

// Gives n distinct valid paths, "Data/File0.DAT" onwards, so only their number can cause a
// refusal.
std::vector<std::string> paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("Data/File" + std::to_string(i) + ".DAT");
  return out;
}

TEST(LaunchCheckSet, LowersPathsInPlace) {
  core::LaunchVerification v;
  v.deferredAssetRoots = {"Textures/Ä"};
  v.requiredPaths = {"System/L2.EXE", "x"};
  v.zepIntegrity = {{kDigest}, {"System/Zep.DLL"}};
  ASSERT_TRUE(check_launch_check_set(v));
  EXPECT_EQ(v.deferredAssetRoots, std::vector<std::string>{"textures/Ä"});  // ASCII letters only
  EXPECT_EQ(v.requiredPaths, (std::vector<std::string>{"system/l2.exe", "x"}));
  EXPECT_EQ(v.zepIntegrity.files, std::vector<std::string>{"system/zep.dll"});
  EXPECT_EQ(v.zepIntegrity.bootstraps, std::vector<std::string>{kDigest});
  // Both ZEP lists empty is accepted; only one of them filled is refused below.
  core::LaunchVerification empty;
  EXPECT_TRUE(check_launch_check_set(empty));
}

TEST(LaunchCheckSet, Refusals) {
  // Takes its argument by value because the check lowers paths in place; v keeps what the test put
  // in it.
  auto error_of = [](core::LaunchVerification v) {
    auto st = check_launch_check_set(v);
    return st ? std::string("ok") : st.error().message;
  };
  const std::string too_many = "Слишком много путей проверки запуска";
  core::LaunchVerification v;
  v.requiredPaths = paths(256);
  EXPECT_EQ(error_of(v), "ok");
  v.requiredPaths = paths(257);
  EXPECT_EQ(error_of(v), too_many);
  v = {};
  v.deferredAssetRoots = paths(257);
  EXPECT_EQ(error_of(v), too_many);
  v = {};
  v.zepIntegrity.files = paths(257);
  // A valid digest satisfies the pairing rule, leaving the 257 files as the only reason to refuse.
  v.zepIntegrity.bootstraps = {kDigest};
  EXPECT_EQ(error_of(v), too_many);

  // Paths must be valid relative paths; the path check's own error passes.
  for (std::string bad : {"a\\b", "/abs", "../up", ""}) {
    v = {};
    v.requiredPaths = {bad};
    auto st = check_launch_check_set(v);
    EXPECT_FALSE(st) << bad;
    if (!st) {
      EXPECT_NE(st.error().message, too_many);
    }
  }

  v = {};
  v.zepIntegrity.bootstraps = {kDigest};
  EXPECT_EQ(error_of(v), kZepError);  // digests without files
  v = {};
  // This file entry stays in v for the digest cases below, so each of their refusals comes from
  // the digests.
  v.zepIntegrity.files = {"a"};
  EXPECT_EQ(error_of(v), kZepError);  // files without digests
  v.zepIntegrity.bootstraps = {std::string(64, 'A')};
  EXPECT_EQ(error_of(v), kZepError);  // capital hex is refused, not lowered
  v.zepIntegrity.bootstraps = {std::string(63, 'a')};
  EXPECT_EQ(error_of(v), kZepError);
  // The same digest 64 times passes, so repeats are allowed and 64 is the largest count.
  v.zepIntegrity.bootstraps = std::vector<std::string>(64, kDigest);
  EXPECT_EQ(error_of(v), "ok");
  v.zepIntegrity.bootstraps = std::vector<std::string>(65, kDigest);
  EXPECT_EQ(error_of(v), kZepError);
}

}  // namespace
}  // namespace tarnell::core
