// The service folder: opening a client path folder by folder, links anywhere on it before or
// after the opening, another mount on the way, the launcher-folder rule and the capped reads.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "client/updater_files.hpp"
#include "client/updater_index.hpp"
#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "client/updater_service.hpp"
#include "common/temp_dir.hpp"
#include "updater_test_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

// The answer has two layers: an error means the path is refused, while a success without a value
// means the folder is not there. The second argument decides whether missing folders are made.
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
  // The link points to an existing folder, so a plain open through it would succeed; the refusal
  // comes from the link itself.
  fs::create_directory_symlink(dir / "elsewhere", dir / "game/.tarnell");
  auto linked_service = open_client_service_folder(dir / "game", false);
  ASSERT_FALSE(linked_service);
  EXPECT_EQ(linked_service.error().message, "Ссылки и junction не поддерживаются");

  fs::create_directory_symlink(dir / "deep/new/game", dir / "linked-game");
  EXPECT_FALSE(open_client_service_folder(dir / "linked-game", false));

  auto relative = open_client_service_folder("game", false);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Нужна абсолютная папка клиента");
  // The path would resolve to an existing folder, but ".." is refused and not resolved, even with
  // creation allowed.
  auto parent = open_client_service_folder(dir / "game/../game", true);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message, "Неверная папка клиента");
  // Two slashes at the very start are refused as another root, whereas the doubled slash inside
  // the dotted path below is dropped.
  auto second_root = open_client_service_folder("//server/share/game", true);
  ASSERT_FALSE(second_root);
  EXPECT_EQ(second_root.error().message, "Неверный корень клиента");

  // "." and repeated separators are dropped; the folders held are the path's, "/" first.
  auto dotted = open_client_service_folder(dir.path().string() + "//deep/./new/game/", false);
  ASSERT_TRUE(dotted && dotted->has_value()) << (dotted ? "" : dotted.error().full_text());
  const ServiceFolder& held = **dotted;
  ASSERT_EQ(held.ancestors.size(), held.names.size());
  EXPECT_EQ(held.names.back(), "game");
  fs::path walked = "/";
  for (const auto& name : held.names) walked /= name;
  EXPECT_EQ(walked, dir / "deep/new/game");
  EXPECT_TRUE(check_service_folder_in_place(held));

  // A file where a folder belongs is an error, not a missing folder.
  dir.write("plain", "");
  EXPECT_FALSE(open_client_service_folder(dir / "plain/game", false));
  dir.write("game2/.tarnell", "");
  EXPECT_FALSE(open_client_service_folder(dir / "game2", false));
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
  // An absent file is a success without a value, as with the folder itself; only a file that is
  // there and cannot be accepted is an error.
  auto absent = read_service_file(service, "update.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  fs::resize_file(dir / "game/.tarnell/state.json", kServiceFileCap + 1);
  auto big = read_service_file(service, "state.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Служебный файл слишком большой");
  // The limit is inclusive: kServiceFileCap bytes are read whole, one more is refused.
  fs::resize_file(dir / "game/.tarnell/state.json", kServiceFileCap);
  auto at_cap = read_service_file(service, "state.json");
  ASSERT_TRUE(at_cap);
  EXPECT_EQ((*at_cap)->size(), kServiceFileCap);

  dir.write("outside.json", "x");
  fs::create_symlink(dir / "outside.json", dir / "game/.tarnell/apply.json");
  EXPECT_FALSE(read_service_file(service, "apply.json")) << "a link is an error, not an absent file";
}

constexpr std::string_view kLinkRefused = "Ссылки и junction не поддерживаются";

// Every entry below `folder` with its content ("<dir>" for folders, "-> target" for links), so
// that a test can tell that nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // The iterator does not step through folder links by default, so a link appears as one entry and
  // its target's content is not mixed in.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = fs::relative(entry.path(), folder).string();
    // Links have to be tested first: is_directory follows a link, so a link to a folder would
    // otherwise be noted as a plain folder.
    if (entry.is_symlink())
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[name] = "<dir>";
    else
      out[name] = test::read_file(entry.path());
  }
  return out;
}

// A client tree at `base`/a/b/game with an index, a download journal and its staging file.
void make_client_tree(const test::TempDir& dir, const std::string& base, const std::string& version) {
  // `base` takes the place of "a": an empty one gives a/b/game, "decoy" gives decoy/b/game. A link
  // from a to decoy then leads to a complete tree at the expected path. `version` goes into the
  // contents, so the trees can be told apart.
  const std::string game = base.empty() ? "a/b/game" : base + "/b/game";
  ClientIndex index;
  index.version = version;
  dir.write(game + "/.tarnell/state.json", serialize_client_index(index));
  dir.write(game + "/.tarnell/update.json", serialize_journal(version, std::vector<std::string>{"data/x.bin"}));
  dir.write(game + "/data/x.bin.qvpart", "staged " + version);
}

