// The replacement transaction against crashes: a runner process swaps a staged release into a
// client folder and is killed with SIGKILL just before each of its changes to the disk in turn,
// and at random times; a fresh process then recovers, and the folder must hold exactly the old
// or the new release with a matching index and nothing left over. The same again on a file
// system that loses, at the kill, everything that was not flushed (a power cut).
//
// TARNELL_CRASH_RUNS sets the number of runs of the first test for each swap (by default 400 for
// the update and 100 for the first install; never fewer than one per change), and
// TARNELL_POWER_CUT_RANDOM_RUNS the random-time runs of the second (default 40). A long soak:
//   TARNELL_CRASH_RUNS=20000 TARNELL_POWER_CUT_RANDOM_RUNS=2000 build/release/tests/test_client
//     --gtest_filter='Swaps/*'

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "platform/process.hpp"
#include "common/flush_only_fs.hpp"
#include "updater_transaction_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

long setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

// The two swaps the crash tests run: an update of an installed release, and a first install.
struct Scenario {
  const char* name;
  SwapFixture (*make)(std::size_t block);
  long crash_runs;  // runs of the first test, 500 in all
};
const Scenario kScenarios[] = {{"Update", make_swap_fixture, 400}, {"FreshInstall", make_fresh_install_fixture, 100}};
std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

struct Tally {
  int runs = 0, old_release = 0, new_release = 0;
  void count(const std::string& which) {
    ++runs;
    (which == "old" ? old_release : new_release) += 1;
  }
};

class TransactionCrash : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    plan_ = ram_.path() / "plan";
    root_ = ram_.path() / "client";
    write_plan(plan_, fixture_);
  }

  // One run: a fresh old release with the new one staged, the swap (stopped or killed as asked),
  // an optional interrupted recovery, then a recovery in a fresh process and the check.
  void run(std::optional<long> stop, std::optional<long> kill_us, std::optional<long> recovery_stop,
           const std::string& label) {
    fs::remove_all(root_);
    const auto old_index = install_fixture(root_, fixture_);
    auto swap = run_runner({"apply", root_.string(), plan_.string()}, stop, kill_us);
    ASSERT_TRUE(swap.signal == SIGKILL || swap.exit_code == 0) << label << ": " << swap.errors;
    if (recovery_stop) {
      auto interrupted = run_runner({"recover", root_.string()}, recovery_stop);
      ASSERT_TRUE(interrupted.signal == SIGKILL || interrupted.exit_code == 0) << label << ": " << interrupted.errors;
    }
    auto recovery = run_runner({"recover", root_.string()});
    ASSERT_EQ(recovery.exit_code, 0) << label << ": " << recovery.errors;
    std::string which;
    const std::string problems = check_outcome(root_, fixture_, old_index, &which);
    ASSERT_EQ(problems, "") << label;
    tally_.count(which);
  }

  RamFolder ram_;
  SwapFixture fixture_ = GetParam().make(1 << 20);
  fs::path plan_, root_;
  Tally tally_;
};

