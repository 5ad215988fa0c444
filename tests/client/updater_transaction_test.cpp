// The replacement transaction piece by piece: the rules of a journal, the begin, the errors of
// the apply and what recovery makes of them, the purge of backups, and discarding an update.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/updater_files.hpp"
#include "client/updater_transaction.hpp"
#include "client/updater_tree.hpp"
#include "common/temp_dir.hpp"
#include "support/sha256.hpp"
#include "updater_transaction_helpers.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using test::LockedClient;
using test::Tree;

constexpr std::string_view kConflict = "Конфликт регистра или файла и каталога";
const std::string kId(32, 'a');

// Builds a journal by hand instead of through begin_client_transaction, so a test can store
// entries, orders and flags that a begin would refuse. Whatever is not set here keeps the defaults
// of Transaction: not committed, and an empty previous index.
Transaction journal_of(std::vector<Transaction::Entry> entries) {
  Transaction t;
  t.id = kId;
  t.files = std::move(entries);
  return t;
}

// The flags after the path say whether the entry writes (true) or deletes (false), and whether a
// file stood at the path when the transaction began. Both helpers claim that none did; tests that
// need an original spell the entry out, as in {"a", true, true}.
Transaction::Entry written(std::string path) { return {std::move(path), true, false}; }
Transaction::Entry deleted(std::string path) { return {std::move(path), false, false}; }

// The client's files, the service folder left out.
Tree client_files(const fs::path& root) {
  Tree files;
  // Staging files such as a.bin.qvpart lie among the client's files and stay in the result, so
  // comparisons of these trees also show which staged files a swap or a recovery has used up.
  for (auto& [path, content] : test::read_tree(root))
    if (!path.starts_with(".tarnell/")) files[path] = content;
  return files;
}

// Describes the whole content as one block: "new b" gives size 5 and the block list {5}. Empty
// content gets an empty list, not a block of size zero.
ReleaseFileFacts facts_of(const std::string& path, const std::string& content) {
  std::vector<std::uint64_t> sizes;
  if (!content.empty()) sizes.push_back(content.size());
  return {path, content.size(), sha256_hex(content), sizes, 0};
}

// Writes to the path that prepare_staging_file returns, because it is not always the name plus
// .qvpart: while "d" is still a file, "d/x" cannot be staged beside its target and gets a
// displaced path. A failed assertion here leaves only this helper; the calling test goes on.
void stage(const LockedClient& c, const std::string& path, const std::string& content) {
  auto staged = prepare_staging_file(c.client(), c.service(), path, content.size());
  ASSERT_TRUE(staged) << staged.error().full_text();
  c.write(*staged, content);
}

// Reads the journal back from the service folder rather than from the transaction object, since
// the stored bytes are what a recovery after a crash has to work from. A missing journal is turned
// into an error, so callers have a single failure to test for.
Result<Transaction> stored_journal(const LockedClient& c) {
  auto bytes = TARNELL_TRY(read_service_file(c.service(), kTransactionJournalFile));
  if (!bytes) return fail("no journal");
  return parse_transaction(*bytes);
}