// Drops the value and keeps only success or the error, so that operations with different results
// fit one table. A lock in the result is a temporary of the caller and is released before the next
// operation runs.
Status succeeded(const auto& result) {
  if (!result) return fail(result.error());
  return {};
}

struct ClientPathOperation {
  const char* name;
  std::function<Status(const fs::path&)> run;
};

// The list is built once and shared by the tests. The names are also keys, by which the table of
// file links picks its operations, so renaming one here without the other would leave that row
// checking nothing.
const std::vector<ClientPathOperation>& client_path_operations() {
  static const std::vector<ClientPathOperation> operations = {
      {"open", [](const fs::path& root) { return succeeded(open_client_service_folder(root, false)); }},
      {"open and create", [](const fs::path& root) { return succeeded(open_client_service_folder(root, true)); }},
      {"index", [](const fs::path& root) { return succeeded(open_client_index(root)); }},
      {"shared lock", [](const fs::path& root) { return succeeded(lock_client_update_shared(root)); }},
      {"exclusive lock", [](const fs::path& root) { return succeeded(lock_client_update_exclusive(root)); }},
      {"launch guard", [](const fs::path& root) { return succeeded(guard_launch_against_update(root)); }},
      {"apart from launcher",
       [](const fs::path& root) { return check_service_folder_apart_from_launcher(root, fs::path("/opt/launcher")); }},
  };
  return operations;
}

// Some operations wrap the reason in an error of their own, as the launch guard does. Following
// the causes to the end gives the message that tells why, whichever operation reported it.
std::string innermost(const Error& e) {
  const Error* inner = &e;
  while (inner->cause) inner = inner->cause.get();
  return inner->message;
}

// A link at any folder of the client path, or at a file the operation opens, fails every
// operation that takes the path, and nothing is read or made through it.
TEST(ClientPathLinks, ALinkOnThePathFailsEveryOperationAndIsNotFollowed) {
  // Each target matches its link's place in the tree: with a/b linked to decoy/b the path a/b/game
  // reaches decoy/b/game, a complete client. An operation that followed the link would succeed, so
  // the refusal cannot come from something missing.
  const struct {
    const char* position;
    const char* link;    // where the link stands
    const char* target;  // what it points to, in the decoy tree
  } positions[] = {
      {"ancestor", "a", "decoy"},
      {"parent of the client folder", "a/b", "decoy/b"},
      {"client folder", "a/b/game", "decoy/b/game"},
      {"service folder", "a/b/game/.tarnell", "decoy/b/game/.tarnell"},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.position);
    test::TempDir dir;
    make_client_tree(dir, "decoy", "decoy");
    fs::create_directories((dir / p.link).parent_path());
    fs::create_directory_symlink(dir / p.target, dir / p.link);
    // Taken before the operations, so that a lock file or a folder made through the link would
    // show as a new entry.
    const auto before = snapshot(dir / "decoy");
    for (const auto& op : client_path_operations()) {
      auto r = op.run(dir / "a/b/game");
      ASSERT_FALSE(r) << op.name;
      EXPECT_EQ(innermost(r.error()), kLinkRefused) << op.name;
    }
    EXPECT_EQ(snapshot(dir / "decoy"), before);
  }

  // Links at the files themselves.
  const struct {
    const char* file;
    std::vector<const char*> operations;
  } files[] = {
      {"state.json", {"index"}},
      {"update.lock", {"shared lock", "exclusive lock", "launch guard"}},
      {"apply.json", {"launch guard"}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    test::TempDir dir;
    make_client_tree(dir, "", "real");
    dir.write("decoy/file", "decoy");
    // The tree has no update.lock or apply.json; fs::remove then just returns false, and the link
    // takes a free name in every row.
    fs::remove(dir / "a/b/game/.tarnell" / f.file);
    fs::create_symlink(dir / "decoy/file", dir / "a/b/game/.tarnell" / f.file);
    for (const auto& name : f.operations) {
      for (const auto& op : client_path_operations()) {
        if (op.name != std::string_view(name)) continue;
        auto r = op.run(dir / "a/b/game");
        ASSERT_FALSE(r) << op.name;
        EXPECT_EQ(innermost(r.error()), kLinkRefused) << op.name;
      }
    }
    EXPECT_EQ(dir.read("decoy/file"), "decoy");
  }
}

