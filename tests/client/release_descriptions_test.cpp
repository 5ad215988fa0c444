/*
 * Drives load_release_descriptions against a local release server and checks what reaches the
 * inspection once the release check has ended. The fixture builds requests around temporary
 * folders, and its load() passes an inspection that captures its input instead of looking at a
 * client. A test first sets what the server answers; where it needs an already accepted release,
 * it records one through the same channel the later loads use. The outcome is then read from the
 * captured input, the error or the inspection counter.
 */
#include "client/release_descriptions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "release/release_server_helpers.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Publication;
using test::ReleaseServer;
using test::Response;

// What the tests' own inspection saw: the request it was given, and where it ran.
struct Seen {
  InspectionRequest input;
  // Taken inside the inspection call, so it describes the thread that ran the inspection and not
  // the test's own thread.
  bool on_blocking_pool = false;
};

class ReleaseDescriptions : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so a test that runs has a usable
  // client in api_.
  void SetUp() override {
    test::TestCa::trust();
    auto api = core::build_http_client();
    ASSERT_TRUE(api);
    api_ = *api;
  }

  // A writing or read-only variant, a game start or an offline start is made by changing a copy of
  // this request. The client folder and the two data folders lie in separate branches of the
  // temporary folder, so the overlap check has nothing to refuse by default.
  ReleaseLoadRequest request(std::vector<std::string> sources) const {
    ReleaseLoadRequest r;
    r.client_folder = dir_.path() / "Games" / "Client";
    r.channel.fetch = api_;
    r.channel.sources = std::move(sources);
    r.channel.release_key = test::release_public_key();
    r.channel.state_folder = dir_.path() / "data" / "client-release-trust";
    r.channel.manifest_cache_folder = dir_.path() / "data" / "manifest-cache";
    r.channel.request_options.time_limit = 10s;
    r.language = "ru";
    // The token's copy shares its state with the fixture's member: the cancellation test cancels
    // cancel_ after the request has been built.
    r.cancel = cancel_;
    return r;
  }
  // A request counts as a game start because its launch field is set.
  static LaunchCheck launch() { return {"system/L2.exe", core::LaunchVerification{}}; }

  // Loads with an inspection that records its request; the result is what it saw.
  Result<Seen> load(ReleaseLoadRequest r) {
    // Stays empty when the load fails before the inspection. The error return below therefore has
    // to come before the dereference at the end.
    std::optional<Seen> seen;
    ClientInspection inspect = [this, &seen](InspectionRequest input) -> Result<UpdatePlan> {
      ++inspections_;
      seen = Seen{std::move(input), rt_.blocking_executor().running_in_this_thread()};
      return UpdatePlan{};
    };
    // Blocks until the task has ended, so the inspection's reference to the local `seen` cannot
    // outlive it.
    auto plan = rt_.block_on(load_release_descriptions(std::move(r), inspect));
    if (!plan) return std::unexpected(std::move(plan).error());
    return std::move(*seen);
  }

  // Declared first and so destroyed last: the HTTP client's timers live on this runtime's loop,
  // and api_ has to go before it.
  Runtime rt_{4};
  test::TempDir dir_;
  ReleaseServer server_;
  core::ApiClient api_;
  CancellationToken cancel_;
  // Atomic because the inspection runs on a pool thread while the test thread reads the count. It
  // adds up over all loads of one test.
  std::atomic<int> inspections_ = 0;
};

TEST_F(ReleaseDescriptions, TheInspectionGetsTheVerifiedReleaseAndTheRequestOnTheBlockingPool) {
  const auto p = test::make_publication(2);
  server_.publish(p);
  auto r = request({server_.source()});
  r.launcher_folder = dir_.path() / "Launcher";
  r.full_verification = true;
  r.mode = InspectionMode::read_only;
  int reports = 0;
  // The sink refers to the local counter, and a copy of it comes back in the captured input. The
  // count of 1 after one direct call below also shows that loading the release reported nothing by
  // itself.
  r.progress = [&reports](const TransferProgress&) { ++reports; };
  auto plan = load(r);
  ASSERT_TRUE(plan) << plan.error().full_text();
  const auto& in = plan->input;
  EXPECT_EQ(in.client_folder, r.client_folder);
  EXPECT_EQ(in.release.pointer, p.pointer);
  EXPECT_EQ(in.release.manifest, p.manifest);
  EXPECT_EQ(in.release.source, server_.source());
  EXPECT_FALSE(in.release.stale);
  EXPECT_EQ(in.launcher_folder, r.launcher_folder);
  EXPECT_FALSE(in.launch);
  EXPECT_EQ(in.language, "ru");
  EXPECT_FALSE(in.offline_release);
  EXPECT_TRUE(in.full_verification);
  EXPECT_EQ(in.mode, InspectionMode::read_only);
  ASSERT_TRUE(in.progress);
  in.progress(TransferProgress{});
  EXPECT_EQ(reports, 1) << "the caller's progress sink";
  EXPECT_TRUE(plan->on_blocking_pool);

  // An inspection that ends abnormally is an error, not the end of the program.
  ClientInspection broken = [](InspectionRequest) -> Result<UpdatePlan> { throw std::runtime_error("boom"); };
  // The exception leaves the inspection on another thread and comes back as an ordinary error: a
  // fixed message, with the exception's text added after a colon in full_text() only.
  auto crashed = rt_.block_on(load_release_descriptions(r, broken));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message, "Проверка клиента прервалась сбоем");
  EXPECT_EQ(crashed.error().full_text(), "Проверка клиента прервалась сбоем: boom");
}

