// The download and replacement journals: their exact texts, their strict reading, and the
// clearing of a download journal with its staging files.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Each text is parsed, serialized and compared with itself, so the literals have to be in the
// writer's own form. Key order, spacing, escapes and explicit nulls all count: a text that merely
// parses would fail.
TEST(JournalFormats, RoundTripByteForByte) {
  // The quotes inside the version must be escaped again on writing, while the non-ASCII letters in
  // the paths come back as plain UTF-8. serialize_journal is given no `done` list, so the empty
  // one at the end is its own output.
  const std::string journal = R"({"version":"c591-8 \"pts\"","files":["data/a.bin","ü/Б.txt"],"done":[]})";
  auto read = parse_journal(journal);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(serialize_journal(read->version, read->files), journal);
  EXPECT_EQ(serialize_journal("v", {}), R"({"version":"v","files":[],"done":[]})");

  // The first text has a null version and language and no files. The second has entries that
  // differ in their flags: a write over an original, a write without one, and no write where an
  // original was. Its id mixes letter case and must keep it.
  const std::string transactions[] = {
      R"({"format":1,"id":"0123456789abcdef0123456789abcdef","committed":false,)"
      R"("previous":{"format":1,"version":null,"files":{},"language":null},"files":[]})",
      R"({"format":1,"id":"0123456789ABCDEF0123456789abcdef","committed":true,"previous":{"format":1,"version":"7",)"
      R"("files":{"a.txt":{"size":5,"modified":621355968000000000,"sha256":")" +
          kDigest +
          R"(","chunkSizes":[5],"languageMask":2,"unknownLanguage":false}},"language":3},)"
          R"("files":[{"path":"a.txt","write":true,"hadOriginal":true},{"path":"new/b.txt","write":true,"hadOriginal":false},)"
          R"({"path":"old\\c.txt","write":false,"hadOriginal":true}]})",
  };
  for (const auto& text : transactions) {
    auto parsed = parse_transaction(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(serialize_transaction(*parsed), text);
  }
  // The round trip alone would also hold if reader and writer mixed up the same two fields, so the
  // parsed values are looked at as well.
  auto second = parse_transaction(transactions[1]);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->committed);
  ASSERT_EQ(second->files.size(), 3u);
  // In the JSON text and in this literal the doubled backslash is an escape, so the path has one.
  // The flags are `write`, then `hadOriginal`.
  EXPECT_EQ(second->files[2], (Transaction::Entry{"old\\c.txt", false, true}));
  EXPECT_EQ(second->previous.language, std::optional<std::uint8_t>(3));
}

TEST(JournalFormats, ReadStrictlyByKeyOrInOrder) {
  // Accepted: `done` absent, unknown keys, the array form, white space after the value.
  auto no_done = parse_journal(R"({"files":["a"],"version":"v","extra":{"x":[1]}})");
  ASSERT_TRUE(no_done) << no_done.error().message;
  EXPECT_EQ(*no_done, (Journal{"v", {"a"}, {}}));
  // In the array form the position decides the member: version, then files. The third, `done`, may
  // be absent here too, and the trailing space belongs to the text.
  auto array = parse_journal(R"(["v",["a","b"]] )");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->files.size(), 2u);
  auto entry_array =
      parse_transaction(R"([1,"0123456789abcdef0123456789abcdef",false,[1,null,{},null],[["a",true,false]]])");
  ASSERT_TRUE(entry_array) << entry_array.error().message;
  EXPECT_EQ(entry_array->files.front(), (Transaction::Entry{"a", true, false}));

  // The key given twice is refused although its last value could have been taken, and `[]` after
  // the object shows that a second value is not ignored.
  const char* refused_journals[] = {
      R"({"files":[]})",
      R"({"version":"v"})",
      R"({"version":"v","version":"w","files":[]})",
      R"({"version":1,"files":[]})",
      R"({"version":"v","files":[1]})",
      R"({"version":"v","files":[]} [])",
      R"({"version":"v","files":[])",
  };
  for (const char* text : refused_journals) EXPECT_FALSE(parse_journal(text)) << text;

  const std::string id = "\"0123456789abcdef0123456789abcdef\"";
  const std::string previous = R"({"format":1,"files":{}})";
  // The format must be an integer, so 1.0 does not pass for 1, and `committed` a real boolean, so
  // 0 does not pass for false. The last two rows apply the same rules to an entry: one lacks
  // `hadOriginal`, the other gives `write` twice.
  const std::string refused_transactions[] = {
      R"({"format":1,"id":)" + id + R"(,"committed":false,"previous":)" + previous + "}",
      R"({"format":1,"id":)" + id + R"(,"previous":)" + previous + R"(,"files":[]})",
      R"({"format":-1,"id":)" + id + R"(,"committed":false,"previous":)" + previous + R"(,"files":[]})",
      R"({"format":1.0,"id":)" + id + R"(,"committed":false,"previous":)" + previous + R"(,"files":[]})",
      R"({"format":1,"id":)" + id + R"(,"committed":0,"previous":)" + previous + R"(,"files":[]})",
      R"({"format":1,"id":)" + id + R"(,"committed":false,"previous":{"format":1},"files":[]})",
      R"({"format":1,"id":)" + id + R"(,"committed":false,"previous":)" + previous +
          R"(,"files":[{"path":"a","write":true}]})",
      R"({"format":1,"id":)" + id + R"(,"committed":false,"previous":)" + previous +
          R"(,"files":[{"path":"a","write":true,"hadOriginal":false,"write":false}]})",
  };
  for (const auto& text : refused_transactions) EXPECT_FALSE(parse_transaction(text)) << text;
}