TEST(ValidateClientTransaction, RefusesWhatASwapMustNotDoAndNamesThePath) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  fs::create_directories(root);
  // 180 letters and the five characters of "/a.db" make 185, the longest path accepted; one letter
  // more makes 186, which is refused with the path in the message. Change the two together to keep
  // both sides of the limit covered.
  const std::string path185 = std::string(180, 'p') + "/a.db";  // 185 units
  const std::string path186 = std::string(181, 'p') + "/a.db";
  // clang-format off
  struct Case {
    Transaction journal;
    std::string error;  // empty: valid
  } cases[] = {
      {journal_of({written("bin/a.exe"), deleted("old.txt")}), ""},
      {[] { auto t = journal_of({written("a")}); t.id = std::string(32, 'F'); return t; }(), ""},
      {journal_of({written(path185)}), ""},
      {[] { auto t = journal_of({written("a")}); t.format = 2; return t; }(), "Некорректный журнал замены"},
      {[] { auto t = journal_of({written("a")}); t.id = std::string(31, 'a'); return t; }(), "Некорректный журнал замены"},
      {[] { auto t = journal_of({written("a")}); t.id = std::string(31, 'a') + "g"; return t; }(), "Некорректный журнал замены"},
      {journal_of({written(path186)}), "Недопустимый путь выпуска: " + path186},
      {journal_of({written("x/../y")}), "Недопустимый путь выпуска: x/../y"},
      {journal_of({written(".Tarnell/state.json")}), "Служебный путь в обновлении: .Tarnell/state.json"},
      {journal_of({deleted("maps/a.BIN.QVPART")}), "Служебный путь в обновлении: maps/a.BIN.QVPART"},
      {journal_of({written("Data/a.bin"), written("data/b.bin")}), std::string(kConflict) + ": data/b.bin"},
      {journal_of({written("a"), written("a/b")}), std::string(kConflict) + ": a"},
      {journal_of({deleted("a"), deleted("a/b")}), std::string(kConflict) + ": a"},
      {journal_of({written("data/file"), deleted("data")}), std::string(kConflict) + ": data"},
      {journal_of({written("tex"), deleted("tex/pack/a.tex")}), std::string(kConflict) + ": tex"},
      {journal_of({deleted("a"), written("a/b"), written("a/b/c")}), std::string(kConflict) + ": a/b"},
      {journal_of({written("same"), written("same")}), "Повторный путь транзакции: same"},
      {journal_of({written("same"), deleted("same")}), "Повторный путь транзакции: same"},
      {journal_of({written("Same"), written("same")}), std::string(kConflict) + ": same"},
  };
  // clang-format on
  for (const auto& item : cases) {
    auto checked = validate_client_transaction(item.journal, root, std::nullopt);
    // One comparison serves valid and invalid journals: success counts as the empty message, so a
    // valid case that fails shows its error, and an invalid case that passes shows up as an empty
    // string.
    EXPECT_EQ(checked ? "" : checked.error().message, item.error) << serialize_transaction(item.journal);
  }
  // The launcher folder, and a previous index that is itself invalid.
  auto overlap = validate_client_transaction(journal_of({written("launcher/x.dll")}), root, root / "launcher");
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().message, "Обновление пересекается с папкой лаунчера: launcher/x.dll");
  auto bad_previous = journal_of({written("a")});
  // The entry "a" is valid by itself, so the refusal can only come from the broken digest in the
  // previous index. That index matters because a rollback has to put it back.
  bad_previous.previous.files["x"].sha256 = "not a digest";
  EXPECT_EQ(validate_client_transaction(bad_previous, root, std::nullopt).error().message,
            "Некорректная запись индекса");
  // Every entry repeats the path "x", yet the expected error is the general one and not the one
  // for a repeated path: the number of entries has to be checked before the paths are.
  std::vector<Transaction::Entry> many(kMaxJournalFiles + 1, written("x"));
  EXPECT_EQ(validate_client_transaction(journal_of(many), root, std::nullopt).error().message,
            "Некорректный журнал замены");
}

// The counterpart of the refused conflicts above: the same pairs of paths are valid once the
// deletion stands before the write that needs its place. Writing data/file and then deleting data
// is refused; deleting data first leaves room for the folder. The order of entries is therefore
// part of a journal's meaning.
TEST(ValidateClientTransaction, LetsAFileBecomeAFolderAndBackWhenTheDeletionComesFirst) {
  test::TempDir dir;
  fs::create_directories(dir / "game");
  const Transaction allowed[] = {
      journal_of({deleted("data"), written("data/file"), written("data/sub/deep.bin")}),
      journal_of({deleted("tex/pack/a.tex"), deleted("tex/pack/b.tex"), written("tex")}),
      journal_of({deleted("a/b"), written("a/b/c"), deleted("x/y/z"), written("x")}),
  };
  for (const auto& journal : allowed) {
    auto checked = validate_client_transaction(journal, dir / "game", std::nullopt);
    EXPECT_TRUE(checked) << serialize_transaction(journal) << ": " << checked.error().message;
  }
}

