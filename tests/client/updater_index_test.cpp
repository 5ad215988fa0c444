// The client index: its reading (unusable indexes are empty), its validation, its exact text,
// its time stamps and the recording of entries under case-insensitive paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "client/updater_index.hpp"
#include "client/updater_lock.hpp"
#include "common/temp_dir.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

// Well-formed as a digest: 64 lower-case hexadecimal digits. Tests that need a bad one alter its
// length or case.
const std::string kDigest(64, 'a');

// Path and digest go in without escaping or checks, which lets a test write entries the reader
// must reject. The negative time is deliberate and valid, so it does not spoil an otherwise good
// entry.
std::string entry_json(std::string_view path, std::string_view sha = kDigest) {
  return "\"" + std::string(path) + "\":{\"size\":3,\"modified\":-5,\"sha256\":\"" + std::string(sha) + "\"}";
}

TEST(ClientIndexFile, AbsentOrUnusableIndexesAreEmpty) {
  test::TempDir dir;
  const ClientIndex empty{};
  // A missing client folder, a missing service folder and an unusable index all succeed with this
  // same value, so a caller cannot tell them apart by the result.
  auto no_folder = open_client_index(dir / "missing");
  ASSERT_TRUE(no_folder) << no_folder.error().full_text();
  EXPECT_EQ(*no_folder, empty);

  fs::create_directories(dir / "game");
  auto no_service = open_client_index(dir / "game");
  ASSERT_TRUE(no_service);
  EXPECT_EQ(*no_service, empty);
  EXPECT_FALSE(fs::exists(dir / "game/.tarnell")) << "reading creates nothing";

  // Each text breaks one rule: JSON syntax, the format number, the required files, text after the
  // end, a path that climbs out, paths equal but for case, an upper-case digit in the digest, a
  // size of 2^63 (one above the largest signed value), and a field given twice.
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
  // The unknown field "extra" is skipped. The path b.txt comes twice, with size 3 and then 7, and
  // the later one wins, whereas a repeated "version" makes the whole index unusable. Its first
  // entry also leaves out the optional fields, which take their defaults.
  dir.write("game/.tarnell/state.json",
            "{\"format\":1,\"version\":\"c591-7\",\"language\":8,\"extra\":[1],\"files\":{" + entry_json("b.txt") +
                "," + "\"system/a.dll\":{\"size\":1,\"modified\":2,\"sha256\":\"" + kDigest +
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

  // The array form gives the fields by position: format, version, files, language.
  dir.write("game/.tarnell/state.json", "[1,\"v2\",{},null]");
  index = open_client_index(dir / "game");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->version, std::optional<std::string>("v2"));
}

TEST(ClientIndexFile, ReadFailuresAndPathErrorsPass) {
  test::TempDir dir;
  fs::create_directories(dir / "game/.tarnell");
  // Growing an empty file to one byte over the cap avoids writing that much data. Unlike bad
  // content, an oversized file is an error and must not pass for an empty index.
  fs::resize_file(dir.write("game/.tarnell/state.json", ""), kServiceFileCap + 1);
  auto big = open_client_index(dir / "game");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Служебный файл слишком большой");

  EXPECT_FALSE(open_client_index("relative/game"));
  // The link leads to a real client folder, so the refusal is about the link itself.
  fs::create_directory_symlink(dir / "game", dir / "link");
  auto linked = open_client_index(dir / "link");
  EXPECT_FALSE(linked);
}