// A client folder whose download journal names `files`, each staged beside its target.
struct StagedClient {
  // A `journal` text replaces the serialized one while the files are still staged, which lets a
  // test put a bad journal beside real staging files; an empty text means the journal is made from
  // `files`.
  explicit StagedClient(const std::vector<std::string>& files, const std::string& journal = {}) {
    dir.write("game/.tarnell/update.json", journal.empty() ? serialize_journal("v", files) : journal);
    for (const auto& path : files) {
      dir.write("game/" + path, "installed");
      dir.write("game/" + path + ".qvpart", "staged");
    }
    auto taken = lock_client_update_exclusive(root);
    EXPECT_TRUE(taken) << taken.error().full_text();
    if (taken) lock.emplace(std::move(*taken));
  }
  Status clear(const std::set<std::string>& keep, std::optional<fs::path> launcher = std::nullopt) {
    return clear_download_journal(root, launcher, keep, lock->client(), lock->service());
  }
  bool staged(const std::string& path) const { return fs::exists(dir / ("game/" + path + ".qvpart")); }
  bool journal() const { return fs::exists(dir / "game/.tarnell/update.json"); }

  // Members are built in this order and destroyed in reverse: `root` needs `dir`, and the lock is
  // released before the temporary folder goes.
  test::TempDir dir;
  fs::path root = dir / "game";
  std::optional<UpdateLock> lock;
};

TEST(ClearDownloadJournal, RemovesStagingFilesButTheKeptOnesAndThenTheJournal) {
  StagedClient client({"data/a.bin", "Data/Ä.bin", "system/windowsINFO.ini", "b.bin", "sub/deep/c.bin"});
  fs::remove(client.dir / "game/b.bin.qvpart");  // an absent staging file counts as removed
  fs::remove_all(client.dir / "game/sub");       // so does an absent folder on the way
  // The letters have to be lowered beyond ASCII: the journal says "Data/Ä.bin" and the set
  // "data/ä.bin", and lowering only A to Z would leave Ä unlike ä and remove the file.
  ASSERT_TRUE(client.clear({"data/ä.bin"})) << "kept by its full lowercase form";
  EXPECT_FALSE(client.staged("data/a.bin"));
  EXPECT_TRUE(client.staged("Data/Ä.bin"));
  // This path is not in `keep`, yet its staging file stays and the call still succeeds, so the
  // journal goes although a staging file it named is left.
  EXPECT_TRUE(client.staged("system/windowsINFO.ini"));
  EXPECT_FALSE(client.journal());
  EXPECT_EQ(client.dir.read("game/data/a.bin"), "installed") << "targets are not staging files";
  EXPECT_FALSE(fs::exists(client.dir / "game/sub"));

  EXPECT_TRUE(client.clear({})) << "no journal: nothing to do";
}

