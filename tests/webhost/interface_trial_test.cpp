// The readiness check of `ready` and the interface trial over a real launcher-updates folder:
// the bridge contract test, the confirmation's files, the rejection that brings back the good
// package or the built-in page, the watchdog, and the start receipt of the update hand-over.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "release/interface_package.hpp"
#include "release/release_server_helpers.hpp"
#include "context/launcher_state.hpp"
#include "support/async.hpp"
#include "webhost/interface_host_helpers.hpp"
#include "webhost/interface_serving.hpp"
#include "webhost/interface_trial.hpp"

namespace tarnell::webhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An app source that finds no running app, so these tests judge the outcome by files and slots
// alone.
const AppSource kNoWindow = [] { return std::optional<platform::App>(); };

// A discarded value leaves bridgeApi out of the command. Null cannot be used for that, since an
// explicit null is one of the cases to test.
json ready(json bridge) {
  json c{{"command", "ready"}, {"language", "ru"}};
  if (!bridge.is_discarded()) c["bridgeApi"] = std::move(bridge);
  return c;
}

class InterfaceTrial : public ::testing::Test {
 protected:
  // The receipt flag and the readiness hooks belong to the process, not to the fixture, so the
  // flag is cleared and the hooks are saved before they are replaced. The environment hook ignores
  // the name it is asked for and returns token_, which is empty unless a test sets it.
  void SetUp() override {
    host_ = test::interface_host(dir_.path());
    reset_startup_confirmed();
    saved_ = readiness_process();
    readiness_process().environment = [this](std::string_view) { return token_; };
    readiness_process().program_path = [this]() -> Result<fs::path> { return dir_ / "program/Tarnell.Launcher"; };
  }
  // The hooks capture `this`; left in place they would point to a destroyed fixture.
  void TearDown() override { readiness_process() = saved_; }

  // A package put on trial by the selection and installed, as at start.
  std::string put_on_trial(const std::string& body = "a") {
    // The body text ends up in the zip, so another body gives another digest and thus another
    // package.
    const std::string digest = test::write_interface_package(host_, "<html>" + body, "x");
    test::store_channel_naming(host_, digest);
    auto chosen = release::select_interface_package(*host_.services->launcher_update_channel_slot.get());
    EXPECT_TRUE(chosen && *chosen);
    EXPECT_TRUE((*chosen)->candidate);
    EXPECT_TRUE(install_interface_package(*host_.services, std::move(*chosen)));
    return digest;
  }
  std::string read(const std::string& name) { return test::file_bytes(test::updates_folder(host_) / name); }
  bool exists(const std::string& name) { return fs::exists(test::updates_folder(host_) / name); }
  std::shared_ptr<const release::InterfacePackage> slot() { return host_.services->interface_slot.get(); }

  // Declared before host_ and so destroyed after it: the folder outlives the context that works in
  // it.
  test::TempDir dir_;
  context::Host host_;
  std::optional<std::string> token_;
  ReadinessProcess saved_;
};

TEST_F(InterfaceTrial, BuiltInPageAcceptsOnlyTheIntegerOneAndWritesNothing) {
  EXPECT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  // The parser stores 1 as an unsigned number, while the literal above is a signed one; both have
  // to pass.
  EXPECT_EQ(handle_ready_command(kNoWindow, host_, ready(json::parse("1"))).value_or(false), true);
  for (const json& bad : {json("1"), json(1.0), json(-1), json(2), json(nullptr), json::array({1}), json(true),
                          json(json::value_t::discarded)}) {
    auto r = handle_ready_command(kNoWindow, host_, ready(bad));
    ASSERT_FALSE(r) << bad.dump();
    // With no package on trial there is nothing to reject, so a wrong value is an error here.
    // Compare AWrongContractRejectsThePackageAndTheBuiltInPageComesBack, where the same kind of
    // value gives a result of false.
    EXPECT_EQ(r.error().message, kIncompatibleInterfaceText) << bad.dump();
  }
  for (const char* name : {"ui-good.json", "ui-previous.json", "ui-trial", "ui-rejected"}) EXPECT_FALSE(exists(name));
}