TEST(BeginClientTransaction, StoresTheJournalBeforeTouchingTheClient) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  c.write("bin/game.exe", "old");
  c.write("data", "a file that becomes a folder");
  c.write("tex/pack/a.tex", "a folder that becomes a file");
  c.write("gone.txt", "deleted");
  fs::create_directories(c.root() / "new");  // a folder where a written file goes
  const Tree before = client_files(c.root());
  const std::vector<std::string> writes = {"bin/game.exe", "data/file", "tex", "fresh.bin", "new"};
  const std::vector<std::string> deletes = {"gone.txt", "data", "absent.txt", "tex/pack/a.tex"};
  auto begun = begin_client_transaction(c.root(), writes, deletes, std::nullopt, c.lock());
  ASSERT_TRUE(begun) << begun.error().full_text();
  // The begin only records what will happen. Were a client file moved before the journal is on
  // disk, a crash in between would leave a change that no recovery knows of.
  EXPECT_EQ(client_files(c.root()), before);
  // The deletions that a written path needs gone come first; the rest keep their order.
  // clang-format off
  const std::vector<Transaction::Entry> expected = {
      {"data", false, true},         {"tex/pack/a.tex", false, true}, {"bin/game.exe", true, true},
      {"data/file", true, false},    {"tex", true, false},            {"fresh.bin", true, false},
      {"new", true, false},          {"gone.txt", false, true},       {"absent.txt", false, false},
  };
  // clang-format on
  EXPECT_EQ(begun->record.files, expected);
  EXPECT_FALSE(begun->record.committed);
  EXPECT_TRUE(is_transaction_id(begun->record.id));
  auto stored = stored_journal(c);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, begun->record);

  // The first journal is still stored, and a second begin would overwrite the only record of how
  // to get back. A transaction must be applied to its end or recovered before the next one starts.
  auto again = begin_client_transaction(c.root(), writes, deletes, std::nullopt, c.lock());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Предыдущая транзакция не восстановлена");
}