TEST(ClientIndexValidation, LimitsAndEntries) {
  ClientIndex index;
  IndexEntry entry{1, 0, std::string(64, '0'), std::nullopt, 0, false};
  // Fills the index to exactly the limit, which is still valid. One more entry gives the message
  // for the index as a whole, not the one for a bad entry.
  for (std::size_t i = 0; i < kMaxIndexFiles; ++i) index.files.emplace("f" + std::to_string(i), entry);
  EXPECT_TRUE(validate_client_index(index));
  index.files.emplace("one-more", entry);
  auto r = validate_client_index(index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Некорректный индекс");

  // The map compares bytes and so holds both keys. Validation has to fold case itself, beyond
  // ASCII too, or two entries would stand for one file on a case-insensitive system.
  ClientIndex cased;
  cased.files.emplace("Data/Ä.txt", entry);
  cased.files.emplace("data/ä.txt", entry);
  r = validate_client_index(cased);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Некорректная запись индекса");
}

// Canonical texts: what the writer makes, byte for byte, out of what the reader makes of them.
TEST(ClientIndexFormat, RoundTripsByteForByte) {
  // The entries below stand in byte order, which the writer must keep: "Z" before "a b", and "ä"
  // last because its UTF-8 form starts with 0xC3. Their numbers include both ends of the signed
  // 64-bit range and the largest unsigned mask, which would change if they passed through a
  // floating-point type.
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // clang-format off
  const std::string texts[] = {
      R"({"format":1,"version":null,"files":{},"language":null})",
      R"({"format":1,"version":"c591-7 \"β\"\\\n\u0001","files":{)"
      R"("Z.txt":{"size":0,"modified":-5,"sha256":")" + digest + R"(","chunkSizes":[],"languageMask":0,"unknownLanguage":false},)"
      R"("a b/ü.txt":{"size":9223372036854775807,"modified":9223372036854775807,"sha256":")" + digest +
          R"(","chunkSizes":[1,4194304],"languageMask":18446744073709551615,"unknownLanguage":true},)"
      R"("system/a.dll":{"size":7,"modified":-9223372036854775808,"sha256":")" + digest +
          R"(","chunkSizes":null,"languageMask":4,"unknownLanguage":false},)"
      R"("ä.txt":{"size":1,"modified":621355968000000000,"sha256":")" + digest +
          R"(","chunkSizes":[1],"languageMask":0,"unknownLanguage":false}},"language":255})",
  };
  // clang-format on
  for (const auto& text : texts) {
    // Each text goes through memory first and then through the disk, so a mismatch shows whether
    // the format or the file handling is at fault.
    auto parsed = json::parse<ClientIndex>(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(serialize_client_index(*parsed), text);

    test::TempDir dir;
    // The game folder does not exist yet; taking the lock provides it. The index functions work on
    // the service folder handle that the lock holds, so the lock has to outlive the calls below.
    auto lock = lock_client_update_exclusive(dir / "game");
    ASSERT_TRUE(lock);
    ASSERT_TRUE(write_client_index(*parsed, lock->service()));
    EXPECT_EQ(dir.read("game/.tarnell/state.json"), text);
    auto back = read_client_index(lock->service());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *parsed);
  }
  EXPECT_EQ(serialize_client_index(ClientIndex{}), texts[0]) << "the empty index writes its nulls";

  // Any readable form comes out in the one canonical form.
  auto loose = json::parse<ClientIndex>(" { \"files\" : { \"b\" : [1, 2, \"" + digest + "\"] , \"a\":{\"sha256\":\"" +
                                        digest + "\",\"modified\":0,\"size\":3,\"x\":{}}}, \"format\" : 1 }\n");
  // Here b is in array form, a has its fields out of order plus an unknown one, and b comes before
  // a. The output sorts them and writes every optional field.
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ(
      serialize_client_index(*loose),
      R"({"format":1,"version":null,"files":{"a":{"size":3,"modified":0,"sha256":")" + digest +
          R"(","chunkSizes":null,"languageMask":0,"unknownLanguage":false},"b":{"size":1,"modified":2,"sha256":")" +
          digest + R"(","chunkSizes":null,"languageMask":0,"unknownLanguage":false}},"language":null})");
}