TEST_F(InterfaceTrial, ConfirmationMakesThePackageGoodAndKeepsTheOldGoodOne) {
  // A first package confirmed while no ui-good.json exists: only ui-good.json and the empty
  // ui-trial are written.
  const std::string first = put_on_trial("first");
  // Kept now, because the second package overwrites channel.json. ui-good.json and
  // ui-previous.json hold whole channel documents, while ui-trial holds just a digest.
  const std::string first_document = read("channel.json");
  ASSERT_EQ(read("ui-trial"), first);
  ASSERT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  EXPECT_EQ(read("ui-good.json"), first_document);
  EXPECT_EQ(read("ui-trial"), "");
  EXPECT_FALSE(exists("ui-previous.json"));
  EXPECT_FALSE(slot()->candidate);
  // Confirmed once: a later ready of the same page is a page not on trial.
  ASSERT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  EXPECT_FALSE(exists("ui-previous.json"));

  // A second package: the first one's document moves to ui-previous.json.
  const std::string second = put_on_trial("second");
  ASSERT_NE(second, first);
  ASSERT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  // The documents move down one place: the first goes from good to previous, the second from
  // channel.json to good.
  EXPECT_EQ(read("ui-previous.json"), first_document);
  EXPECT_EQ(read("ui-good.json"), read("channel.json"));
}

TEST_F(InterfaceTrial, ConfirmingThePackageAlreadyGoodLeavesThePreviousOneAlone) {
  put_on_trial();
  fs::create_directories(test::updates_folder(host_));
  // The temporary stream closes at the end of the statement, so the file is complete before ready
  // is handled.
  std::ofstream(test::updates_folder(host_) / "ui-good.json") << read("channel.json");
  std::ofstream(test::updates_folder(host_) / "ui-previous.json") << "older";
  ASSERT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  // Moving the good document down here would leave both files naming the same package and lose the
  // older one.
  EXPECT_EQ(read("ui-previous.json"), "older");
}

TEST_F(InterfaceTrial, ADescriptorThatNoLongerMatchesItsDocumentStaysOnTrial) {
  put_on_trial();
  // The slot hands out a const package, so a changed copy is put in its place. Its revision is now
  // 2 while channel.json still says 1.
  auto changed = std::make_shared<release::InterfacePackage>(*slot());
  changed->ui.revision += 1;
  host_.services->interface_slot.set(changed);
  auto r = handle_ready_command(kNoWindow, host_, ready(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kInterfaceChangedText);
  EXPECT_TRUE(slot()->candidate);
  EXPECT_FALSE(exists("ui-good.json"));
}

TEST_F(InterfaceTrial, AWrongContractRejectsThePackageAndTheBuiltInPageComesBack) {
  const std::string digest = put_on_trial();
  auto r = handle_ready_command(kNoWindow, host_, ready("1"));
  ASSERT_TRUE(r) << r.error().full_text();
  // The command itself succeeds; false says that the page which sent it has been rejected.
  EXPECT_FALSE(*r);
  EXPECT_EQ(read("ui-rejected"), digest);
  // No package was ever confirmed in this folder, so there is no good one to return to and the
  // slot is emptied.
  EXPECT_FALSE(slot());
  EXPECT_TRUE(current_served_interface(*host_.services)->files.empty());
  EXPECT_EQ(read("ui-trial"), digest);  // left as it was
}

TEST_F(InterfaceTrial, RejectionInstallsTheLastGoodPackage) {
  const std::string good = put_on_trial("good");
  ASSERT_TRUE(handle_ready_command(kNoWindow, host_, ready(1)));
  const std::string bad = put_on_trial("bad");
  ASSERT_TRUE(reject_current_interface(kNoWindow, host_));
  EXPECT_EQ(read("ui-rejected"), bad);
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->ui.sha256, good);
  // The good package comes back as confirmed and does not have to pass a second trial.
  EXPECT_FALSE(slot()->candidate);
  EXPECT_EQ(current_served_interface(*host_.services)->files.at("index.html").substr(0, 10), "<html>good");
}