TEST(BeginClientTransaction, NeedsTheExclusiveLockAndRefusesAHardLinkedTarget) {
  test::TempDir dir;
  fs::create_directories(dir / "game");
  {
    // The inner scope releases the shared lock before LockedClient asks for the exclusive one on
    // the same folder.
    auto shared = lock_client_update_shared(dir / "game");
    ASSERT_TRUE(shared);
    const std::vector<std::string> writes = {"a"};
    EXPECT_FALSE(begin_client_transaction(dir / "game", writes, {}, std::nullopt, *shared));
  }
  LockedClient c(dir / "game");
  c.write("linked", "x");
  // The second name lies outside the client folder, so the refusal has to come from the link count
  // of the file itself, not from finding both names in the client.
  fs::create_hard_link(c.root() / "linked", dir / "outside");
  const std::vector<std::string> writes = {"linked"};
  auto refused = begin_client_transaction(c.root(), writes, {}, std::nullopt, c.lock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Нужен обычный файл без дополнительных жёстких ссылок: linked");
  // A refused begin must leave no journal behind, or the next begin and the next launch would be
  // refused for a transaction that never started.
  EXPECT_FALSE(c.exists(".tarnell/apply.json"));
}

// Two written files and a deletion; the second written file is spoiled in one of several ways.
// The first entry is then applied, the second fails, nothing more happens, and recovery
// brings back the old client and index.
TEST(ApplyStagedFiles, AFailingEntryStopsTheSwapAndRecoveryRestoresTheOldClient) {
  struct Case {
    const char* name;
    // Runs after both files are staged and before the begin. "new b" has 5 bytes: "new b!" has 6
    // and fails on size, while "NEW B" keeps the 5 and is caught only by the digest. Dropping the
    // last facts leaves the staged file intact but unlisted.
    void (*spoil)(const LockedClient&, std::vector<ReleaseFileFacts>&);
    std::string error;
  } cases[] = {
      {"grown", [](const LockedClient& c, auto&) { c.write("b.bin.qvpart", "new b!"); },
       "Изменился размер подготовленного файла: b.bin"},
      {"changed", [](const LockedClient& c, auto&) { c.write("b.bin.qvpart", "NEW B"); },
       "Собранный файл не прошёл проверку: b.bin"},
      {"unlisted", [](const LockedClient&, auto& facts) { facts.pop_back(); }, "Файл отсутствует в описи обновления"},
      {"missing", [](const LockedClient& c, auto&) { fs::remove(c.root() / "b.bin.qvpart"); },
       "b.bin.qvpart: No such file or directory"},
  };
  for (const auto& item : cases) {
    test::TempDir dir;
    LockedClient c(dir / "game");
    c.write("a.bin", "old a");
    c.write("b.bin", "old b");
    c.write("c.txt", "deleted");
    ClientIndex old_index;
    old_index.version = "1";
    old_index.files["a.bin"] = make_index_entry(facts_of("a.bin", "old a"), {1000, 0});
    ASSERT_TRUE(write_client_index(old_index, c.service()));
    stage(c, "a.bin", "new a");
    stage(c, "b.bin", "new b");
    // Taken before the spoiling, so the expected tree below must be corrected for what each case
    // did to b.bin.qvpart.
    const Tree before = client_files(c.root());
    std::vector<ReleaseFileFacts> facts = {facts_of("a.bin", "new a"), facts_of("b.bin", "new b")};
    item.spoil(c, facts);

    const std::vector<std::string> writes = {"a.bin", "b.bin"}, deletes = {"c.txt"};
    auto begun = begin_client_transaction(c.root(), writes, deletes, std::nullopt, c.lock());
    ASSERT_TRUE(begun);
    std::vector<char> buffer(1 << 20);
    // The fields in order: the facts of the written files, the version and the language for the
    // new index, the cancellation token, the progress callback (none here) and the caller's work
    // buffer.
    ApplyRequest request{facts, "2", std::nullopt, CancellationToken(), {}, buffer};
    auto applied = apply_staged_files(*begun, request);
    ASSERT_FALSE(applied) << item.name;
    EXPECT_EQ(applied.error().message, item.error) << item.name;
    // The apply does not undo its own work on failure: a.bin is already new, and c.txt, which
    // comes after the failing entry, is untouched. The journal still says uncommitted, which is
    // what sends the recovery back to the old release.
    EXPECT_EQ(c.read("a.bin"), "new a") << item.name;
    EXPECT_NE(c.read("b.bin"), "new b") << item.name;
    EXPECT_EQ(c.read("c.txt"), "deleted") << item.name;
    EXPECT_FALSE(stored_journal(c)->committed);

    ASSERT_TRUE(recover_client_transaction(c.root(), std::nullopt, c.client(), c.service())) << item.name;
    Tree restored = client_files(c.root());
    Tree expected = before;
    // Rolling back restores the old a.bin but does not return the new content to its staging
    // place, so a later attempt has to stage that file again. Staged files whose entries were not
    // reached survive.
    expected.erase("a.bin.qvpart");  // consumed by the entry that went through
    if (std::string(item.name) == "missing") expected.erase("b.bin.qvpart");
    if (std::string(item.name) == "grown" || std::string(item.name) == "changed")
      expected["b.bin.qvpart"] = c.read("b.bin.qvpart");
    EXPECT_EQ(restored, expected) << item.name;
    EXPECT_EQ(*read_client_index(c.service()), old_index) << item.name;
    EXPECT_FALSE(c.exists(".tarnell/apply.json"));
    EXPECT_TRUE(fs::is_empty(c.root() / ".tarnell/transactions")) << item.name;
  }
}

TEST(ApplyStagedFiles, ReportsEachEntryAndStopsWhenCancelledBetweenEntries) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  c.write("one", "old one");
  stage(c, "one", "new one");
  stage(c, "two", "new two");
  const std::vector<std::string> writes = {"one", "two"}, deletes = {"missing.txt"};
  auto begun = begin_client_transaction(c.root(), writes, deletes, std::nullopt, c.lock());
  ASSERT_TRUE(begun);
  const std::vector<ReleaseFileFacts> facts = {facts_of("one", "new one"), facts_of("two", "new two")};
  std::vector<char> buffer(16);
  CancellationToken token;
  std::vector<std::string> reports;
  ApplyRequest request{
      facts,
      "2",
      3,
      token,
      [&](const ApplyProgress& p) {
        reports.push_back(std::string(p.path) + " " + std::to_string(p.done) + "/" + std::to_string(p.total));
        // Cancels from inside the report of the first entry, so the token is already set when the
        // second would start. The total of 3 counts both writes and the deletion, hence the single
        // report "one 1/3".
        if (p.done == 1) token.cancel();
      },
      buffer};
  auto applied = apply_staged_files(*begun, request);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().is_cancelled());
  EXPECT_EQ(reports, std::vector<std::string>{"one 1/3"});
  EXPECT_FALSE(stored_journal(c)->committed);
  ASSERT_TRUE(recover_client_transaction(c.root(), std::nullopt, c.client(), c.service()));
  EXPECT_EQ(c.read("one"), "old one");
  EXPECT_FALSE(c.exists("two"));
  // The entry that was not reached keeps its staged file, which is why only "one" is staged again
  // before the second run.
  EXPECT_EQ(c.read("two.qvpart"), "new two");

  // Not cancelled: every entry is reported, the index records the version and language.
  stage(c, "one", "new one");
  auto second = begin_client_transaction(c.root(), writes, deletes, std::nullopt, c.lock());
  ASSERT_TRUE(second);
  reports.clear();
  // The old token stays cancelled and would stop the second run too, so the reused request needs a
  // fresh one.
  request.token = CancellationToken();
  request.progress = [&](const ApplyProgress& p) { reports.push_back(std::string(p.path)); };
  ASSERT_TRUE(apply_staged_files(*second, request));
  // The deletion is reported although missing.txt does not exist, so progress reaches its total.
  // The index holds only the two written files.
  EXPECT_EQ(reports, (std::vector<std::string>{"one", "two", "missing.txt"}));
  auto index = read_client_index(c.service());
  EXPECT_EQ(index->version, "2");
  EXPECT_EQ(index->language, 3);
  EXPECT_EQ(index->files.size(), 2u);
  EXPECT_FALSE(c.exists(".tarnell/apply.json"));
}