TEST(ClearDownloadJournal, RefusesJournalsItMustNotActOnAndKeepsThem) {
  std::vector<std::string> many;
  // Counting from 0 up to and including kMaxJournalFiles gives one path more than the limit:
  // 100,001 for a limit of 100,000.
  for (std::size_t i = 0; i <= kMaxJournalFiles; ++i) many.push_back("f" + std::to_string(i));
  // Two rows put the harmless "a" before the bad path. Since a's staging file must survive, every
  // path has to be checked before the first file is removed. Letter case is mixed in ".TARNELL",
  // "a.QvPart" and "LAUNCHER", so those comparisons must ignore it.
  const struct {
    const char* what;
    std::string journal;
    std::optional<fs::path> launcher;
    std::string message;  // empty: the JSON reader's message
  } cases[] = {
      {"not JSON", "{", std::nullopt, ""},
      {"no files", R"({"version":"v"})", std::nullopt, ""},
      {"100,001 files", serialize_journal("v", many), std::nullopt, "Журнал загрузки слишком большой"},
      {"a service path", serialize_journal("v", std::vector<std::string>{"a", ".TARNELL/state.json"}), std::nullopt,
       "Служебный путь в обновлении"},
      {"a staging path", serialize_journal("v", std::vector<std::string>{"a.QvPart"}), std::nullopt,
       "Служебный путь в обновлении"},
      {"a path out of the folder", serialize_journal("v", std::vector<std::string>{"../a"}), std::nullopt,
       "Недопустимый путь выпуска"},
      {"the launcher's folder", serialize_journal("v", std::vector<std::string>{"a", "launcher/x.dll"}),
       fs::path("LAUNCHER"), "Обновление пересекается с папкой лаунчера"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StagedClient client({"a"}, c.journal);
    std::optional<fs::path> launcher;
    if (c.launcher) launcher = client.root / *c.launcher;
    auto r = client.clear({}, launcher);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_TRUE(client.journal());
    EXPECT_TRUE(client.staged("a")) << "nothing is removed";
  }
}

TEST(ClearDownloadJournal, AFileThatCannotBeRemovedStopsItAndKeepsTheJournal) {
  StagedClient client({"a", "b", "c"});
  // A folder at b's staging name is not removed, and the files after it are left for later.
  fs::remove(client.dir / "game/b.qvpart");
  client.dir.write("game/b.qvpart/inside", "x");
  auto r = client.clear({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Не удалось убрать незавершённый файл обновления");
  ASSERT_TRUE(r.error().cause);
  // Files removed before the failure are not restored. The journal still names all three, and a
  // later clearing counts the absent a.qvpart as removed and goes on from there.
  EXPECT_FALSE(client.staged("a")) << "removed before the failure";
  EXPECT_TRUE(fs::exists(client.dir / "game/b.qvpart/inside"));
  EXPECT_TRUE(client.staged("c"));
  EXPECT_TRUE(client.journal());

  // A link on the way to a staging file is never followed.
  StagedClient linked({"sub/c"});
  // This file has the very name that sub/c.qvpart would reach through the link, so following the
  // link would delete it.
  linked.dir.write("outside/c.qvpart", "outside");
  fs::remove_all(linked.dir / "game/sub");
  fs::create_directory_symlink(linked.dir / "outside", linked.dir / "game/sub");
  auto through_link = linked.clear({});
  ASSERT_FALSE(through_link);
  EXPECT_EQ(linked.dir.read("outside/c.qvpart"), "outside");
  EXPECT_TRUE(linked.journal());
}

TEST(ReplaceDownloadJournal, RemovesWhatIsNoLongerPlannedWhileTheOldJournalStillNamesIt) {
  StagedClient client({"data/a.bin", "data/b.bin", "c.bin"});
  const std::vector<std::string> planned = {"DATA/A.bin", "new.bin"};
  ASSERT_TRUE(replace_download_journal(client.root, std::nullopt, "2.0", planned, client.lock->client(),
                                       client.lock->service()));
  EXPECT_TRUE(client.staged("data/a.bin")) << "still planned (letter case aside): its blocks are kept";
  EXPECT_FALSE(client.staged("data/b.bin"));
  EXPECT_FALSE(client.staged("c.bin"));
  EXPECT_EQ(client.dir.read("game/.tarnell/update.json"), serialize_journal("2.0", planned));

  // Without a journal the new one is simply written.
  StagedClient fresh({});
  fs::remove(fresh.dir / "game/.tarnell/update.json");
  ASSERT_TRUE(
      replace_download_journal(fresh.root, std::nullopt, "1", planned, fresh.lock->client(), fresh.lock->service()));
  EXPECT_EQ(fresh.dir.read("game/.tarnell/update.json"), serialize_journal("1", planned));
}

TEST(ReplaceDownloadJournal, AStagingFileThatCannotBeRemovedLeavesTheOldJournalNamingIt) {
  // Were the new journal written first, or the old one removed first, the staging file left
  // behind would be named by no journal and never cleared.
  StagedClient client({"a", "b"});
  const std::string old_journal = client.dir.read("game/.tarnell/update.json");
  fs::remove(client.dir / "game/b.qvpart");
  client.dir.write("game/b.qvpart/inside", "x");
  const std::vector<std::string> planned = {"new"};
  auto r =
      replace_download_journal(client.root, std::nullopt, "2", planned, client.lock->client(), client.lock->service());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Не удалось убрать незавершённый файл обновления");
  EXPECT_EQ(client.dir.read("game/.tarnell/update.json"), old_journal);
  // An unreadable journal is refused as clearing refuses it, and stays.
  client.dir.write("game/.tarnell/update.json", "{");
  // Replacing has to read the old journal to know which staging files to drop. With "{" it cannot
  // know them, so writing the new text would lose track of whatever is staged.
  EXPECT_FALSE(
      replace_download_journal(client.root, std::nullopt, "2", planned, client.lock->client(), client.lock->service()));
  EXPECT_EQ(client.dir.read("game/.tarnell/update.json"), "{");
}

}  // namespace
}  // namespace tarnell::client
