// The `launcherUpdate` status over a real launcher-updates folder: the channel's absence, a
// stored channel missing, required and optional updates, portable and installed copies, the
// download's own version, and the progress sink's rate.

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_update_channel.hpp"
#include "context/launcher_channel_open.hpp"
#include "context/launcher_state.hpp"
#include "webhost/interface_host_helpers.hpp"
#include "webhost/interface_serving.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::webhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a temp folder and host of its own. `store` and `install` change what lies on
// disk, `status` emits and returns the message that follows from it. The status is worked out anew
// on each call, so a test can store, ask, change the folder and ask again.
class LauncherStatus : public ::testing::Test {
 protected:
  void SetUp() override { host_ = test::interface_host(dir_.path()); }
  // Writes a sealed channel whose application list is just this one entry. A second call truncates
  // the file, so the later entry replaces the earlier one instead of joining it.
  void store(json application) {
    json doc = test::channel_document(1);
    doc["applications"] = json::array({std::move(application)});
    fs::create_directories(test::updates_folder(host_));
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before a
    // following `status()` reads them.
    std::ofstream(test::updates_folder(host_) / "channel.json") << test::sealed_channel(doc);
  }
  // Turns the portable copy into an installed one: the presence of this plain file is what counts,
  // as the last test here shows.
  void install() { std::ofstream(host_.launcher_folder / "uninstall.list") << "x"; }
  // Uses a new page per call, so the count of one covers this call alone. The checks are EXPECTs
  // because ASSERT needs a void function; when nothing was sent the caller gets a null json and
  // the test has already failed.
  json status() {
    test::RecordingPage page;
    auto sent = emit_launcher_update_status(page, host_, false);
    EXPECT_TRUE(sent) << sent.error().full_text();
    auto all = page.of_type("launcherUpdate");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json() : all.back();
  }
  // Declared before `host_`, so it is destroyed after it and the folder outlives the host that
  // points into it.
  test::TempDir dir_;
  context::Host host_;
};

// A missing channel address is no error: the call succeeds and the page hears nothing, unlike a
// configured channel with nothing stored, which blocks.
TEST_F(LauncherStatus, NoChannelConfiguredSendsNothing) {
  test::TempDir dir;
  auto host = test::interface_host(dir.path(), false);
  test::RecordingPage page;
  ASSERT_TRUE(emit_launcher_update_status(page, host, false));
  EXPECT_TRUE(page.of_type("launcherUpdate").empty());
}

