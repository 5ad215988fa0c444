#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/updater_index.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'a');

std::string entry_json(std::string_view path, std::string_view sha = kDigest) {
  return "\"" + std::string(path) + "\":{\"size\":3,\"modified\":-5,\"sha256\":\"" + std::string(sha) + "\"}";
}

TEST(ClientIndexFile, AbsentOrUnusableIndexesAreEmpty) {
  test::TempDir dir;
  const ClientIndex empty{};
  auto no_folder = open_client_index(dir / "missing");
  ASSERT_TRUE(no_folder) << no_folder.error().full_text();
  EXPECT_EQ(*no_folder, empty);

  fs::create_directories(dir / "game");
  auto no_service = open_client_index(dir / "game");
  ASSERT_TRUE(no_service);
  EXPECT_EQ(*no_service, empty);
  EXPECT_FALSE(fs::exists(dir / "game/.tarnell")) << "reading creates nothing";

  const std::vector<std::string> unusable = {
      "not json",
      "{\"format\":2,\"files\":{}}",
      "{\"format\":1}",
      "{\"format\":1,\"files\":{}} x",
      "{\"format\":1,\"files\":{" + entry_json("../up") + "}}",
      "{\"format\":1,\"files\":{" + entry_json("Data/A.txt") + "," + entry_json("data/a.txt") + "}}",
      "{\"format\":1,\"files\":{" + entry_json("a.txt", std::string(63, 'a') + "A") + "}}",
      "{\"format\":1,\"files\":{\"a\":{\"size\":9223372036854775808,\"modified\":0,\"sha256\":\"" + kDigest + "\"}}}",
      "{\"format\":1,\"version\":\"v\",\"version\":\"w\",\"files\":{}}",
  };
  for (const auto& text : unusable) {
    dir.write("game/.tarnell/state.json", text);
    auto index = open_client_index(dir / "game");
    ASSERT_TRUE(index) << text;
    EXPECT_EQ(*index, empty) << text;
  }
}

TEST(ClientIndexFile, ReadsVersionLanguageAndEntriesInBothForms) {
  test::TempDir dir;
  dir.write("game/.tarnell/state.json",
            "{\"format\":1,\"version\":\"c591-7\",\"language\":8,\"extra\":[1],\"files\":{" + entry_json("b.txt") + "," +
                "\"system/a.dll\":{\"size\":1,\"modified\":2,\"sha256\":\"" + kDigest +
                "\",\"chunkSizes\":[1],\"languageMask\":4,\"unknownLanguage\":true}," +
                "\"b.txt\":{\"size\":7,\"modified\":0,\"sha256\":\"" + kDigest + "\"}}}");
  auto index = open_client_index(dir / "game");
  ASSERT_TRUE(index) << index.error().full_text();
  EXPECT_EQ(index->version, std::optional<std::string>("c591-7"));
  EXPECT_EQ(index->language, std::optional<std::uint8_t>(8));
  ASSERT_EQ(index->files.size(), 2u);
  EXPECT_EQ(index->files.at("b.txt").size, 7u) << "a path given twice keeps the later entry";
  const auto& a = index->files.at("system/a.dll");
  EXPECT_EQ(a.chunkSizes, std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1}));
  EXPECT_EQ(a.languageMask, 4u);
  EXPECT_TRUE(a.unknownLanguage);
  EXPECT_FALSE(index->files.at("b.txt").chunkSizes.has_value());

  dir.write("game/.tarnell/state.json", "[1,\"v2\",{},null]");
  index = open_client_index(dir / "game");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->version, std::optional<std::string>("v2"));
}

TEST(ClientIndexFile, ReadFailuresAndPathErrorsPass) {
  test::TempDir dir;
  fs::create_directories(dir / "game/.tarnell");
  fs::resize_file(dir.write("game/.tarnell/state.json", ""), kServiceFileCap + 1);
  auto big = open_client_index(dir / "game");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Служебный файл слишком большой");

  EXPECT_FALSE(open_client_index("relative/game"));
  fs::create_directory_symlink(dir / "game", dir / "link");
  auto linked = open_client_index(dir / "link");
  EXPECT_FALSE(linked);
}

TEST(ClientIndexValidation, LimitsAndEntries) {
  ClientIndex index;
  IndexEntry entry{1, 0, std::string(64, '0'), std::nullopt, 0, false};
  for (std::size_t i = 0; i < kMaxIndexFiles; ++i) index.files.emplace("f" + std::to_string(i), entry);
  EXPECT_TRUE(validate_client_index(index));
  index.files.emplace("one-more", entry);
  auto r = validate_client_index(index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Некорректный индекс");

  ClientIndex cased;
  cased.files.emplace("Data/Ä.txt", entry);
  cased.files.emplace("data/ä.txt", entry);
  r = validate_client_index(cased);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Некорректная запись индекса");
}

}  // namespace
}  // namespace tarnell::client