TEST_P(TransactionCrash, KilledBeforeEveryChangeAndAtRandomTimesLeavesOneRelease) {
  // A whole swap: how many changes it makes and how long it takes.
  const auto old_index = install_fixture(root_, fixture_);
  const auto started = std::chrono::steady_clock::now();
  auto whole = run_runner({"apply", root_.string(), plan_.string()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.exit_code, 0) << whole.errors;
  ASSERT_GT(whole.steps, 20);
  std::string which;
  ASSERT_EQ(check_outcome(root_, fixture_, old_index, &which), "");
  ASSERT_EQ(which, "new");

  std::mt19937 random(18);
  const long steps = whole.steps;
  for (long n = 1; n <= steps + 1 && !HasFatalFailure(); ++n) {
    // Every third run also kills the recovery at one of its first changes.
    std::optional<long> recovery_stop;
    if (n % 3 == 0) recovery_stop = std::uniform_int_distribution<long>(1, 40)(random);
    run(n, std::nullopt, recovery_stop, "killed before change " + std::to_string(n));
  }
  const long total = std::max(setting("TARNELL_CRASH_RUNS", GetParam().crash_runs), steps + 1);
  const long span_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  for (long i = steps + 1; i < total && !HasFatalFailure(); ++i) {
    const long at = std::uniform_int_distribution<long>(0, span_us)(random);
    run(std::nullopt, at, std::nullopt, "killed after " + std::to_string(at) + " us");
  }
  EXPECT_EQ(tally_.runs, total);
  // Kills before the journal is committed roll back, later ones complete.
  EXPECT_GT(tally_.old_release, 0);
  EXPECT_GT(tally_.new_release, 0);
  std::printf("[ crash    ] %s: %d runs over %ld changes: %d old, %d new\n", GetParam().name, tally_.runs, steps,
              tally_.old_release, tally_.new_release);
}

INSTANTIATE_TEST_SUITE_P(Swaps, TransactionCrash, ::testing::ValuesIn(kScenarios), scenario_name);

class TransactionPowerCut : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (!FlushOnlyFs::available(TARNELL_FLUSH_ONLY_FS)) GTEST_SKIP() << "no FUSE here (or built without libfuse3)";
    plan_ = ram_.path() / "plan";
    write_plan(plan_, fixture_);
  }

  // Runs the runner with `arguments` (the client folder last but one is replaced) on a
  // power-cut copy of `image`; what survived lands in `out`.
  RunnerOutcome on_power_cut_copy(const fs::path& image, const fs::path& out, std::vector<std::string> arguments,
                                  std::optional<long> stop, std::optional<long> kill_us = std::nullopt) {
    const fs::path mount = ram_.path() / "mount";
    FlushOnlyFs file_system(TARNELL_FLUSH_ONLY_FS);
    fs::remove_all(out);
    if (!file_system.start(image, mount, out)) {
      ADD_FAILURE() << "the file system did not start";
      return {};
    }
    arguments[1] = (mount / "client").string();
    auto outcome = run_runner(arguments, stop, kill_us);
    EXPECT_TRUE(file_system.stop()) << "the file system did not write out its state";
    return outcome;
  }

  void run(std::optional<long> stop, std::optional<long> kill_us, std::optional<long> recovery_stop,
           const std::string& label) {
    const fs::path image = ram_.path() / "image", cut = ram_.path() / "cut", cut_again = ram_.path() / "cut-again";
    fs::remove_all(image);
    const auto old_index = install_fixture(image / "client", fixture_);
    auto swap = on_power_cut_copy(image, cut, {"apply", "", plan_.string()}, stop, kill_us);
    ASSERT_TRUE(swap.signal == SIGKILL || swap.exit_code == 0) << label << ": " << swap.errors;
    fs::path survived = cut;
    if (recovery_stop) {
      // The power fails again during the recovery.
      auto interrupted = on_power_cut_copy(cut, cut_again, {"recover", ""}, recovery_stop);
      ASSERT_TRUE(interrupted.signal == SIGKILL || interrupted.exit_code == 0) << label << ": " << interrupted.errors;
      survived = cut_again;
    }
    const fs::path root = survived / "client";
    auto recovery = run_runner({"recover", root.string()});
    ASSERT_EQ(recovery.exit_code, 0) << label << ": " << recovery.errors;
    std::string which;
    ASSERT_EQ(check_outcome(root, fixture_, old_index, &which), "") << label;
    tally_.count(which);
  }

  RamFolder ram_;
  SwapFixture fixture_ = GetParam().make(64 << 10);
  fs::path plan_;
  Tally tally_;
};

TEST_P(TransactionPowerCut, PowerLostBeforeEveryChangeLeavesOneRelease) {
  const fs::path image = ram_.path() / "image", cut = ram_.path() / "cut";
  const auto old_index = install_fixture(image / "client", fixture_);
  const auto started = std::chrono::steady_clock::now();
  // The whole swap, then a power cut: all of it must be on the disk.
  auto whole = on_power_cut_copy(image, cut, {"apply", "", plan_.string()}, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.exit_code, 0) << whole.errors;
  std::string which;
  ASSERT_EQ(check_outcome(cut / "client", fixture_, old_index, &which), "");
  ASSERT_EQ(which, "new");

  std::mt19937 random(103);
  for (long n = 1; n <= whole.steps && !HasFatalFailure(); ++n) {
    std::optional<long> recovery_stop;
    if (n % 4 == 0) recovery_stop = std::uniform_int_distribution<long>(1, 40)(random);
    run(n, std::nullopt, recovery_stop, "power lost before change " + std::to_string(n));
  }
  const long span_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const long randoms = setting("TARNELL_POWER_CUT_RANDOM_RUNS", 40);
  for (long i = 0; i < randoms && !HasFatalFailure(); ++i) {
    const long at = std::uniform_int_distribution<long>(0, span_us)(random);
    run(std::nullopt, at, std::nullopt, "power lost after " + std::to_string(at) + " us");
  }
  EXPECT_GT(tally_.old_release, 0);
  EXPECT_GT(tally_.new_release, 0);
  std::printf("[ power cut] %s: %d runs over %ld changes: %d old, %d new\n", GetParam().name, tally_.runs, whole.steps,
              tally_.old_release, tally_.new_release);
}

INSTANTIATE_TEST_SUITE_P(Swaps, TransactionPowerCut, ::testing::ValuesIn(kScenarios), scenario_name);

}  // namespace
}  // namespace tarnell::test