// A folder of the path swapped for a link after the lock was taken: work beneath the held
// handles goes on in the folders that were opened, never through the link, and whatever looks
// at the path again fails.
TEST(ClientPathLinks, ALinkPlantedAfterTheOpeningIsNeverFollowed) {
  const struct {
    const char* position;
    const char* folder;  // the folder moved away and replaced by a link
  } positions[] = {
      {"ancestor", "a"},
      {"client folder", "a/b/game"},
      {"service folder", "a/b/game/.tarnell"},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.position);
    test::TempDir dir;
    make_client_tree(dir, "", "real");
    make_client_tree(dir, "decoy", "decoy");
    const fs::path root = dir / "a/b/game";
    auto lock = lock_client_update_exclusive(root);
    ASSERT_TRUE(lock) << lock.error().full_text();

    const std::string moved_folder = std::string(p.folder) + ".moved";
    fs::rename(dir / p.folder, dir / moved_folder);
    // The link leads to the same place in the decoy: "a" becomes "." and points to decoy itself,
    // "a/b/game" becomes "b/game" and points to decoy/b/game.
    fs::create_directory_symlink(dir / "decoy" / fs::path(p.folder).lexically_relative("a"), dir / p.folder);
    // The service folder's new place is the moved name plus what followed it: for "a" that is
    // a.moved/b/game/.tarnell, for "a/b/game" it is a/b/game.moved/.tarnell, and for the service
    // folder itself nothing is added.
    const fs::path moved_service =
        dir / (moved_folder + std::string("a/b/game/.tarnell").substr(std::string(p.folder).size()));
    const auto decoy_before = snapshot(dir / "decoy");

    auto in_place = check_service_folder_in_place(lock->folder());
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().message, kLinkRefused);
    auto crash = make_crash_context_folder(*lock, std::string(32, 'a'));
    ASSERT_FALSE(crash);
    EXPECT_EQ(crash.error().message, kLinkRefused);

    // A rename does not disturb open handles: they still refer to the folder itself, so the file
    // appears under its new name and not in the decoy.
    ASSERT_TRUE(write_service_file_atomically(lock->service(), "state.json", "new"));
    EXPECT_EQ(test::read_file(moved_service / "state.json"), "new");
    auto read = read_service_file(lock->service(), "state.json");
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, "new");

    // The journal's paths are checked as text under the client root: a link on the way there
    // fails the clearing; one at ".tarnell" does not lie on them, and the clearing works on in
    // the folders that were opened.
    auto cleared = clear_download_journal(root, std::nullopt, {}, lock->client(), lock->service());
    if (std::string_view(p.folder) == "a/b/game/.tarnell") {
      ASSERT_TRUE(cleared) << cleared.error().full_text();
      EXPECT_FALSE(fs::exists(moved_service / "update.json"));
      // Here only ".tarnell" moved, so the client folder and the staging file in it are still at
      // their old path.
      EXPECT_FALSE(fs::exists(dir / "a/b/game/data/x.bin.qvpart"));
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().message, kLinkRefused);
      EXPECT_TRUE(fs::exists(moved_service / "update.json"));
    }

    // The held lock belongs to the moved folder and not to the decoy, so a request that followed
    // the link would find the decoy's lock free and succeed.
    for (const auto& op : client_path_operations()) EXPECT_FALSE(op.run(root)) << op.name;
    EXPECT_EQ(snapshot(dir / "decoy"), decoy_before);
  }

  // A file of the service folder swapped for a link: reading fails, writing replaces the link.
  test::TempDir dir;
  make_client_tree(dir, "", "real");
  dir.write("decoy/file", "decoy");
  auto lock = lock_client_update_exclusive(dir / "a/b/game");
  ASSERT_TRUE(lock);
  fs::remove(dir / "a/b/game/.tarnell/state.json");
  fs::create_symlink(dir / "decoy/file", dir / "a/b/game/.tarnell/state.json");
  auto read = read_service_file(lock->service(), "state.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kLinkRefused);
  // Replacing puts a new file at the name, so the link itself gives way. Writing through the
  // opened name would have changed the decoy instead.
  ASSERT_TRUE(write_service_file_atomically(lock->service(), "state.json", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "a/b/game/.tarnell/state.json"));
  EXPECT_EQ(dir.read("a/b/game/.tarnell/state.json"), "new");
  EXPECT_EQ(dir.read("decoy/file"), "decoy");
}