TEST(ApplyStagedFiles, AFolderWithFilesWhereAFileGoesIsRefusedAndRolledBack) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  c.write("tex/pack/a.tex", "release file");
  c.write("tex/mine.png", "the player's own file");
  stage(c, "tex", "the file that was a folder");
  const std::vector<std::string> writes = {"tex"}, deletes = {"tex/pack/a.tex"};
  auto begun = begin_client_transaction(c.root(), writes, deletes, std::nullopt, c.lock());
  ASSERT_TRUE(begun);
  const std::vector<ReleaseFileFacts> facts = {facts_of("tex", "the file that was a folder")};
  std::vector<char> buffer(4096);
  // The deletion goes first and takes a.tex out of the folder, but mine.png belongs to no entry
  // and keeps "tex" from being empty. The write must then fail rather than remove the player's
  // file, and the recovery brings a.tex back.
  auto applied = apply_staged_files(*begun, {facts, "2", std::nullopt, CancellationToken(), {}, buffer});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Папка на месте файла обновления не пуста: tex");
  ASSERT_TRUE(recover_client_transaction(c.root(), std::nullopt, c.client(), c.service()));
  EXPECT_EQ(c.read("tex/pack/a.tex"), "release file");
  EXPECT_EQ(c.read("tex/mine.png"), "the player's own file");
  EXPECT_EQ(c.read("tex.qvpart"), "the file that was a folder");
}

TEST(RecoverClientTransaction, FinishesACommittedJournalEvenWithItsBackupsGone) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  c.write("a", "new");
  auto t = journal_of({{"a", true, true}});
  // The entry claims an original, but no backup of it exists. Once the journal is committed this
  // must not matter: the recovery goes forward, keeps the new content and clears the journal
  // instead of looking for the old file.
  t.committed = true;
  ASSERT_TRUE(write_service_file_atomically(c.service(), kTransactionJournalFile, serialize_transaction(t)));
  // The 32 hex digits before .tmp mark this as a leftover temporary file, which the recovery
  // deletes. notes.tmp has no such part and must stay.
  c.write(".tarnell/state.json.0123456789abcdef0123456789abcdef.tmp", "left by a crash");
  c.write(".tarnell/notes.tmp", "not ours");
  ASSERT_TRUE(recover_client_transaction(c.root(), std::nullopt, c.client(), c.service()));
  EXPECT_EQ(c.read("a"), "new");
  EXPECT_FALSE(c.exists(".tarnell/apply.json"));
  EXPECT_FALSE(c.exists(".tarnell/state.json.0123456789abcdef0123456789abcdef.tmp"));
  EXPECT_TRUE(c.exists(".tarnell/notes.tmp"));
}

