// The launcher-update channel against a channel server double (TLS with the test CA): refresh,
// the roll-back guard, the time window, the offline fallback of the game-start gate, the
// queries and the pending-update slot.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/temp_dir.hpp"
#include "doubles/http_double.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_update_channel.hpp"
#include "release/release_server_helpers.hpp"
#include "release/release_test_helpers.hpp"

namespace tarnell::release {
namespace {

using nlohmann::json;
using test::file_bytes;
using test::Response;

// Serves the plain Status as well as the queries that return a value. It looks only at the error
// side, so a query that succeeds with an empty optional also reads "<ok>".
template <class T>
std::string message_of(const std::expected<T, Error>& s) {
  return s ? std::string("<ok>") : s.error().message;
}

// Each test has its own folder, server and handle. A test sets up what the server offers with
// publish() and what the launcher already holds with store(), then compares stored() to see
// whether a refresh replaced the file.
class LauncherChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = test::channel_handle(dir_ / "launcher-updates", server_.url("/updates/channel.json"),
                                   test::trusted_http_client());
  }

  // Serves the document signed; returns the bytes served.
  std::string publish(const json& document) {
    std::string text = test::sealed_channel(document);
    server_.route("GET", "/updates/channel.json", Response::text(200, text, "application/json"));
    return text;
  }
  // Puts a signed channel straight into the folder, as if an earlier refresh had accepted it. No
  // check runs here, so expired documents can be planted too.
  std::string store(const json& document) {
    std::string text = test::sealed_channel(document);
    dir_.write("launcher-updates/channel.json", text);
    return text;
  }
  Status refresh() { return rt_.block_on(refresh_launcher_channel(*handle_, cancel_)); }
  // With allow_stale the gate may fall back on the stored channel when the service cannot be
  // reached.
  Status gate(bool allow_stale) { return rt_.block_on(require_current_launcher(*handle_, cancel_, allow_stale)); }
  std::string stored() const { return file_bytes(dir_ / "launcher-updates/channel.json"); }

