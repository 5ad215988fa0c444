// The launcher update step against a channel server double (TLS with the test CA): packages
// fetched for installed copies only, the pending record and the end rule of optional updates,
// refresh failures with and without the offline fall-back, the interface zip and the idle probe,
// and the page commands that act on the step's results.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "doubles/http_double.hpp"
#include "release/interface_package.hpp"
#include "release/interface_zips.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_update_channel.hpp"
#include "context/launcher_state.hpp"
#include "support/sha256.hpp"
#include "webhost/interface_host_helpers.hpp"
#include "webhost/interface_trial.hpp"
#include "session/launcher_update_command.hpp"
#include "webhost/launcher_update_status.hpp"
#include "webhost/launcher_update_step.hpp"

namespace tarnell::webhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Response;

constexpr const char* kChannelRoute = "/updates/channel.json";
constexpr const char* kPackageRoute = "/updates/2.1.22/Tarnell-Launcher-2.1.22.tar.gz";
const std::string kPackage = "a launcher archive standing in for the real one";

std::string message_of(const Status& s) { return s ? std::string("<ok>") : s.error().message; }

class UpdateStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    host_ = test::interface_host(dir_->path());
    host_.config.launcherUpdatesUrl = server_.url(kChannelRoute);
    host_.services->launcher_update_channel_slot.set(
        test::channel_handle(test::updates_folder(host_), server_.url(kChannelRoute), test::trusted_http_client()));
    page_ = std::make_shared<test::RecordingPage>();
  }
  std::shared_ptr<release::LauncherUpdateChannel> handle() {
    return host_.services->launcher_update_channel_slot.get();
  }
  // Serves a channel of `applications` (and `ui` when given) and the package.
  json serve(json applications, std::optional<json> ui = std::nullopt, std::uint64_t sequence = 1) {
    json doc = test::channel_document(sequence);
    doc["applications"] = std::move(applications);
    if (ui) doc["interface"] = *ui;
    server_.route("GET", kChannelRoute, Response::text(200, test::sealed_channel(doc), "application/json"));
    server_.route("GET", kPackageRoute, Response::text(200, kPackage, "application/octet-stream"));
    return doc;
  }
  json entry(std::string sha256 = sha256_hex(kPackage)) {
    return test::channel_application("linux-x64", "2.1.22", kPackage.size(), std::move(sha256));
  }
  void install() { std::ofstream(host_.launcher_folder / "uninstall.list") << "x"; }
  Status step() {
    UpdateStepPage page{page_, [this](std::string_view script) -> Status {
                          scripts_.emplace_back(script);
                          return {};
                        }};
    return rt_.block_on(run_launcher_update_step(std::move(page), host_));
  }
  std::size_t requests_of(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }
  std::vector<json> statuses() const { return page_->of_type("launcherUpdate"); }
  json last_status() const { return statuses().empty() ? json() : statuses().back(); }

  Runtime rt_{2};
  std::unique_ptr<test::TempDir> dir_;
  test::HttpDouble server_{{.tls = true}};
  context::Host host_;
  std::shared_ptr<test::RecordingPage> page_;
  std::vector<std::string> scripts_;
};

TEST_F(UpdateStep, WithoutAChannelAddressNothingIsSent) {
  test::TempDir dir;
  auto host = test::interface_host(dir.path(), false);
  auto page = std::make_shared<test::RecordingPage>();
  ASSERT_EQ(message_of(rt_.block_on(run_launcher_update_step(UpdateStepPage{page, {}}, host))), "<ok>");
  EXPECT_TRUE(page->of_type("launcherUpdate").empty());
}