// The same breach reads as the empty index from disk and is refused when written.
TEST(ClientIndexFile, InvalidIndexReadsAsEmptyAndIsRefusedOnWrite) {
  const IndexEntry good{1, 0, kDigest, std::nullopt, 0, false};
  // Starts from a valid index with one entry and applies a single change, so that a refusal can be
  // put down to that change alone.
  auto with = [&](std::function<void(ClientIndex&)> change) {
    ClientIndex index;
    index.version = "v";
    index.files.emplace("data/a.txt", good);
    change(index);
    return index;
  };
  // The expected message also tells which check refused: the index as a whole, an entry, or the
  // rules for release paths.
  const struct {
    const char* breach;
    ClientIndex index;
    std::string message;
  } cases[] = {
      {"format 2", with([](ClientIndex& i) { i.format = 2; }), "Некорректный индекс"},
      {"200,001 files", with([&](ClientIndex& i) {
         // Counts from 1 up to and including the limit. With data/a.txt already present that makes
         // one entry too many.
         for (std::size_t n = 1; n <= kMaxIndexFiles; ++n) i.files.emplace("f/" + std::to_string(n), good);
       }),
       "Некорректный индекс"},
      {"paths equal but for case", with([&](ClientIndex& i) { i.files.emplace("Data/A.txt", good); }),
       "Некорректная запись индекса"},
      {"paths equal but for non-ASCII case", with([&](ClientIndex& i) {
         i.files.emplace("Ä/x", good);
         i.files.emplace("ä/x", good);
       }),
       "Некорректная запись индекса"},
      {"upper-case digest", with([&](ClientIndex& i) { i.files["data/a.txt"].sha256[5] = 'A'; }),
       "Некорректная запись индекса"},
      {"short digest", with([&](ClientIndex& i) { i.files["data/a.txt"].sha256.pop_back(); }),
       "Некорректная запись индекса"},
      {"size 2^63", with([&](ClientIndex& i) { i.files["data/a.txt"].size = std::uint64_t{1} << 63; }),
       "Некорректная запись индекса"},
      {"path with ..", with([&](ClientIndex& i) { i.files.emplace("data/../b", good); }), "Недопустимый путь выпуска"},
      {"device name", with([&](ClientIndex& i) { i.files.emplace("data/nul.txt", good); }),
       "Имя устройства Windows в выпуске"},
  };
  test::TempDir dir;
  auto lock = lock_client_update_exclusive(dir / "game");
  ASSERT_TRUE(lock);
  ClientIndex stored = with([](ClientIndex&) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.breach);
    // Written again in each round, because the end of the previous round put a broken index in its
    // place.
    ASSERT_TRUE(write_client_index(stored, lock->service()));
    auto refused = write_client_index(c.index, lock->service());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    // If the read failed, value_or would give an empty index, which differs from the stored one by
    // its version and entry, so a failure cannot pass unnoticed.
    EXPECT_EQ(read_client_index(lock->service()).value_or(ClientIndex{}), stored) << "the old index stays";

    // Puts the broken index on disk directly, going round the check in write_client_index, so that
    // the reader has to find the breach by itself.
    dir.write("game/.tarnell/state.json", serialize_client_index(c.index));
    auto read = read_client_index(lock->service());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, ClientIndex{});
  }
  // state.json is one of the two entries. The lock is still held here, and a temporary file left
  // by any refused write would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "game/.tarnell"), fs::directory_iterator()), 2)
      << "no temporary file is left behind";

  // The limit itself is a valid index.
  ClientIndex largest;
  // Counts from 0 and adds nothing else, so this is exactly the limit, one entry fewer than the
  // refused case above.
  for (std::size_t n = 0; n < kMaxIndexFiles; ++n) largest.files.emplace("f/" + std::to_string(n), good);
  ASSERT_TRUE(write_client_index(largest, lock->service()));
  EXPECT_EQ(read_client_index(lock->service()).value_or(ClientIndex{}), largest);
}

