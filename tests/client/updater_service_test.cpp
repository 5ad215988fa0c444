#include <gtest/gtest.h>

#include <filesystem>

#include "client/updater_service.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

TEST(ServiceFolder, OpensWithoutCreatingAndRefusesLinks) {
  test::TempDir dir;
  auto missing = open_client_service_folder(dir / "game", false);
  ASSERT_TRUE(missing) << missing.error().full_text();
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(dir / "game"));

  fs::create_directories(dir / "game");
  auto no_service = open_client_service_folder(dir / "game", false);
  ASSERT_TRUE(no_service);
  EXPECT_FALSE(no_service->has_value());
  EXPECT_FALSE(fs::exists(dir / "game/.tarnell")) << "nothing is created";

  auto created = open_client_service_folder(dir / "deep/new/game", true);
  ASSERT_TRUE(created) << created.error().full_text();
  EXPECT_TRUE(created->has_value());
  EXPECT_TRUE(fs::is_directory(dir / "deep/new/game/.tarnell"));

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "game/.tarnell");
  auto linked_service = open_client_service_folder(dir / "game", false);
  ASSERT_FALSE(linked_service);
  EXPECT_EQ(linked_service.error().message, "Ссылки и junction не поддерживаются");

  fs::create_directory_symlink(dir / "deep/new/game", dir / "linked-game");
  EXPECT_FALSE(open_client_service_folder(dir / "linked-game", false));

  auto relative = open_client_service_folder("game", false);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Нужна абсолютная папка клиента");
  auto parent = open_client_service_folder(dir / "game/../game", false);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message, "Неверная папка клиента");
}

TEST(ServiceFolder, ReadsServiceFilesUpToTheCap) {
  test::TempDir dir;
  dir.write("game/.tarnell/state.json", "{}");
  auto folder = open_client_service_folder(dir / "game", false);
  ASSERT_TRUE(folder && folder->has_value());
  const auto& service = (*folder)->service;

  auto present = read_service_file(service, "state.json");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->value_or("<none>"), "{}");
  auto absent = read_service_file(service, "update.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  fs::resize_file(dir / "game/.tarnell/state.json", kServiceFileCap + 1);
  auto big = read_service_file(service, "state.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Служебный файл слишком большой");
  fs::resize_file(dir / "game/.tarnell/state.json", kServiceFileCap);
  auto at_cap = read_service_file(service, "state.json");
  ASSERT_TRUE(at_cap);
  EXPECT_EQ((*at_cap)->size(), kServiceFileCap);

  dir.write("outside.json", "x");
  fs::create_symlink(dir / "outside.json", dir / "game/.tarnell/apply.json");
  EXPECT_FALSE(read_service_file(service, "apply.json")) << "a link is an error, not an absent file";
}

}  // namespace
}  // namespace tarnell::client