TEST(RecoverClientTransaction, KeepsAJournalItCannotUseAndTheLaunchStaysRefused) {
  struct Case {
    std::string journal;
    std::string error;
  } cases[] = {
      {serialize_transaction(journal_of({written("data"), deleted("data/file")})), std::string(kConflict) + ": data"},
      {serialize_transaction(journal_of({written(".tarnell/state.json")})),
       "Служебный путь в обновлении: .tarnell/state.json"},
      {"{\"format\":1", ""},  // the JSON reader's own error
  };
  for (const auto& item : cases) {
    test::TempDir dir;
    LockedClient c(dir / "game");
    // Stored directly, past the validation, as a damaged or foreign journal would be found on
    // disk. The recovery must check it again before acting on any path in it.
    ASSERT_TRUE(write_service_file_atomically(c.service(), kTransactionJournalFile, item.journal));
    auto recovered = recover_client_transaction(c.root(), std::nullopt, c.client(), c.service());
    ASSERT_FALSE(recovered) << item.journal;
    if (!item.error.empty()) {
      EXPECT_EQ(recovered.error().message, item.error);
    }
    EXPECT_TRUE(c.exists(".tarnell/apply.json"));
    // With the exclusive lock released, what stands in the way of the launch is the journal that
    // the failed recovery left in place.
    c.unlock();
    auto launch = guard_launch_against_update(c.root());
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message, "Предыдущая транзакция не восстановлена");
  }
}

TEST(RecoverClientTransaction, ADeletionOfAMissingFileNeedsNothingEitherWay) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  c.write("kept", "x");
  // Neither the file nor its folder exists, so the entry is recorded without an original. The
  // recovery then has nothing to restore and the apply nothing to move; the test runs both, one
  // after the other.
  const std::vector<std::string> deletes = {"never/there.txt"};
  auto begun = begin_client_transaction(c.root(), {}, deletes, std::nullopt, c.lock());
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->record.files, (std::vector<Transaction::Entry>{{"never/there.txt", false, false}}));
  ASSERT_TRUE(recover_client_transaction(c.root(), std::nullopt, c.client(), c.service()));
  auto again = begin_client_transaction(c.root(), {}, deletes, std::nullopt, c.lock());
  ASSERT_TRUE(again);
  std::vector<char> buffer(64);
  ASSERT_TRUE(apply_staged_files(*again, {{}, "2", std::nullopt, CancellationToken(), {}, buffer}));
  EXPECT_EQ(client_files(c.root()), (Tree{{"kept", "x"}}));
}

TEST(PurgeTransactionBackups, DeletesOnlyBackupFolders) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  // Folder names of 32 hex digits count as backups, in upper case too. The purge must pass over a
  // file or a link with such a name, and a folder with another name.
  const std::string upper(32, 'C');
  c.write(".tarnell/transactions/" + upper + "/deep/er/file.bin", "backup");
  c.write(".tarnell/transactions/" + std::string(32, '0') + "/x", "backup");
  c.write(".tarnell/transactions/notes/keep.txt", "not a backup");
  c.write(".tarnell/transactions/" + std::string(32, 'd'), "a file, not a folder");
  fs::create_directories(dir / "outside");
  c.write("../outside/precious", "outside the client");
  fs::create_directory_symlink(dir / "outside", c.root() / (".tarnell/transactions/" + std::string(32, 'e')));
  // A link inside a backup folder keeps the whole folder, the plain file beside the link included,
  // and the purge still reports success.
  c.write(".tarnell/transactions/" + std::string(32, 'f') + "/linked/x", "kept with its link");
  fs::create_symlink(dir / "outside/precious", c.root() / (".tarnell/transactions/" + std::string(32, 'f') + "/link"));
  ASSERT_TRUE(purge_transaction_backups(c.service()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(c.root() / ".tarnell/transactions")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"notes", std::string(32, 'd'), std::string(32, 'e'), std::string(32, 'f')}));
  EXPECT_EQ(c.read("../outside/precious"), "outside the client");
  EXPECT_EQ(c.read(".tarnell/transactions/" + std::string(32, 'f') + "/linked/x"), "kept with its link");
}