TEST(IndexTime, FromTheFileTimeAndNeverForTimesBefore1970) {
  using platform::FileTime;
  // Index times count units of 100 ns, and this is the value for the start of 1970. One second
  // adds 10,000,000 and 250 ns adds 2, the remainder being cut off, which gives the number ending
  // in 010000002.
  EXPECT_EQ(index_time(FileTime{0, 0}), std::optional<std::int64_t>(621'355'968'000'000'000));
  EXPECT_EQ(index_time(FileTime{1, 250}), std::optional<std::int64_t>(621'355'968'010'000'002));
  // One nanosecond before 1970 already has no index time. Neither has the largest second count,
  // which would overflow once multiplied by 10,000,000.
  EXPECT_EQ(index_time(FileTime{-1, 999'999'999}), std::nullopt);
  EXPECT_EQ(index_time(FileTime{std::numeric_limits<std::int64_t>::max(), 0}), std::nullopt);
  EXPECT_EQ(index_modified(FileTime{-1, 0}), kModifiedUnknown);
  // The comparison is made in whole units: 299 ns is still 2 units and matches, 300 ns is 3 and
  // does not.
  EXPECT_TRUE(modified_matches(621'355'968'010'000'002, FileTime{1, 299}));
  EXPECT_FALSE(modified_matches(621'355'968'010'000'002, FileTime{1, 300}));
  // What is recorded for a file from before 1970 matches no time at all, its own included.
  for (FileTime t : {FileTime{-1, 0}, FileTime{-86'400, 0}, FileTime{0, 0}, FileTime{1'700'000'000, 0}})
    EXPECT_FALSE(modified_matches(index_modified(FileTime{-1, 0}), t));
}

TEST(PutIndexEntry, SameEntryChangesNothingAndOtherCasesAreReplaced) {
  const IndexEntry a{1, 2, kDigest, std::nullopt, 0, false};
  // Differs from a only in having an empty block list where a has none, the smallest difference
  // that must still count as a change.
  IndexEntry b = a;
  b.chunkSizes = std::vector<std::uint64_t>{};

  std::map<std::string, IndexEntry> files{{"data/A.TXT", a}, {"other", a}};
  // The result says whether the map changed, so putting an identical entry under the same spelling
  // gives false.
  EXPECT_FALSE(put_index_entry(files, "data/A.TXT", a));
  EXPECT_TRUE(put_index_entry(files, "data/A.TXT", b)) << "an empty block list is not an absent one";
  // The content differs from what is stored, and so does the spelling. The old key must go, or the
  // map would hold two paths for one file and fail validation.
  EXPECT_TRUE(put_index_entry(files, "DATA/a.txt", a));
  EXPECT_EQ(files, (std::map<std::string, IndexEntry>{{"DATA/a.txt", a}, {"other", a}}));
  EXPECT_TRUE(put_index_entry(files, "Straße/Ä", a));
  EXPECT_TRUE(put_index_entry(files, "straße/ä", a));
  // DATA/a.txt, other and straße/ä: the second spelling took the place of the first instead of
  // adding a fourth entry.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(files.contains("straße/ä"));

  // The editor for many files behaves the same, step by step.
  const std::vector<std::pair<std::string, IndexEntry>> steps = {
      {"a/X", a},        {"a/x", a}, {"a/x", a}, {"A/x", b}, {"b", a}, {"B", b}, {"K.dat", a},
      {"\u212a.dat", a}, {"b", b},   {"ß", a},   {"SS", a},  {"ä", b}, {"Ä", b}, {"ä", b},
  };
  // Both maps start equal, and put_index_entry on the first is the reference for the editor. The
  // steps include the Kelvin sign against K and ß against SS, where ways of folding case can
  // differ; the test asks that both agree, not which answer is right.
  std::map<std::string, IndexEntry> one_by_one{{"a/x", b}, {"Z", a}}, edited = one_by_one;
  // The editor works on this map in place, so it must be built after the map is filled. The map is
  // compared after every put, which means the editor may not hold changes back until the end.
  IndexFilesEditor editor(edited);
  for (const auto& [path, entry] : steps) {
    EXPECT_EQ(editor.put(path, entry), put_index_entry(one_by_one, path, entry)) << path;
    EXPECT_EQ(edited, one_by_one) << path;
  }
}

}  // namespace
}  // namespace tarnell::client