TEST_F(UpdateStep, InstalledCopyDownloadsOnceAndIsReady) {
  serve(json::array({entry()}));
  install();
  ASSERT_EQ(message_of(step()), "<ok>");
  auto all = statuses();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), (json{{"checking", true}}));
  // The status before the download shows it running, with the entry's size.
  EXPECT_TRUE(all[1]["downloading"].get<bool>());
  EXPECT_EQ(all[1]["total"], kPackage.size());
  EXPECT_TRUE(last_status()["ready"].get<bool>());
  EXPECT_FALSE(last_status()["downloading"].get<bool>());
  EXPECT_EQ(requests_of(kPackageRoute), 1u);
  auto path = release::launcher_package_path(handle()->folder, *release::available_launcher_update(*handle()));
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::is_regular_file(*path));
  EXPECT_EQ(release::pending_update_state_for(*handle(), *release::available_launcher_update(*handle())),
            std::optional<bool>(true));
  EXPECT_TRUE(scripts_.empty());  // an offered launcher entry: no idle probe
  EXPECT_FALSE(read_launcher_download_progress(host_).version);

  // The next step finds the package ready and fetches nothing.
  ASSERT_EQ(message_of(step()), "<ok>");
  EXPECT_EQ(requests_of(kPackageRoute), 1u);
  EXPECT_TRUE(scripts_.empty());
}

TEST_F(UpdateStep, PortableCopyIsOnlyToldAndFetchesNothing) {
  test::TempDir zips;
  std::string zip = test::make_zip({{"index.html", "<p>new</p>"}, {"launcher.js", "1"}});
  json ui = test::channel_interface(zip.size(), sha256_hex(zip));
  serve(json::array({entry()}), ui);
  ASSERT_EQ(message_of(step()), "<ok>");
  EXPECT_TRUE(last_status()["manual"].get<bool>());
  EXPECT_EQ(requests_of(kPackageRoute), 0u);
  EXPECT_EQ(server_.requests().size(), 1u);  // the channel only: no interface zip either
  EXPECT_TRUE(scripts_.empty());
}

TEST_F(UpdateStep, AShownDownloadSuppressesTheCheckingMessage) {
  serve(json::array({test::channel_application("win-x86", "2.1.22")}));
  store_launcher_download_progress(host_, {10, "2.1.22", 100});
  ASSERT_EQ(message_of(step()), "<ok>");
  for (const auto& s : statuses()) EXPECT_FALSE(s.value("checking", false)) << s.dump();
  EXPECT_FALSE(read_launcher_download_progress(host_).version);
}