// The published release is valid, so a refusal can only come from the folders. The request count
// is read after both loads and covers them together.
TEST_F(ReleaseDescriptions, TheFoldersAreCheckedBeforeAnyRequest) {
  server_.publish(test::make_publication(2));
  auto relative = request({server_.source()});
  relative.client_folder = "Games/Client";
  auto r = load(relative);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Нужна абсолютная папка без переходов к родителю");

  auto overlapping = request({server_.source()});
  // The launcher folder is placed inside the client folder's own metadata folder; both paths are
  // absolute, so the first check passes and the overlap check decides.
  overlapping.launcher_folder = overlapping.client_folder / ".tarnell" / "launcher";
  r = load(overlapping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Метаданные игры пересекаются с лаунчером");
  EXPECT_EQ(server_.http().request_count(), 0u);
  EXPECT_EQ(inspections_, 0);
}

// An expired pointer equal to the accepted one is taken for a game start and for mode 2 only.
TEST_F(ReleaseDescriptions, AStaleReleaseServesAGameStartAndModeTwo) {
  auto p = test::make_publication(4);
  p.pointer.created = test::time_from_now(-40 * 86'400);
  p.pointer.expires = test::time_from_now(-60);
  // The signature covers the pointer's times, so the pointer is sealed again after they change. It
  // was created 40 days ago and expired 60 seconds ago.
  test::seal_pointer(p);
  server_.publish(p);
  const auto base = request({server_.source()});
  // Makes this publication the accepted one in the state folder. The copies of `base` below name
  // the same folder and so meet the same accepted pointer.
  ASSERT_TRUE(test::accept_publication(base.channel, p));

  for (auto mode : {InspectionMode::writing, InspectionMode::read_only}) {
    auto r = base;
    r.mode = mode;
    auto refused = load(r);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(release::is_publication_expired(refused.error()));
  }
  // Differs from the refused requests in its mode alone; the game start further down keeps the
  // default mode and differs in its launch field alone.
  auto mode_two = base;
  mode_two.mode = InspectionMode::writing_stale;
  auto stale = load(mode_two);
  ASSERT_TRUE(stale) << stale.error().full_text();
  EXPECT_TRUE(stale->input.release.stale);

  auto start = base;
  start.launch = launch();
  auto started = load(start);
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_TRUE(started->input.release.stale);
  // Stale and offline are separate: here the server did answer, only with an expired pointer.
  EXPECT_FALSE(started->input.offline_release);
  ASSERT_TRUE(started->input.launch);
  EXPECT_EQ(started->input.launch->loader_path, "system/L2.exe");
}

// A game start with offline start allowed falls back to the last verified release when no
// source answers; any answer that is not transient, or another kind of operation, does not.
TEST_F(ReleaseDescriptions, AnOfflineStartReloadsTheLastVerifiedReleaseOnlyAfterTransientFailures) {
  const auto p = test::make_publication(6);
  // The answer's head is held back for 60 seconds, far beyond the 1 second limit set below, so
  // this source ends by timeout.
  Response silent = Response::json(200, p.pointer_text);
  silent.head_delay = 60s;
  server_.serve_pointer(silent);
  std::string unreachable;
  {
    // The server is destroyed at the end of this block, which leaves an address where nobody
    // answers. Together with the silent source this gives two different transient failures.
    ReleaseServer gone;
    unreachable = gone.source();
  }
  auto start = request({server_.source(), unreachable});
  start.channel.request_options.time_limit = 1s;  // the silent first source ends by it
  start.launch = launch();
  start.offline_start_allowed = true;
  // Gives the fallback something to reload: the trust state and the cached manifest of release 6.
  ASSERT_TRUE(test::accept_publication(start.channel, p));

  auto offline = load(start);
  ASSERT_TRUE(offline) << offline.error().full_text();
  EXPECT_TRUE(offline->input.offline_release);
  EXPECT_FALSE(offline->input.release.stale);
  EXPECT_EQ(offline->input.release.pointer, p.pointer);
  // The reloaded release names the first source, although that source gave no answer in this load.
  EXPECT_EQ(offline->input.release.source, server_.source());

  // Without each condition, the check's own error.
  auto not_allowed = start;
  not_allowed.offline_start_allowed = false;
  auto no_launch = start;
  no_launch.launch.reset();
  for (const auto* r : {&not_allowed, &no_launch}) {
    auto failed = load(*r);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(release::is_retryable_error(failed.error())) << failed.error().full_text();
  }

  // The fallback is entered here but finds no cache folder, so the error is the cache's and not
  // the network failure.
  auto no_cache = start;
  no_cache.channel.manifest_cache_folder.reset();
  auto uncached = load(no_cache);
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().message, "Нет кэша выпуска");

  // A signature failure is an answer: no fallback.
  auto foreign = test::make_publication(7);
  // Signed with a key other than the request's release key. The request still allows an offline
  // start, so only the kind of failure keeps the fallback out.
  test::seal_pointer(foreign, test::other_release_keys().private_pem);
  server_.publish(foreign);
  auto refused = load(start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Подпись выпуска не прошла проверку");

  // A failing reload ends with the reload's error.
  server_.serve_pointer(silent);
  // The temporary stream closes at the end of the statement, so the changed manifest is on disk
  // before the load reads it.
  std::ofstream(*start.channel.manifest_cache_folder / "current.manifest", std::ios::binary) << "other";
  auto stale_cache = load(start);
  ASSERT_FALSE(stale_cache);
  EXPECT_EQ(stale_cache.error().message, "Кэш не соответствует последнему проверенному выпуску");
  // Of the six loads above only the first reached the inspection; the other five ended in an error
  // before it.
  EXPECT_EQ(inspections_, 1);
}

// Without an inspection of its own, the loaded release goes to the client inspection: a client
// folder without files is to get every file of the release, and an offline start refuses it.
TEST_F(ReleaseDescriptions, TheClientInspectionGetsTheRelease) {
  const auto p = test::make_publication(3);
  server_.publish(p);
  auto r = request({server_.source()});
  std::vector<std::string> checked;
  // Dereferencing the file name relies on every record of this inspection naming a file. The equal
  // sizes below then mean one record for each file to fetch.
  r.progress = [&checked](const TransferProgress& progress) { checked.push_back(*progress.file); };
  auto plan = rt_.block_on(load_release_descriptions(r));
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(plan->release.pointer, p.pointer);
  EXPECT_EQ(plan->client_folder, r.client_folder);
  EXPECT_FALSE(plan->files_to_fetch.empty());
  EXPECT_EQ(plan->files_to_fetch.size(), checked.size());
  // files_to_fetch holds indexes into the manifest's file list, not paths.
  EXPECT_EQ(plan->release.manifest.files[plan->files_to_fetch[0]].path, checked[0]);

  Response silent = Response::json(200, p.pointer_text);
  silent.head_delay = 60s;
  server_.serve_pointer(silent);
  r.channel.request_options.time_limit = 1s;
  r.launch = launch();
  r.offline_start_allowed = true;
  ASSERT_TRUE(test::accept_publication(r.channel, p));
  auto offline = rt_.block_on(load_release_descriptions(r));
  // The reload itself succeeds; the refusal comes from the client inspection, because the client
  // folder still has no files.
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "Клиент требует обновления; дождитесь доступности сервиса обновлений");
}

TEST_F(ReleaseDescriptions, ACancelledStartDoesNotFallBack) {
  const auto p = test::make_publication(6);
  Response silent = Response::json(200, p.pointer_text);
  silent.head_delay = 60s;
  server_.serve_pointer(silent);
  auto start = request({server_.source()});
  start.launch = launch();
  start.offline_start_allowed = true;
  // As long as the server's delay, so that the cancellation ends the request and not the time
  // limit.
  start.channel.request_options.time_limit = 60s;
  ASSERT_TRUE(test::accept_publication(start.channel, p));
  std::thread canceller([this] {
    // Cancels only after the request has reached the server, so the token is hit in the middle of
    // the release check and not before it.
    server_.http().wait_for_requests(1);
    cancel_.cancel();
  });
  auto r = load(start);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Операция отменена");
  EXPECT_EQ(inspections_, 0);
}

}  // namespace
}  // namespace tarnell::client
