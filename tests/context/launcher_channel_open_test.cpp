// The launcher-update channel handle made from the launcher context.

#include <gtest/gtest.h>

#include <memory>

#include "common/temp_dir.hpp"
#include "context/launcher_channel_open.hpp"

namespace tarnell::context {
namespace {

// Fills a Host by hand, without load_host, so no files are read. Only the address varies; state
// and services are new in each host, so two hosts made here share nothing.
Host make_host(const std::filesystem::path& data, std::string address) {
  Host host;
  host.data_folder = data;
  host.config.launcherUpdatesUrl = std::move(address);
  host.release_key = "PEM";
  host.state = std::make_shared<StateLock>(LauncherState{});
  host.services = std::make_shared<SessionServices>();
  return host;
}

TEST(LauncherChannelOpen, OneHandleForTheRunOrNone) {
  test::TempDir dir;
  // An empty address is a success that holds a null pointer, so a caller must check the result
  // first and then the pointer.
  auto none = open_launcher_update_channel(make_host(dir.path(), ""));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto plain = open_launcher_update_channel(make_host(dir.path(), "http://updates.example/channel.json"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "Обновления требуют HTTPS");

  Host host = make_host(dir.path(), "https://updates.example/launcher/channel.json");
  auto first = open_launcher_update_channel(host);
  ASSERT_TRUE(first) << first.error().full_text();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->folder, dir.path() / "launcher-updates");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "launcher-updates"));
  EXPECT_EQ((*first)->platform, "linux-x64");
  EXPECT_EQ((*first)->running_version, (release::AppVersion{2, 1, 21}));
  EXPECT_EQ((*first)->release_key, "PEM");
  EXPECT_TRUE((*first)->http.client);
  // The copy shares its services with the original, and get() compares addresses: the second call
  // has to return the same object, not an equal one.
  auto again = open_launcher_update_channel(clone_host(host));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
}

}  // namespace
}  // namespace tarnell::context