TEST_F(UpdateStep, RefreshFailuresAndTheOfflineFallBack) {
  struct Case {
    const char* what;
    int status;
    bool offline;
    const char* result;  // "<ok>" or the start of the error text
    bool failed_shown;
  };
  const std::vector<Case> cases = {
      {"server error, offline launch, stored channel", 503, true, "<ok>", false},
      {"server error, no offline launch", 503, false, "", true},
      {"not found, offline launch", 404, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // An earlier refresh stored a channel.
    serve(json::array({entry()}));
    ASSERT_EQ(message_of(step()), "<ok>");
    server_.route("GET", kChannelRoute, Response::text(c.status, "no"));
    host_.config.offlineLaunchEnabled = c.offline;
    install();
    page_ = std::make_shared<test::RecordingPage>();
    server_.clear_requests();
    const std::string got = message_of(step());
    if (std::string(c.result) == "<ok>")
      EXPECT_EQ(got, "<ok>");
    else
      EXPECT_NE(got, "<ok>");
    EXPECT_EQ(last_status()["failed"].get<bool>(), c.failed_shown);
    EXPECT_EQ(requests_of(kPackageRoute), 0u);  // nothing downloaded after a failed refresh
  }
}

TEST_F(UpdateStep, InterfacePackageIsFetchedUnderItsDigestAndTheProbeRuns) {
  std::string zip = test::make_zip({{"index.html", "<p>new</p>"}, {"launcher.js", "1"}});
  const std::string digest = sha256_hex(zip);
  serve(json::array({test::channel_application("win-x86", "2.1.22")}), test::channel_interface(zip.size(), digest));
  server_.route("GET", "/updates/1.0.1/Tarnell-Launcher-ui.zip", Response::text(200, zip, "application/zip"));
  install();
  ASSERT_EQ(message_of(step()), "<ok>");
  EXPECT_TRUE(fs::is_regular_file(test::updates_folder(host_) / (digest + ".zip")));
  ASSERT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(scripts_[0], kIdleProbeScript);

  // A rejected interface is not fetched again.
  fs::remove(test::updates_folder(host_) / (digest + ".zip"));
  std::ofstream(test::updates_folder(host_) / "ui-rejected") << digest;
  server_.clear_requests();
  ASSERT_EQ(message_of(step()), "<ok>");
  EXPECT_FALSE(fs::exists(test::updates_folder(host_) / (digest + ".zip")));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpdateStep, ABadPackageEndsOnlyARequiredUpdateWithAnError) {
  for (bool optional : {true, false}) {
    SCOPED_TRACE(optional ? "optional" : "required");
    SetUp();
    json application = entry(std::string(64, 'b'));  // the served bytes have another digest
    if (optional) application["minimumVersion"] = "2.1.21";
    serve(json::array({application}));
    install();
    const std::string got = message_of(step());
    if (optional)
      EXPECT_EQ(got, "<ok>");
    else
      EXPECT_EQ(got, "Хеш пакета не совпадает");
    auto offered = release::available_launcher_update(*handle());
    ASSERT_TRUE(offered);
    EXPECT_EQ(release::pending_update_state_for(*handle(), *offered), std::optional<bool>(false));
    EXPECT_TRUE(last_status()["failed"].get<bool>());
  }
}

TEST_F(UpdateStep, StepsNeverOverlap) {
  // A context without a channel: the step ends right after taking the lock, and nothing of the
  // second runtime outlives it.
  test::TempDir dir;
  auto host = test::interface_host(dir.path(), false);
  auto held = rt_.block_on(host.services->maintenance_lock.lock());
  std::atomic<bool> finished{false};
  std::thread t([&] {
    Runtime other{1};
    (void)other.block_on(run_launcher_update_step(UpdateStepPage{page_, {}}, host));
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished.load());
  held.unlock();
  t.join();
  EXPECT_TRUE(finished.load());
}

// A desk that records the links it opens.
struct LinkRecorder final : context::DeskParts {
  explicit LinkRecorder(std::vector<std::string>& links) : links(links) {}
  Status open_link(std::string_view address) const override {
    links.emplace_back(address);
    return {};
  }
  std::vector<std::string>& links;
};

class UpdateCommand : public UpdateStep {
 protected:
  Status command(std::string name) {
    session::UpdateCommandDesk desk;
    desk.page = UpdateStepPage{page_, [this](std::string_view script) -> Status {
                                 scripts_.emplace_back(script);
                                 return {};
                               }};
    desk.desk = context::PageDesk(std::make_shared<LinkRecorder>(links_));
    desk.start_interface_trial = [this] { ++trials_; };
    return rt_.block_on(session::run_launcher_update_command(std::move(desk), host_, json{{"command", name}}));
  }
  std::vector<std::string> links_;
  int trials_ = 0;
};

TEST_F(UpdateCommand, PortableCopyIsSentToTheSite) {
  serve(json::array({entry()}));
  ASSERT_EQ(message_of(step()), "<ok>");
  ASSERT_EQ(message_of(command("launcherUpdate")), "<ok>");
  ASSERT_EQ(links_.size(), 1u);
  EXPECT_EQ(links_[0], host_.config.siteUrl + "#start");

  // The site address is checked like every other link the page opens.
  for (const char* site : {"http://example.test/", "javascript:alert(1)//", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(site);
    host_.config.siteUrl = site;
    links_.clear();
    EXPECT_EQ(message_of(command("launcherUpdate")), "Недопустимая ссылка");
    EXPECT_TRUE(links_.empty());
  }
}

TEST_F(UpdateCommand, InstalledCopyWithoutAPackageRunsAStep) {
  serve(json::array({entry()}));
  install();
  ASSERT_EQ(message_of(command("launcherUpdate")), "<ok>");
  EXPECT_EQ(requests_of(kPackageRoute), 1u);
  EXPECT_TRUE(last_status()["ready"].get<bool>());
  // With the package pending the command hands over to it: this one is no launcher archive, so
  // the hand-over fails, the entry is marked failed and the launcher is no longer busy.
  EXPECT_EQ(message_of(command("launcherUpdate")), "Некорректный архив лаунчера");
  auto applying = statuses();
  EXPECT_TRUE(std::any_of(applying.begin(), applying.end(), [](const json& s) { return s.value("applying", false); }));
  EXPECT_TRUE(last_status()["failed"].get<bool>());
  EXPECT_FALSE(host_.state->with([](context::LauncherState& s) { return s.busy; }));
  EXPECT_TRUE(links_.empty());
}

// After a swap-back the restored launcher finds the failed version still offered and its package
// still downloaded: the strip shows the failure (not a fresh "Restart" into the same version), also
// after later steps, until the player's "Try again" offers it once more.
TEST_F(UpdateCommand, AVersionThatWasSwappedBackIsOfferedAgainOnlyOnTryAgain) {
  serve(json::array({entry()}));
  install();
  ASSERT_EQ(message_of(step()), "<ok>");
  ASSERT_TRUE(last_status()["ready"].get<bool>());
  // The restarted launcher: a handle of its own, and the failure noted when its page came up.
  host_.services->launcher_update_channel_slot.set(
      test::channel_handle(test::updates_folder(host_), server_.url(kChannelRoute), test::trusted_http_client()));
  ASSERT_TRUE(release::note_failed_launcher_update(*handle(), "2.1.22"));
  auto before = launcher_update_status(host_, false);
  ASSERT_TRUE(before && *before);
  EXPECT_TRUE((**before)["failed"].get<bool>());
  EXPECT_FALSE((**before)["downloading"].get<bool>());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(message_of(step()), "<ok>");
    EXPECT_TRUE(last_status()["failed"].get<bool>());
    EXPECT_FALSE(last_status()["ready"].get<bool>());
    EXPECT_TRUE(last_status()["blocking"].get<bool>());  // required: games stay refused
    auto all = statuses();
    EXPECT_FALSE(std::any_of(all.end() - 2, all.end(), [](const json& s) { return s.value("downloading", false); }));
  }
  EXPECT_EQ(requests_of(kPackageRoute), 1u);
  // "Try again": the version is offered again, its package (still there) ready to start.
  ASSERT_EQ(message_of(command("launcherUpdate")), "<ok>");
  EXPECT_TRUE(last_status()["ready"].get<bool>());
  EXPECT_FALSE(last_status()["failed"].get<bool>());
  EXPECT_FALSE(release::failed_launcher_update(*handle()));
  EXPECT_EQ(requests_of(kPackageRoute), 1u);
}

TEST_F(UpdateCommand, IdlePageSwitchesInTheNewInterfaceOnce) {
  std::string zip = test::make_zip({{"index.html", "<p>new</p>"}, {"launcher.js", "1"}});
  serve(json::array({test::channel_application("win-x86", "2.1.22")}),
        test::channel_interface(zip.size(), sha256_hex(zip)));
  server_.route("GET", "/updates/1.0.1/Tarnell-Launcher-ui.zip", Response::text(200, zip, "application/zip"));
  install();
  ASSERT_EQ(message_of(step()), "<ok>");
  scripts_.clear();
  ASSERT_EQ(message_of(command("maintenanceIdle")), "<ok>");
  auto served = host_.services->interface_slot.get();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->ui.sha256, sha256_hex(zip));
  EXPECT_EQ(scripts_, std::vector<std::string>{"location.reload()"});
  EXPECT_EQ(trials_, 1);
  // The reloaded page confirms it; the same interface again: nothing happens.
  AppSource no_app = [] { return std::optional<platform::App>(); };
  auto ready = handle_ready_command(no_app, host_, json{{"command", "ready"}, {"bridgeApi", 1}});
  ASSERT_TRUE(ready && *ready);
  ASSERT_EQ(message_of(command("maintenanceIdle")), "<ok>");
  EXPECT_EQ(scripts_.size(), 1u);
  EXPECT_EQ(trials_, 1);
}

}  // namespace
}  // namespace tarnell::webhost
