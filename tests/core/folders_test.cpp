/*
 * Checks the default game folder and the rules a user's chosen folder must pass. The default is
 * built from HOME, so those tests swap that variable through a scoped guard. The folder rules run
 * against a temporary tree with one real directory and one link to it, and each result is reduced
 * to a string that a table can compare.
 */
#include "core/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/temp_dir.hpp"

namespace tarnell::core {
namespace {

namespace fs = std::filesystem;

// Compared with the validator's whole message, so a change of wording there must be repeated here.
const std::string kNotAbsolute = "Требуется абсолютный путь";
const std::string kNotLocal = "Выберите папку на локальном диске";
const std::string kParent = "Недопустимый путь";
const std::string kLinks = "Папка не должна содержать ссылки";

// Folds success into "ok", so one expected string covers both outcomes.
std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message; }

// Sets HOME for one test and puts the old value back afterwards.
class HomeOverride {
 public:
  explicit HomeOverride(const char* value) {
    // The old value is copied because a later setenv may invalidate the pointer from getenv.
    // saved_ stays empty if HOME was unset, which the destructor keeps apart from a HOME set to
    // "".
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value)
      ::setenv("HOME", value, 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeOverride() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DefaultGameFolder, FollowsHome) {
  {
    // The inner scopes make each guard restore HOME before the next one reads it.
    HomeOverride home("/home/ann");
    EXPECT_EQ(default_game_folder().native(), "/home/ann/Games/Lineage2Tarnell591");
  }
  {
    HomeOverride home("/home/ann/");
    EXPECT_EQ(default_game_folder().native(), "/home/ann/Games/Lineage2Tarnell591");
  }
  // The cast gives both list elements the type const char*, which the loop needs to deduce one
  // type. Without a home the default is relative, so the validator refuses it.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HomeOverride home(value);
    EXPECT_EQ(default_game_folder().native(), "Games/Lineage2Tarnell591");
    EXPECT_EQ(message_of(validate_user_folder(default_game_folder())), kNotAbsolute);
  }
}

TEST(ValidateUserFolder, RulesInOrder) {
  test::TempDir tmp;
  fs::create_directories(tmp / "real/sub");
  fs::create_directory_symlink(tmp / "real", tmp / "junction");
  const std::string base = tmp.path().native();

  struct Case {
    std::string folder;
    std::string expected;
  } cases[] = {
      {base + "/real/sub", "ok"},
      {base + "/games/client", "ok"},  // need not exist
      {base + "/real/./sub", "ok"},
      {base + "//real/sub/", "ok"},
      {"games", kNotAbsolute},
      {"", kNotAbsolute},
      {"./games", kNotAbsolute},
      {"//server/share/games", kNotLocal},
      {"/\\server\\share", kNotLocal},
      {"//server/../x", kNotLocal},  // the network rule comes before the parent rule
      {"/dev/shm/games", kNotLocal},
      {"/proc/self/cwd", kNotLocal},
      {"/./sys/kernel", kNotLocal},
      {"/games/../client", kParent},
      {base + "/junction/../real", kParent},  // a parent step wins over a link
      {base + "/junction", kLinks},
      {base + "/junction/sub", kLinks},
      {base + "/junction/not-yet/deeper", kLinks},
      {base + "/junction/", kLinks},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_user_folder(c.folder)), c.expected) << c.folder;
}

}  // namespace
}  // namespace tarnell::core