  // Moves both ends of the window, created 40 days ago and expired one day ago (86,400 s), so that
  // the window stays in order and expiry is the only thing wrong. It works on a copy; the caller's
  // document is unchanged.
  static json expired(json doc) {
    doc["created"] = test::time_from_now(-40 * 86'400);
    doc["expires"] = test::time_from_now(-86'400);
    return doc;
  }

  Runtime rt_{2};
  test::TempDir dir_;
  test::HttpDouble server_{{.tls = true}};
  std::shared_ptr<LauncherUpdateChannel> handle_;
  CancellationToken cancel_;
};

TEST(LauncherChannelHandle, NeedsAnHttpsAddress) {
  test::TempDir dir;
  LauncherChannelSettings settings{.folder = dir / "launcher-updates", .address = ""};
  // An empty address is not an error: the call succeeds with a null handle, so callers must check
  // the pointer as well as the result.
  auto none = make_launcher_update_channel(settings);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // Plain HTTP, another scheme and text that is no URL are all turned away with the same message,
  // the loopback address included.
  for (const char* address : {"http://127.0.0.1:8080/channel.json", "ftp://example.org/c.json", "not an address"}) {
    settings.address = address;
    auto refused = make_launcher_update_channel(settings);
    ASSERT_FALSE(refused) << address;
    EXPECT_EQ(refused.error().message, "Обновления требуют HTTPS");
  }
  settings.address = "https://updates.example.org/channel.json";
  settings.running_version = "2.1.21";
  auto made = make_launcher_update_channel(settings);
  ASSERT_TRUE(made) << made.error().full_text();
  // Making the handle creates the folder, which did not exist in the fresh temporary directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "launcher-updates"));
  EXPECT_EQ((*made)->platform, "linux-x64");
  EXPECT_EQ((*made)->running_version, (AppVersion{2, 1, 21}));
}

TEST_F(LauncherChannel, RefreshStoresTheBytesAsServed) {
  const std::string text = publish(test::channel_document(5));
  ASSERT_EQ(message_of(refresh()), "<ok>");
  EXPECT_EQ(stored(), text);
  // Reading back gives the raw bytes together with the parsed channel, so the sequence comes from
  // the same text that was compared above.
  auto read = read_stored_signed_channel(*handle_, "channel.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, text);
  EXPECT_EQ(read->channel.sequence, 5u);

  // A newer sequence replaces it.
  const std::string newer = publish(test::channel_document(6));
  ASSERT_EQ(message_of(refresh()), "<ok>");
  EXPECT_EQ(stored(), newer);
}

TEST_F(LauncherChannel, RollBackAndChangedRepublicationAreRefused) {
  json doc = test::channel_document(5);
  store(doc);

  // The very same document again is accepted and written again, even signed anew.
  const auto inode = test::file_inode(dir_ / "launcher-updates/channel.json");
  const std::string again = publish(doc);
  EXPECT_EQ(message_of(refresh()), "<ok>");
  EXPECT_EQ(stored(), again);
  EXPECT_NE(test::file_inode(dir_ / "launcher-updates/channel.json"), inode);

  // Two ways to fail against the stored sequence 5: a lower number, 4, and the same number 5 with
  // different content. Only the number 5 with unchanged content may be repeated.
  for (const json& refused : {test::channel_document(4), [&] {
                                json changed = doc;
                                changed["applications"][0]["size"] = 1001;
                                return changed;
                              }()}) {
    // Taken after the accepted republication, so it holds the newly signed bytes and not those of
    // the first store().
    const std::string before = stored();
    publish(refused);
    EXPECT_EQ(message_of(refresh()), "Откат или повтор номера канала");
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(LauncherChannel, AnUnusableStoredChannelCountsAsNone) {
  dir_.write("launcher-updates/channel.json", "{not a channel");
  // Sequence 1 is accepted because the broken file supplies no sequence to compare with. Otherwise
  // a damaged file would block updates for good.
  const std::string text = publish(test::channel_document(1));
  EXPECT_EQ(message_of(refresh()), "<ok>");
  EXPECT_EQ(stored(), text);
}

TEST_F(LauncherChannel, RefreshRefusesWhatFailsItsChecksAndKeepsTheStoredChannel) {
  // The stored sequence is 5 and the signed candidates below carry 9, so the roll-back guard
  // cannot be what refuses them.
  const std::string accepted = store(test::channel_document(5));
  json future = test::channel_document(9);
  // Starts 11 minutes ahead, with an expiry well after that, so only the start of the window is at
  // fault.
  future["created"] = test::time_from_now(11 * 60);
  future["expires"] = test::time_from_now(20 * 86'400);
  // The cases hold functions rather than responses because they share one route: each must be set
  // up just before its own refresh.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { publish(expired(test::channel_document(9))); }, "Канал устарел или выпущен в будущем"},
      {[&] { publish(future); }, "Канал устарел или выпущен в будущем"},
      {[&] {
         // A valid document in the proper form, signed with a different key, so only the signature
         // check can fail.
         server_.route("GET", "/updates/channel.json",
                       Response::text(200, test::seal_text(test::channel_document(9).dump(),
                                                           test::other_release_keys().private_pem)));
       },
       "Подпись выпуска не прошла проверку"},
      {[&] { server_.route("GET", "/updates/channel.json", Response::text(503, "busy")); }, "HTTP 503"},
      {[&] { server_.route("GET", "/updates/channel.json", Response::text(200, std::string(65'537, ' '))); },
       "Ответ слишком большой"},
  };
  for (const auto& [serve, message] : cases) {
    serve();
    EXPECT_EQ(message_of(refresh()), message);
    EXPECT_EQ(stored(), accepted) << message;
  }
}

TEST_F(LauncherChannel, ARefreshWaitingForAnotherCanBeCancelled) {
  // The test holds the lock itself, so the refresh has to wait. The token is cancelled beforehand,
  // which makes the outcome independent of timing.
  ASSERT_TRUE(handle_->refresh_lock.try_acquire());
  CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(message_of(rt_.block_on(refresh_launcher_channel(*handle_, cancel))), "Операция отменена");
  // No request means the refresh gave up while waiting for the lock, before it turned to the
  // network.
  EXPECT_EQ(server_.request_count(), 0u);
  handle_->refresh_lock.release();
}

TEST_F(LauncherChannel, QueriesOfferOnlyANewerEntryOfThisPlatform) {
  // Without a stored file neither query gives a value.
  EXPECT_FALSE(find_launcher_update(*handle_, false));  // no channel.json
  EXPECT_FALSE(available_launcher_update(*handle_));

  json doc = test::channel_document(1);
  // The Windows entry comes first and has the far higher version 9.0.0, so code that took the
  // first or the highest entry without looking at the platform would fail here.
  doc["applications"] =
      json::array({test::channel_application("win-x86", "9.0.0"), test::channel_application("linux-x64", "2.1.21")});
  store(doc);
  auto same = find_launcher_update(*handle_, false);
  // Two layers: the query itself succeeded, and the optional inside it is empty because no update
  // is on offer.
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);  // equal to the running version; the Windows entry is not ours
  EXPECT_EQ(*launcher_update_required(*handle_, false), false);

  doc["applications"][1] = test::channel_application("linux-x64", "2.1.22");
  store(doc);
  auto found = available_launcher_update(*handle_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "2.1.22");
  // Without a minimumVersion a newer entry is required; with one at the running version not.
  EXPECT_TRUE(compare_with_running_version(*handle_, *found));
  EXPECT_EQ(*launcher_update_required(*handle_, false), true);
  // Changes only the local copy of the entry; the stored channel still has no minimumVersion.
  found->minimumVersion = "2.1.21";
  EXPECT_FALSE(compare_with_running_version(*handle_, *found));
  // A minimumVersion that does not parse as a version also comes out false, so it does not force
  // the update.
  found->minimumVersion = "2.1.x";
  EXPECT_FALSE(compare_with_running_version(*handle_, *found));

  // An expired stored channel is seen only with allow_stale.
  store(expired(doc));
  // The two queries differ on failure: this one gives just an empty result, while
  // find_launcher_update passes on the reason.
  EXPECT_FALSE(available_launcher_update(*handle_));
  EXPECT_EQ(message_of(find_launcher_update(*handle_, false)), "Канал устарел или выпущен в будущем");
  // With stale data allowed the same entry counts again: 2.1.22 is above the running 2.1.21 and
  // names no minimum, so it is required.
  EXPECT_EQ(*launcher_update_required(*handle_, true), true);
}

TEST_F(LauncherChannel, TheGameStartGate) {
  json doc = test::channel_document(2);
  // The running version 2.1.21 is above this minimum of 2.1.20, so the update is offered but not
  // required.
  doc["applications"][0]["minimumVersion"] = "2.1.20";
  publish(doc);
  EXPECT_EQ(message_of(gate(false)), "<ok>");  // newer offered, but this launcher may still play

  // The number has to rise, because the gate above refreshed and stored sequence 2. A changed
  // document under that number would be refused as a repeat.
  doc = test::channel_document(3);
  publish(doc);
  EXPECT_EQ(message_of(gate(false)), "Обновите лаунчер перед запуском игры");
}

TEST_F(LauncherChannel, OfflineTheGateFallsBackToTheStoredChannel) {
  json doc = test::channel_document(2);
  // A minimum equal to the running version still permits play, so any failure below comes from the
  // network handling and not from a required update.
  doc["applications"][0]["minimumVersion"] = "2.1.21";
  store(expired(doc));
  // Kept so that the working address can be put back after the unreachable one.
  const std::string address = server_.url("/updates/channel.json");
  // The service is unreachable: a port where nothing listens.
  handle_->address = "https://127.0.0.1:1/updates/channel.json";
  EXPECT_EQ(message_of(gate(true)), "<ok>");
  // Without allow_stale neither the failed connection nor the expired stored channel is tolerated.
  EXPECT_NE(message_of(gate(false)), "<ok>");

  // A retryable status is tolerated too; a refusal that is not retryable is not.
  handle_->address = address;
  server_.route("GET", "/updates/channel.json", Response::text(503, "busy"));
  EXPECT_EQ(message_of(gate(true)), "<ok>");
  // 404 is an answer from the service and not an outage, so the gate reports it instead of using
  // the stored channel, even with allow_stale.
  server_.route("GET", "/updates/channel.json", Response::text(404, "gone"));
  EXPECT_EQ(message_of(gate(true)), "HTTP 404");

  // A stored channel that requires the update still blocks an offline start.
  store(expired(test::channel_document(2)));
  handle_->address = "https://127.0.0.1:1/updates/channel.json";
  // The fallback keeps the rule itself: this stored document has no minimumVersion, so the newer
  // version is required offline too.
  EXPECT_EQ(message_of(gate(true)), "Обновите лаунчер перед запуском игры");
}

// A package counts as pending only when the slot names this application, is marked as checked, and
// the file is present. The steps add these one at a time and then take the file away.
TEST_F(LauncherChannel, PendingPackageNeedsTheSlotAndTheFile) {
  json doc = test::channel_document(1);
  store(doc);
  auto app = available_launcher_update(*handle_);
  ASSERT_TRUE(app);
  EXPECT_FALSE(pending_update_state_for(*handle_, *app));
  EXPECT_FALSE(pending_launcher_package(*handle_));

  // The path is derived from the application entry. Only its file name is used for the write,
  // since the helper takes a path relative to the temporary directory.
  const auto path = *launcher_package_path(handle_->folder, *app);
  // The package file, as the download leaves it.
  dir_.write("launcher-updates/" + path.filename().string(), "package");
  EXPECT_FALSE(pending_launcher_package(*handle_)) << "not yet checked by the update step";

  set_pending_launcher_update(*handle_, *app, false);
  // The state has three values: empty when the slot does not hold this application, false when
  // recorded but unchecked, true when checked. An empty optional does not equal false, so this
  // check tells the first two apart.
  EXPECT_EQ(pending_update_state_for(*handle_, *app), false);
  EXPECT_FALSE(pending_launcher_package(*handle_));
  set_pending_launcher_update(*handle_, *app, true);
  EXPECT_EQ(pending_update_state_for(*handle_, *app), true);
  auto pending = pending_launcher_package(*handle_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, *app);

  // One byte of difference in size makes it another application, so a slot filled for an earlier
  // entry does not vouch for a changed one.
  Application other = *app;
  other.size += 1;
  EXPECT_FALSE(pending_update_state_for(*handle_, other));

  // The slot still says checked, yet the package is no longer offered: the file is looked for at
  // each query.
  std::filesystem::remove(path);
  EXPECT_FALSE(pending_launcher_package(*handle_));
}

}  // namespace
}  // namespace tarnell::release