// Run in a mount namespace of its own: a client folder on another mount (its folder is where a
// tmpfs begins) opens; a ".tarnell" that is itself another mount is refused like a link.
TEST(ServiceFolderMounts, DISABLED_Probe) {
  const char* base = std::getenv("TARNELL_PROBE_DIR");
  if (base == nullptr) GTEST_SKIP() << "run by ServiceFolderMounts.ClientFolderMayBeAMountButNotItsServiceFolder";
  const fs::path dir = base;
  fs::create_directories(dir / "mnt");
  // Mounting needs rights the system may not grant; the probe then reports so and ends, and the
  // parent test skips.
  if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) {
    test::report_line("cannot mount");
    return;
  }
  // The client folder is the root of the tmpfs, and ".tarnell" is made inside it, so both lie on
  // one mount.
  auto on_mount = open_client_service_folder(dir / "mnt", true);
  test::report_line(on_mount ? "client on a mount: opened" : "client on a mount: " + on_mount.error().message);
  fs::create_directories(dir / "mnt/game/.tarnell");
  ::mount("tmpfs", (dir / "mnt/game/.tarnell").c_str(), "tmpfs", 0, nullptr);
  auto service_mount = open_client_service_folder(dir / "mnt/game", false);
  test::report_line(service_mount ? "service on a mount: opened"
                                  : "service on a mount: " + service_mount.error().message);
}

TEST(ServiceFolderMounts, ClientFolderMayBeAMountButNotItsServiceFolder) {
  test::TempDir dir;
  // unshare gives the probe a user namespace in which it counts as root, and a mount namespace, so
  // its mounts do not appear in the rest of the system.
  auto probe = test::start_probe("ServiceFolderMounts.DISABLED_Probe", {"TARNELL_PROBE_DIR=" + dir.path().string()},
                                 {"unshare", "--map-root-user", "--mount"});
  std::string first = test::read_report_line(probe);
  std::string second = test::read_report_line(probe);
  // After "cannot mount" there is nothing more to read. Otherwise a third read must come back
  // empty, which shows that the probe wrote just its two lines.
  std::string third = first.starts_with("client") ? test::read_report_line(probe) : "";
  probe.stdin_pipe().close();
  (void)probe.wait();
  if (first.empty() || first == "cannot mount") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(first, "client on a mount: opened");
  EXPECT_EQ(second, "service on a mount: " + std::string(kLinkRefused));
  EXPECT_EQ(third, "");
}

TEST(ServiceFolderApart, RefusesALauncherFolderThatOverlapsTheServiceFolder) {
  test::TempDir dir;
  const fs::path game = dir / "games/client";
  // The overlap counts both ways: a launcher inside ".tarnell" is refused, and so is one that
  // contains it, such as "games". The name client-launcher begins like client and still passes, so
  // whole path parts are compared, not text. The last row differs only in letter case.
  const struct {
    std::optional<fs::path> launcher;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},
      {dir / "games/launcher", true},
      {dir / "games/client-launcher", true},
      {game, false},
      {game / ".tarnell", false},
      {game / ".tarnell/bin", false},
      {dir / "games", false},
      {dir / "GAMES/Client/.TARNELL", false},
  };
  for (const auto& c : cases) {
    auto r = check_service_folder_apart_from_launcher(game, c.launcher);
    EXPECT_EQ(r.has_value(), c.accepted) << c.launcher.value_or("none");
    if (!r) {
      EXPECT_EQ(r.error().message, "Метаданные игры пересекаются с лаунчером");
    }
  }
  auto relative = check_service_folder_apart_from_launcher("games/client", dir / "launcher");
  EXPECT_FALSE(relative);
}

TEST(ServiceFolder, TransactionJournalPresence) {
  test::TempDir dir;
  auto lock = lock_client_update_exclusive(dir / "game");
  ASSERT_TRUE(lock);
  // The fallback is the opposite of the expected answer, so an error fails the check as well.
  EXPECT_EQ(transaction_journal_exists(lock->service()).value_or(true), false);
  dir.write("game/.tarnell/apply.json", "");
  EXPECT_EQ(transaction_journal_exists(lock->service()).value_or(false), true) << "present, even empty";
  // A journal over the limit is an error, not an answer of yes or no.
  fs::resize_file(dir / "game/.tarnell/apply.json", kServiceFileCap + 1);
  auto big = transaction_journal_exists(lock->service());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Служебный файл слишком большой");
}

}  // namespace
}  // namespace tarnell::client