TEST(InterfaceTrialWithoutChannel, RejectionDoesNothing) {
  test::TempDir dir;
  auto host = test::interface_host(dir.path(), false);
  release::InterfacePackage p;
  p.files = {{"index.html", "i"}, {"launcher.js", "j"}};
  // Set by hand, since without a channel no selection can put the package on trial.
  p.candidate = true;
  ASSERT_TRUE(install_interface_package(*host.services, p));
  ASSERT_TRUE(reject_current_interface(kNoWindow, host));
  EXPECT_TRUE(host.services->interface_slot.get());
  // Without a channel a package cannot be confirmed either; it stays on trial.
  EXPECT_EQ(handle_ready_command(kNoWindow, host, ready(1)).value_or(false), true);
  EXPECT_TRUE(host.services->interface_slot.get()->candidate);
}

TEST_F(InterfaceTrial, WatchdogCountsFromThePageLoadAndLeavesAConfirmedPackageAlone) {
  Runtime runtime;
  // Confirmed before its time is over: left alone.
  put_on_trial("kept");
  spawn_interface_trial_watchdog(runtime.executor(), kNoWindow, host_);
  platform::Resource r;
  // Serving the page starts the trial time, and the confirmation follows at once, well before it
  // can run out.
  ASSERT_TRUE(serve_interface_request(*host_.services, "p", {"tarnell://app/", "/"}, r));
  ASSERT_TRUE(handle_ready_command(kNoWindow, host_, ready(1)));
  // Never confirmed: rejected once its page has loaded and the trial time has passed.
  const std::string digest = put_on_trial("dropped");
  spawn_interface_trial_watchdog(runtime.executor(), kNoWindow, host_);
  // No page has been served for this package yet, so its trial time has not begun and the wait
  // must change nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(slot()->candidate) << "rejected before the page even loaded";
  ASSERT_TRUE(serve_interface_request(*host_.services, "p", {"tarnell://app/index.html", "/index.html"}, r));
  // The rejection writes its record before it puts the last good package in place: wait for both.
  for (int i = 0; i < 200 && !(exists("ui-rejected") && slot() && slot()->ui.sha256 != digest); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above gives up after 200 waits of 100 ms, about 20 seconds; these checks then report
  // what is missing.
  EXPECT_EQ(read("ui-rejected"), digest);
  ASSERT_TRUE(slot());
  // The package in place is now "kept", the one confirmed in the first half of the test.
  EXPECT_NE(slot()->ui.sha256, digest);
  EXPECT_FALSE(slot()->candidate);
  runtime.shutdown();
}

TEST_F(InterfaceTrial, StartReceiptOncePerProcessWithAValidToken) {
  const std::string token(64, 'a');
  // Each token breaks one rule: one character short, one too long, a capital letter, and a letter
  // beyond f. What passes is 64 lowercase hex digits.
  for (std::string bad :
       {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    token_ = bad;
    auto r = handle_ready_command(kNoWindow, host_, ready(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kBadStartTokenText);
  }
  token_ = token;
  // The token is valid but there is no backup folder. This failure must not use up the one
  // receipt, as the next ready still has to write it.
  auto missing = handle_ready_command(kNoWindow, host_, ready(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kNoBackupText);
  fs::create_directories(dir_ / "program" / std::string(kBackupFolder));
  ASSERT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  const fs::path receipt = dir_ / "program" / std::string(kBackupFolder) / std::string(kStartupReceiptFile);
  // Compared as exact text: field order, no spaces, no line end. The version has to follow the
  // launcher's own.
  EXPECT_EQ(test::file_bytes(receipt),
            "{\"token\":\"" + token + "\",\"version\":\"2.1.21\",\"pid\":" + std::to_string(::getpid()) + "}");
  // Removed so that a second write would show. The later ready still succeeds but leaves the file
  // missing.
  fs::remove(receipt);
  ASSERT_EQ(handle_ready_command(kNoWindow, host_, ready(1)).value_or(false), true);
  EXPECT_FALSE(fs::exists(receipt));
}

}  // namespace
}  // namespace tarnell::webhost
