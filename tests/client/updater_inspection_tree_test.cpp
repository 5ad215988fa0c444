// The folder-tree scan of a writing check (names put into the release's letter case in two
// renames, and the conflicts it refuses), and the files the quick check hands over to the game.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "client/inspection_test_helpers.hpp"
#include "client/updater_inspection.hpp"
#include "release/release_manifest_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using test::ClientFixture;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ClientTreeScan, EntriesTakeTheReleasesSpelling) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("data/Textures/Sky.utx", "sky");
  c.add("data/Textures/Sea.utx", "sea");
  c.add("Ёлка/Шар.txt", "ball");
  c.write("SYSTEM/l2.EXE", "loader");
  c.write("DATA/textures/SKY.UTX", "sky");
  c.write("DATA/textures/Sea.utx", "old sea");
  c.write("ёЛКА/шАР.txt", "ball");
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(names_in(c.root()), (std::vector<std::string>{".tarnell", "data", "system", "Ёлка"}));
  EXPECT_EQ(names_in(c.path("data")), std::vector<std::string>{"Textures"});
  EXPECT_EQ(names_in(c.path("data/Textures")), (std::vector<std::string>{"Sea.utx", "Sky.utx"}));
  EXPECT_EQ(names_in(c.path("Ёлка")), std::vector<std::string>{"Шар.txt"});
  // Renamed first, then checked under the new spelling: the intact files pass.
  EXPECT_EQ(plan->files_to_fetch, std::vector<std::uint32_t>{2});
}

TEST(ClientTreeScan, RefusesWhatItCannotRepair) {
  const struct {
    const char* name;
    std::function<void(ClientFixture&)> lay_out;
    std::string cause;
  } rows[] = {
      {"two spellings of one folder",
       [](ClientFixture& c) {
         c.write("Data/a.txt", "a");
         c.write("data/b.txt", "b");
       },
       "Конфликт регистра в клиенте"},
      {"a file where a folder should be", [](ClientFixture& c) { c.write("DATA", "file"); },
       "Конфликт файла и папки в клиенте"},
      {"a folder where the file should be", [](ClientFixture& c) { fs::create_directories(c.path("data/Map.dat")); },
       "Конфликт файла и папки в клиенте"},
      {"a link on the way",
       [](ClientFixture& c) {
         fs::create_directories(c.path("elsewhere"));
         fs::create_directory_symlink(c.path("elsewhere"), c.path("Data"));
       },
       "Ссылки и junction не поддерживаются"},
      {"a link as the file",
       [](ClientFixture& c) {
         c.write("elsewhere.dat", "x");
         fs::create_directories(c.path("data"));
         fs::create_symlink(c.path("elsewhere.dat"), c.path("data/map.dat"));
       },
       "Ссылки и junction не поддерживаются"},
      {"a name that is not UTF-8", [](ClientFixture& c) { c.write(std::string("data/\xff.txt"), "x"); },
       "Некорректное имя файла"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientFixture c;
    c.add("system/L2.exe", "loader");
    c.add("data/Map.dat", "map");
    c.install("system/L2.exe");
    row.lay_out(c);
    auto plan = inspect_client_folder(c.request());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "Не удалось проверить структуру папок клиента");
    ASSERT_TRUE(plan.error().cause);
    EXPECT_EQ(plan.error().cause->message, row.cause);
  }
}

// With a current index the scan visits only the files the check looks at, and WindowsInfo.ini
// never: a conflict elsewhere does not stop a quick look at the client.
TEST(ClientTreeScan, VisitsOnlyWhatTheCheckLooksAt) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("maps/World.map", "world");
  c.add("cfg/WindowsInfo.ini", "x");
  c.install();
  c.write("MAPS/World.map", "world");
  c.write("CFG/windowsinfo.ini", "x");
  c.write_index(c.installed_index());
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(names_in(c.root()), (std::vector<std::string>{".tarnell", "CFG", "MAPS", "cfg", "maps", "system"}));

  fs::remove(c.path(".tarnell/state.json"));  // every file is looked at now
  plan = inspect_client_folder(c.request());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().cause->message, "Конфликт регистра в клиенте");
}

release::Manifest integrity_manifest() {
  release::Manifest m = test::basic_manifest();  // system/L2.exe, system/Core.dll, maps/World.map, ...
  test::add_file(m, "system/Shaders.u", 10);
  test::add_file(m, "Base.dat", 10);
  release::IntegrityRules rules;
  rules.roots = {{"Game", "System"}, {"Maps", "maps"}};  // the loader's folder and a sibling
  test::attach_integrity(m, std::move(rules));
  return m;
}

TEST(HandedOverPaths, ListedFilesOfAnAllowedLoader) {
  const auto m = integrity_manifest();
  core::LaunchVerification v;
  v.enabled = true;
  v.zepIntegrity.bootstraps = {std::string(64, 'e'), m.files[0].sha256};
  v.zepIntegrity.files = {"system/core.dll", "system/shaders.u", "base.dat", "system/l2.exe", "maps/world.map"};
  v.requiredPaths = {"system/shaders.u"};
  auto handed = collect_handed_over_paths(m, v);
  // Not the loader, not a required path, not a file outside the reference; only what the
  // game's list names.
  EXPECT_EQ(handed.paths, (std::set<std::string>{"maps/world.map", "system/core.dll"}));
  EXPECT_EQ(handed.digest, m.integrity->sha256);

  auto nothing = [&](core::LaunchVerification changed, release::Manifest manifest) {
    auto none = collect_handed_over_paths(manifest, changed);
    EXPECT_TRUE(none.paths.empty());
    EXPECT_FALSE(none.digest);
  };
  auto disabled = v;
  disabled.enabled = false;
  nothing(disabled, m);
  auto other_loader = v;
  other_loader.zepIntegrity.bootstraps = {std::string(64, 'e')};
  nothing(other_loader, m);
  auto without = m;
  without.integrity.reset();
  nothing(v, without);

  // A loader at the top of the client: its root is the client folder itself.
  release::Manifest top;
  top.format = 2;
  top.version = "1.0";
  top.created = m.created;
  top.gameExecutable = "L2.exe";
  test::add_file(top, "L2.exe", 10);
  test::add_file(top, "Data/Base.dat", 10);
  test::attach_integrity(top, release::IntegrityRules{{{"top", "."}}, {}, std::nullopt});
  v.zepIntegrity.bootstraps = {top.files[0].sha256};
  v.zepIntegrity.files = {"data/base.dat"};
  EXPECT_EQ(collect_handed_over_paths(top, v).paths, std::set<std::string>{"data/base.dat"});
}

}  // namespace
}  // namespace tarnell::client