// Has a suite name of its own because gtest does not let TEST and TEST_F share one. The address
// does use HTTPS; the bare `?` at its end is what gets it refused, with an error instead of a
// status message.
TEST(LauncherStatusChannel, AnAddressWithAnEmptyQueryIsRefused) {
  test::TempDir dir;
  auto host = test::interface_host(dir.path(), false);
  host.config.launcherUpdatesUrl = "https://updates.example/channel.json?";
  test::RecordingPage page;
  auto sent = emit_launcher_update_status(page, host, false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Обновления требуют HTTPS");
  EXPECT_TRUE(page.of_type("launcherUpdate").empty());
}

// Compares the whole object, so a key added, dropped or renamed in the status fails here too.
// `manual` is false although the copy is portable, since no update is on offer.
TEST_F(LauncherStatus, WithoutAStoredChannelTheStatusIsBlockingAndFailed) {
  json s = status();
  // clang-format off
  const json expected{{"checking", false}, {"downloading", false}, {"applying", false}, {"version", nullptr},
                      {"optionalVersion", nullptr}, {"blocking", true}, {"failed", true}, {"ready", false},
                      {"interfaceAvailable", false}, {"manual", false}, {"canApply", true}, {"done", 0},
                      {"total", 0}, {"interfaceRevision", 0}};
  // clang-format on
  EXPECT_EQ(s, expected);
  // The forced form on a usable channel says the same.
  store(test::channel_application("linux-x64", "2.1.22"));
  // The channel stored above would give `failed` false in the plain form, so the true seen here
  // comes from the last argument alone.
  test::RecordingPage page;
  ASSERT_TRUE(emit_launcher_update_status(page, host_, true));
  EXPECT_TRUE(page.of_type("launcherUpdate").at(0)["blocking"].get<bool>());
  EXPECT_TRUE(page.of_type("launcherUpdate").at(0)["failed"].get<bool>());
}

TEST_F(LauncherStatus, RequiredAndOptionalUpdatesOnPortableAndInstalledCopies) {
  store(test::channel_application("linux-x64", "2.1.22", 5000));
  json s = status();
  EXPECT_EQ(s["version"], "2.1.22");
  EXPECT_EQ(s["optionalVersion"], nullptr);
  EXPECT_TRUE(s["blocking"].get<bool>());
  EXPECT_FALSE(s["failed"].get<bool>());
  // Portable: manual, never ready or downloading, no size.
  EXPECT_TRUE(s["manual"].get<bool>());
  // The entry's 5000 bytes are not shown, as a portable copy does not download them.
  EXPECT_FALSE(s["ready"].get<bool>());
  EXPECT_EQ(s["total"], 0);

  // Same version, now with a minimum below it: 2.1.22 moves from `version` to `optionalVersion`
  // and stops blocking.
  json optional = test::channel_application("linux-x64", "2.1.22", 5000);
  optional["minimumVersion"] = "2.1.21";
  store(optional);
  install();
  s = status();
  EXPECT_EQ(s["version"], nullptr);
  EXPECT_EQ(s["optionalVersion"], "2.1.22");
  EXPECT_FALSE(s["blocking"].get<bool>());
  EXPECT_FALSE(s["manual"].get<bool>());
  EXPECT_EQ(s["total"], 5000);  // offered to an installed copy, neither present nor downloading
}

// The entry and the installed copy are those that gave a total of 5000 in the test before; the
// failure record alone brings it down to 0.
TEST_F(LauncherStatus, AFailedUpdateShowsNoSize) {
  json optional = test::channel_application("linux-x64", "2.1.22", 5000);
  optional["minimumVersion"] = "2.1.21";
  store(optional);
  install();
  // The result has two layers: the call can fail, or succeed without a channel. Both are ruled out
  // before `**channel` is used; the same goes for `offered`.
  auto channel = context::open_launcher_update_channel(host_);
  ASSERT_TRUE(channel && *channel);
  auto offered = release::find_launcher_update(**channel, false);
  ASSERT_TRUE(offered && *offered);
  // The offered entry recorded as failed.
  release::set_pending_launcher_update(**channel, **offered, false);
  json s = status();
  EXPECT_EQ(s["optionalVersion"], "2.1.22");
  EXPECT_TRUE(s["failed"].get<bool>());
  EXPECT_EQ(s["done"], 0);
  EXPECT_EQ(s["total"], 0);
  // The forced failure form on the same channel, without the record.
  release::set_pending_launcher_update(**channel, **offered, true);
  test::RecordingPage page;
  ASSERT_TRUE(emit_launcher_update_status(page, host_, true));
  EXPECT_TRUE(page.of_type("launcherUpdate").at(0)["failed"].get<bool>());
  EXPECT_EQ(page.of_type("launcherUpdate").at(0)["total"], 0);
}

TEST_F(LauncherStatus, OnlyADownloadOfTheOfferedVersionShowsAsDownloading) {
  store(test::channel_application("linux-x64", "2.1.22", 5000));
  install();
  // The fields are bytes done, version and total. The version differs from the offered 2.1.22, so
  // the 100 bytes must not show and applying stays possible.
  store_launcher_download_progress(host_, {100, "2.1.23", 7000});
  json s = status();
  EXPECT_FALSE(s["downloading"].get<bool>());
  EXPECT_EQ(s["done"], 0);
  EXPECT_TRUE(s["canApply"].get<bool>());
  store_launcher_download_progress(host_, {100, "2.1.22", 7000});
  s = status();
  EXPECT_TRUE(s["downloading"].get<bool>());
  EXPECT_EQ(s["done"], 100);
  EXPECT_EQ(s["total"], 7000);  // the larger of the download's and the entry's size
  EXPECT_FALSE(s["canApply"].get<bool>());
  // A busy launcher cannot apply either.
  store_launcher_download_progress(host_, {});
  // The progress was cleared first because a matching download already makes `canApply` false; now
  // only `busy` can do so.
  host_.state->with([](context::LauncherState& st) { st.busy = true; });
  EXPECT_FALSE(status()["canApply"].get<bool>());
}

// No channel is stored, so the revision must come from the package installed in the host's
// services; without one it is 0.
TEST_F(LauncherStatus, CarriesTheServedInterfaceRevision) {
  release::InterfacePackage p;
  p.files = {{"index.html", "i"}, {"launcher.js", "j"}};
  p.ui.revision = 17;
  ASSERT_TRUE(install_interface_package(*host_.services, p));
  EXPECT_EQ(status()["interfaceRevision"], 17);
}

TEST_F(LauncherStatus, ProgressIsSentAtMostOncePerIntervalAndAlwaysAtTheEdges) {
  store(test::channel_application("linux-x64", "2.1.22", 1000));
  install();
  auto page = std::make_shared<test::RecordingPage>();
  LauncherProgressSink sink;
  sink.version = "2.1.22";
  sink.host = context::clone_host(host_);
  sink.page = page;
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Captures `t` by reference, so advancing `t` moves the sink's clock without sleeping; `t` has
  // to outlive the calls on the sink.
  sink.now = [&t] { return t; };
  // One call every 10 ms over 400 ms, then the end.
  for (int i = 0; i <= 40; ++i) {
    // Only the first call reports 0 and none reaches 1000, so the sends in between are due to the
    // interval alone. The second falls at 80 ms, where i is 8 and the value 1 + 8 = 9.
    report_launcher_download_progress(sink, i == 0 ? 0 : 1 + std::uint64_t(i), 1000);
    t += std::chrono::milliseconds(10);
  }
  auto sent = page->of_type("launcherUpdate");
  // The start at once, then one per 80 ms: at 0, 80, 160, 240, 320, 400 ms.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0]["done"], 0);
  EXPECT_EQ(sent[1]["done"], 9);
  report_launcher_download_progress(sink, 1000, 1000);  // the end, 10 ms after the last
  sent = page->of_type("launcherUpdate");
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent.back()["done"], 1000);
  // The sink wrote through a clone of the host, and the record is read back through the original.
  EXPECT_EQ(read_launcher_download_progress(host_).done, 1000u);
  // Without a version nothing is recorded or sent.
  LauncherProgressSink idle;
  // Host and page are set, so the missing version is the only thing that holds this report back:
  // the count stays 7 and the record 1000, not 5.
  idle.host = context::clone_host(host_);
  idle.page = page;
  report_launcher_download_progress(idle, 5, 10);
  EXPECT_EQ(page->of_type("launcherUpdate").size(), 7u);
  EXPECT_EQ(read_launcher_download_progress(host_).done, 1000u);
}

// Takes the name through three states: absent beside a script, present as a folder, present as a
// file. Only the last makes a copy count as installed.
TEST(Uninstaller, OnlyAPlainFileCounts) {
  test::TempDir dir;
  // An unpacked archive holds the uninstaller script, not the record that its installer writes.
  dir.write("uninstall.sh", "#!/bin/sh\n");
  EXPECT_FALSE(has_uninstaller(dir.path()));
  fs::create_directories(dir / "uninstall.list");
  EXPECT_FALSE(has_uninstaller(dir.path()));
  // The folder has to go first, since a file cannot be created under a name that a folder holds.
  fs::remove(dir / "uninstall.list");
  dir.write("uninstall.list", "x");
  EXPECT_TRUE(has_uninstaller(dir.path()));
}

}  // namespace
}  // namespace tarnell::webhost