TEST(RemoveTreeByHandle, StopsAtLinksAndAtDepth121) {
  test::TempDir dir;
  std::string deep = "t";
  // "t" itself is depth 0, so the innermost of the 121 folders is at depth 121, the first one
  // refused. Removing all below t/d/d then leaves a tree that passes, and "t" stays because only
  // its content is deleted.
  for (int i = 0; i < 121; ++i) deep += "/d";
  fs::create_directories(dir / deep);
  auto tree = core::open_tree_root(dir / "t");
  ASSERT_TRUE(tree);
  auto refused = remove_tree_by_handle(*tree, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Слишком глубокий каталог обновления");
  fs::remove_all(dir / "t/d/d/d");
  ASSERT_TRUE(remove_tree_by_handle(*tree, 0));
  EXPECT_TRUE(fs::is_empty(dir / "t"));

  fs::create_directories(dir / "t/a");
  std::ofstream(dir / "t/a/file") << "x";
  fs::create_symlink("/", dir / "t/b");
  auto linked = remove_tree_by_handle(*tree, 0);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Ссылки и junction не поддерживаются");
  // The link in "b" must be noticed before anything in the neighbouring folder "a" is deleted; a
  // refusal halfway through would already have cost the file.
  EXPECT_TRUE(fs::exists(dir / "t/a/file"));
}

TEST(ListDirectoryByHandle, RefusesMoreThan200000Entries) {
  test::RamFolder ram;
  const fs::path folder = ram.path() / "many";
  fs::create_directories(folder);
  // Links of one file: the cheapest entries to make.
  std::ofstream(folder / "0");
  // Numbers 0 to 199,999 make exactly 200,000 entries, the largest number still listed; the file
  // added later is the first one too many. The memory file system matters here for more than
  // speed: ext4, for one, allows a file only 65,000 links.
  for (int i = 1; i < 200'000; ++i) fs::create_hard_link(folder / "0", folder / std::to_string(i));
  auto handle = core::open_tree_root(folder);
  ASSERT_TRUE(handle);
  auto all = list_directory_by_handle(*handle);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 200'000u);
  std::ofstream(folder / "one more");
  auto refused = list_directory_by_handle(*handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Слишком много файлов в каталоге обновления");
}

TEST(MoveFileBeneath, CreatesFoldersReplacesAndSkipsAsAsked) {
  test::TempDir dir;
  LockedClient c(dir / "game");
  // Both folder handles are passed, so a move can lead from the client into the service folder, as
  // the one to .tarnell/transactions/x/b does.
  auto move = [&](std::string_view from, std::string_view to, MoveOptions options) {
    return move_file_beneath(c.client(), c.service(), from, to, options);
  };
  c.write("a", "a");
  c.write("b", "b");
  // Making folders does not imply replacing: an existing target still gives EEXIST. This refusal
  // and the next leave "a" where it was, and the replacing move after them depends on that.
  EXPECT_EQ(move("a", "b", {.create_folders = true}).error().os_error, EEXIST);
  EXPECT_EQ(move("a", "new/folder/a", {}).error().os_error, ENOENT);
  ASSERT_TRUE(move("a", "b", {.replace = true}));
  EXPECT_EQ(c.read("b"), "a");
  ASSERT_TRUE(move("b", ".tarnell/transactions/x/b", {.create_folders = true}));
  EXPECT_EQ(c.read(".tarnell/transactions/x/b"), "a");
  EXPECT_EQ(move("gone", "c", {}).error().os_error, ENOENT);
  EXPECT_TRUE(move("gone", "c", {.ignore_missing_source = true}));
  EXPECT_TRUE(move("no/folder/gone", "c", {.ignore_missing_source = true}));
  c.write("file", "a file where a folder of the source is");
  // A source also counts as missing when a folder on its way is absent or is really a file. A link
  // is different: it exists, so it is refused even when missing sources are ignored.
  EXPECT_TRUE(move("file/gone", "c", {.ignore_missing_source = true}));
  fs::create_symlink(c.root() / "file", c.root() / "link");
  EXPECT_EQ(move("link", "c", {.ignore_missing_source = true}).error().message, "Ссылки и junction не поддерживаются");
  EXPECT_FALSE(c.exists("c"));
}

TEST(DiscardUnfinishedClientUpdate, RollsBackAndClearsTheDownloadOrDoesNothingWithoutAServiceFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "bare");
  ASSERT_TRUE(discard_unfinished_client_update(dir / "bare", std::nullopt));
  EXPECT_TRUE(fs::is_empty(dir / "bare"));

  LockedClient c(dir / "game");
  c.write("a", "old a");
  c.write("d", "a file that becomes a folder");
  // The staged files that the discard has to clear are found through this list. WindowsInfo.ini is
  // on it as well, yet its staged file is expected to survive.
  const std::vector<std::string> planned = {"a", "d/x", "WindowsInfo.ini"};
  ASSERT_TRUE(write_service_file_atomically(c.service(), kDownloadJournalFile, serialize_journal("2", planned)));
  stage(c, "a", "new a");
  stage(c, "d/x", "inside");
  stage(c, "WindowsInfo.ini", "kept");
  const std::vector<std::string> writes = {"a"};
  auto begun = begin_client_transaction(c.root(), writes, {}, std::nullopt, c.lock());
  ASSERT_TRUE(begun);
  // These two moves do by hand what the swap does for one entry: the old file goes to its backup,
  // then the staged one takes its place. With the journal uncommitted, the client now looks as if
  // a crash had hit right after them.
  ASSERT_TRUE(move_file_beneath(c.client(), c.service(), "a", transaction_backup_path(begun->record.id, "a"),
                                {.create_folders = true}));
  ASSERT_TRUE(move_file_beneath(c.client(), c.service(), "a.qvpart", "a", {}));
  // The discard is given only the folder and not a held lock, so the test gives up its own first.
  c.unlock();
  ASSERT_TRUE(discard_unfinished_client_update(c.root(), std::nullopt));
  // The old "a" is back from its backup, while a.qvpart is absent because the second move used it
  // up. "d" was never touched: its folder existed only in the plan.
  EXPECT_EQ(client_files(c.root()),
            (Tree{{"a", "old a"}, {"d", "a file that becomes a folder"}, {"WindowsInfo.ini.qvpart", "kept"}}));
  EXPECT_FALSE(c.exists(".tarnell/apply.json"));
  EXPECT_FALSE(c.exists(".tarnell/update.json"));
  EXPECT_FALSE(c.exists(displaced_staging_path("d/x")));
}

// On the blocking pool the staged files are checked ahead of the moves; the renames of files in
// more folders than wait for one flush at once all land, and a file whose check fails ahead
// still stops the swap at its own entry, after the entries before it.
TEST(ApplyStagedFiles, OnThePoolEveryFolderLandsAndAFailureStopsAtItsEntry) {
  for (const bool spoiled : {false, true}) {
    SCOPED_TRACE(spoiled ? "the 50th staged file changed" : "all intact");
    test::TempDir dir;
    LockedClient c(dir / "game");
    std::vector<std::string> writes;
    std::vector<ReleaseFileFacts> facts;
    for (int i = 0; i < 90; ++i) {
      const std::string path = "d" + std::to_string(i) + "/f.bin", content = "content " + std::to_string(i);
      stage(c, path, content);
      writes.push_back(path);
      facts.push_back(facts_of(path, content));
    }
    // "CONTENT 49" is as long as "content 49", so the size check passes and only the digest can
    // reveal the change.
    if (spoiled) c.write("d49/f.bin.qvpart", "CONTENT 49");
    auto begun = begin_client_transaction(c.root(), writes, {}, std::nullopt, c.lock());
    ASSERT_TRUE(begun);
    std::vector<char> buffer(1 << 20);
    ApplyRequest request{facts, "2", std::nullopt, CancellationToken(), {}, buffer};
    Runtime rt(2, 8);
    // The other tests call the apply directly on their own thread; here it runs on the runtime's
    // blocking pool. block_on waits for the result, so the references captured by the lambda stay
    // valid.
    auto applied = rt.block_on(run_blocking([&] { return apply_staged_files(*begun, request); }));
    if (!spoiled) {
      ASSERT_TRUE(applied) << applied.error().full_text();
      for (int i = 0; i < 90; ++i)
        EXPECT_EQ(c.read("d" + std::to_string(i) + "/f.bin"), "content " + std::to_string(i));
      EXPECT_FALSE(c.exists(".tarnell/apply.json"));
      EXPECT_EQ(read_client_index(c.service())->files.size(), 90u);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "Собранный файл не прошёл проверку: d49/f.bin");
    // Checking ahead must not change what a failure looks like: entry 48 has landed, entry 49
    // reports the error and entry 50 has not moved, just as if each file were checked at its own
    // turn.
    EXPECT_EQ(c.read("d48/f.bin"), "content 48");
    EXPECT_FALSE(c.exists("d49/f.bin"));
    EXPECT_FALSE(c.exists("d50/f.bin"));
    EXPECT_FALSE(stored_journal(c)->committed);
  }
}

}  // namespace
}  // namespace tarnell::client
