// The crash watcher with a fake game: registration and its state files, and the scan of the
// game's crash requests and hook log into reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "common/temp_dir.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "support/hex.hpp"

namespace tarnell::diagnostics {
namespace {

namespace fs = std::filesystem;

// Whole seconds since the epoch, the unit of the times passed to registration and scans and
// written into requests. The cast drops the fraction of a second.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Repeats the character 32 times to make the correlation, so 'a' gives an id that registration
// accepts and 'A' one that it refuses. The empty fourth value ends up as "protection" in the state
// files, and 77 as the account id.
Context context_of(char c) { return Context{std::string(32, c), "2.1.21", "591.3", "", "windows", "x86", "ru", 77}; }

// Pads the number with zeros to 32 lower-case hexadecimal digits: 7 becomes 31 zeros and a 7. The
// buffer has one byte more for the terminating zero.
std::string hex_id(int n) {
  char name[33];
  std::snprintf(name, sizeof name, "%032x", n);
  return name;
}

// Tests that depend on a log's age set it here instead of waiting. The file clock may count from
// another epoch than the system clock, so the time has to be converted before it is stored.
void set_write_time(const fs::path& path, std::int64_t unix_seconds) {
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// The game's side: its folders under a temporary folder, and what it leaves behind.
struct FakeGame {
  // Members are initialized in the order of their declaration, and the paths below are built from
  // this folder, as the client is from the reports path. Keep that order. The folder is also
  // destroyed last, after the client that works in it.
  test::TempDir dir;
  fs::path game = dir.path() / "Lineage II";
  fs::path system = game / "system";
  fs::path executable = system / "L2.exe";
  fs::path reports = dir.path() / "data" / "diagnostics" / "live";
  // Creating the client also creates the reports folder with its parents, so tests may write state
  // files there before a launch is registered.
  ReportClient client = *new_report_client(reports, "https://diag.example/ingest", false);
  // Taken once, so every expected time and age limit in a test counts from the same second. A
  // fresh clock reading in each call could push a 120-second edge over to 121.
  std::uint64_t now = unix_now();

  // Registration refuses an executable in a folder that does not exist, so the system folder and a
  // two-byte L2.exe are put there before a test can call launch().
  FakeGame() {
    fs::create_directories(system);
    std::ofstream(executable) << "MZ";
  }

  // Passing 0 as the time means the fixed "now". Call this before write_request() or crash():
  // registration makes the request folder, and an output stream does not create missing folders.
  Result<std::string> launch(char correlation = 'a', std::uint64_t at = 0) {
    return register_game_launch(client.crash_watch, executable, context_of(correlation), at ? at : now);
  }
  fs::path request_folder(char correlation = 'a') const {
    return game / ".tarnell" / "crash-reports" / std::string(32, correlation);
  }
  // The id here sets only the file's name, while the JSON carries its own, which lets a test make
  // the two disagree. The temporary stream closes at the end of its statement, so the bytes are on
  // file before the path is returned.
  fs::path write_request(const std::string& id, const std::string& json, char correlation = 'a') const {
    auto path = request_folder(correlation) / (id + ".json");
    std::ofstream(path, std::ios::binary) << json;
    return path;
  }
  // Nothing is escaped, so the log name must already be in JSON form. A backslash followed by the
  // letter n reaches the parser as an escape and becomes a real line feed.
  static std::string request_json(const std::string& id, std::uint64_t time, const std::string& log) {
    return R"({"format":1,"id":")" + id + R"(","time":)" + std::to_string(time) + R"(,"error":")" + log + R"("})";
  }
  fs::path write_log(const std::string& name, const std::string& bytes) const {
    auto path = system / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A valid request with its crash log, as the game leaves them after a crash.
  fs::path crash(const std::string& id, const std::string& text = "Access violation at 0x0041A2B3\n",
                 char correlation = 'a') const {
    // The log's name is fixed, so a second call overwrites the text of the first and several
    // requests end up pointing at one log.
    write_log("L2_20240131_235959.txt", text);
    return write_request(id, request_json(id, now, "L2_20240131_235959.txt"), correlation);
  }
  // Appends, as a running game would, so the file grows past the saved cursor. A test that needs a
  // shorter log has to truncate it itself.
  void hook(const std::string& text) const {
    std::ofstream(system / "zep_hook.log", std::ios::binary | std::ios::app) << text;
  }

  // A later time can be passed to reach expiry or the next minute without waiting. The clock is
  // not consulted, and file write times stay real.
  Status scan(std::uint64_t at = 0) { return collect_crash_and_hook_reports(client, at ? at : now); }
  // Reads the reports back from disk through the parser, so tests see what was stored and not what
  // is in memory. Tests that look at reports[1] count on the listing giving the later report last.
  std::vector<Pending> stored() const {
    std::vector<Pending> out;
    auto listed = list_pending_reports(reports);
    // The fatal ASSERT macros work only in functions that return void, so the failure is recorded
    // here and the next line leaves by hand.
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& path : *listed) {
      auto p = parse_pending_report(read(path));
      EXPECT_TRUE(p) << path;
      if (p) out.push_back(std::move(*p));
    }
    return out;
  }
  // Gives the raw bytes. A file that cannot be opened reads as an empty string, so a missing state
  // file shows up as a failed comparison.
  std::string read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// ---- registration and the state files ----

TEST(RegisterGameLaunch, MakesTheRequestFolderAndWritesBothStateFiles) {
  FakeGame g;
  // 9,999 letters and a line feed make 10,000 bytes before the launch. The cursor must start at
  // the log's end, hence the offset 10000 expected below.
  g.hook(std::string(9999, 'x') + "\n");
  auto correlation = g.launch();
  ASSERT_TRUE(correlation) << correlation.error().full_text();
  EXPECT_EQ(*correlation, std::string(32, 'a'));
  EXPECT_TRUE(fs::is_directory(g.request_folder()));

  const std::string context =
      R"({"correlation":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","launcher":"2.1.21","client":"591.3","protection":"",)"
      R"("os":"windows","arch":"x86","language":"ru","accountId":77})";
  // 604,800 seconds are seven days of 86,400. The launch and the cursor expire at the same moment.
  const std::string n = std::to_string(g.now), e = std::to_string(g.now + 604800);
  // Compared as exact text, so a changed key order, an added space or a number written as a string
  // fails here even if it would still load.
  EXPECT_EQ(g.read(g.reports / "crash-contexts.state"), "[{\"systemDirectory\":\"" + g.system.native() +
                                                            "\",\"context\":" + context + ",\"created\":" + n +
                                                            ",\"expires\":" + e + "}]");
  EXPECT_EQ(g.read(g.reports / "zep-cursor.state"), "{\"path\":\"" + (g.system / "zep_hook.log").native() +
                                                        "\",\"offset\":10000,\"context\":" + context +
                                                        ",\"expires\":" + e + "}");

  // Loaded again, as after a restart.
  auto loaded = load_crash_watch_state(g.reports, g.now);
  ASSERT_EQ(loaded.launches.size(), 1u);
  EXPECT_EQ(loaded.launches[0].systemDirectory, g.system);
  ASSERT_TRUE(loaded.cursor);
  EXPECT_EQ(loaded.cursor->offset, 10000u);
}

TEST(RegisterGameLaunch, RefusesOtherExecutablesAndCorrelations) {
  FakeGame g;
  // The game's executable is recognized in any mix of letter case, but a longer name such as
  // l2game.exe is not, though that file exists too. Both are created so that a missing file cannot
  // explain the result.
  std::ofstream(g.system / "l2.EXE") << "MZ";
  std::ofstream(g.system / "l2game.exe") << "MZ";
  EXPECT_TRUE(register_game_launch(g.client.crash_watch, g.system / "l2.EXE", context_of('b'), g.now));

  // Each case breaks one thing: the name, the folder, the letter case of the correlation, the
  // absolute path, or the ban on "..". The last path does lead to the real executable and is
  // refused for its form alone.
  struct Case {
    fs::path executable;
    char correlation;
    std::string error;
  } cases[] = {
      {g.system / "l2game.exe", 'a', "Некорректный контекст игры"},
      {g.system / "missing" / "L2.exe", 'a', "Некорректный контекст игры"},
      {g.system / "L2.exe", 'A', "Некорректный контекст игры"},
      {"system/L2.exe", 'a', "Нужна абсолютная папка без переходов к родителю"},
      {g.system / ".." / "system" / "L2.exe", 'a', "Нужна абсолютная папка без переходов к родителю"},
  };
  for (const auto& c : cases) {
    auto got = register_game_launch(g.client.crash_watch, c.executable, context_of(c.correlation), g.now);
    ASSERT_FALSE(got) << c.executable;
    EXPECT_EQ(got.error().message, c.error) << c.executable;
  }
  // The one entry is the l2.EXE launch from above. A refused registration must leave the list as
  // it was.
  EXPECT_EQ(g.client.crash_watch.launches.size(), 1u);
}

TEST(RegisterGameLaunch, KeepsSixteenLaunchesAndReplacesARepeatedCorrelation) {
  FakeGame g;
  // Sixteen different digits and then '0' again, so the last registration meets a full list and a
  // known correlation together.
  const char names[] = "0123456789abcdef0";
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(g.launch(names[i], g.now + i));
  ASSERT_EQ(g.client.crash_watch.launches.size(), 16u);
  // The 17th registration repeated '0': its earlier entry went, not the oldest other one.
  EXPECT_EQ(g.client.crash_watch.launches.front().context.correlation, std::string(32, '1'));
  // A repeated correlation moves to the end as the newest launch, which makes '1' the oldest and
  // the next to be pushed out.
  EXPECT_EQ(g.client.crash_watch.launches.back().context.correlation, std::string(32, '0'));
  Context fresh = context_of('a');
  fresh.correlation = std::string(16, '1') + std::string(16, '2');  // new: the oldest ('1') goes
  ASSERT_TRUE(register_game_launch(g.client.crash_watch, g.executable, fresh, g.now + 20));
  EXPECT_EQ(g.client.crash_watch.launches.size(), 16u);
  EXPECT_EQ(g.client.crash_watch.launches.front().context.correlation, std::string(32, '2'));
  EXPECT_EQ(load_crash_watch_state(g.reports, g.now + 20).launches.size(), 16u);
}

// Loading treats two kinds of bad data differently: an entry of the right shape with unacceptable
// values is dropped alone, while one of the wrong shape costs the whole list.
TEST(LoadCrashWatchState, KeepsOnlyValidLaunchesAndAMatchingCursor) {
  FakeGame g;
  const std::uint64_t now = g.now;
  // Builds one launch entry as text, so a test can store times and folders that registration would
  // not write. An empty folder argument stands for the game's own system folder.
  auto launch = [&](char c, std::uint64_t created, std::uint64_t expires, std::string folder = "") {
    std::string ctx =
        R"({"correlation":")" + std::string(32, c) +
        R"(","launcher":"1","client":"","protection":"","os":"windows","arch":"x86","language":"ru","accountId":null})";
    return "{\"systemDirectory\":\"" + (folder.empty() ? g.system.native() : folder) + "\",\"context\":" + ctx +
           ",\"created\":" + std::to_string(created) + ",\"expires\":" + std::to_string(expires) + "}";
  };
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(g.reports / name, std::ios::binary) << text;
  };
  // Expiry must be exactly 604,800 seconds after creation, so '2' falls out by one second. A
  // creation time may lie up to 300 seconds ahead of the clock: '4' stays and '3', at 301, goes.
  // '5' goes for its relative folder.
  write("crash-contexts.state", "[" + launch('1', now - 10, now - 10 + 604800) + "," +
                                    launch('2', now - 10, now - 10 + 604799) + "," +    // expires one short
                                    launch('3', now + 301, now + 301 + 604800) + "," +  // too far ahead
                                    launch('4', now + 300, now + 300 + 604800) + "," +
                                    launch('5', now, now + 604800, "relative/system") + "]");
  // The cursor belongs to launch '4' by correlation, but carries another launcher name, an expiry
  // long past and an unknown key. None of these may stop it from loading, because the launch is
  // the authority for context and expiry.
  write(
      "zep-cursor.state",
      R"({"path":")" + (g.system / "zep_hook.log").native() +
          R"(","offset":42,"context":{"correlation":"44444444444444444444444444444444","launcher":"x","client":"","protection":"","os":"","arch":"","language":"","accountId":null},"expires":1,"extra":[1]})");
  auto state = load_crash_watch_state(g.reports, now);
  ASSERT_EQ(state.launches.size(), 2u);
  EXPECT_EQ(state.launches[0].context.correlation, std::string(32, '1'));
  EXPECT_EQ(state.launches[1].context.correlation, std::string(32, '4'));
  // The cursor takes its launch's context and expiry in place of its own.
  ASSERT_TRUE(state.cursor);
  EXPECT_EQ(state.cursor->offset, 42u);
  EXPECT_EQ(state.cursor->context.launcher, "1");
  EXPECT_EQ(state.cursor->expires, now + 300 + 604800);

  // A cursor on another folder's hook log is dropped; one malformed launch spoils the file.
  write(
      "zep-cursor.state",
      R"({"path":"/elsewhere/zep_hook.log","offset":42,"context":{"correlation":"44444444444444444444444444444444","launcher":"x","client":"","protection":"","os":"","arch":"","language":"","accountId":null},"expires":1})");
  EXPECT_FALSE(load_crash_watch_state(g.reports, now).cursor);
  // The number in place of a folder also takes the valid launch '1' down with it, unlike the
  // out-of-range entries above.
  write("crash-contexts.state", "[" + launch('1', now, now + 604800) + ",{\"systemDirectory\":1}]");
  EXPECT_TRUE(load_crash_watch_state(g.reports, now).launches.empty());
  write("zep-cursor.state", "null");
  EXPECT_FALSE(load_crash_watch_state(g.reports, now).cursor);
}

// ---- crash requests ----

TEST(CrashRequestScan, TurnsARequestIntoARequestedReportAndDeletesIt) {
  FakeGame g;
  ASSERT_TRUE(g.launch());
  const std::string id = hex_id(7);
  // The log is UTF-16 in little-endian order: a two-byte mark, then six characters in 12 bytes.
  // The lengths are given because the text holds zero bytes, at which a plain literal would end.
  // Decoded, it is "Crash" and a line feed.
  auto request = g.crash(id, std::string("\xFF\xFE", 2) + std::string("C\0r\0a\0s\0h\0\n\0", 12));
  ASSERT_TRUE(g.scan());

  auto reports = g.stored();
  ASSERT_EQ(reports.size(), 1u);
  const Pending& p = reports[0];
  EXPECT_EQ(p.event.id, id);
  EXPECT_EQ(p.event.time, g.now);
  EXPECT_EQ(p.event.source, "client");
  EXPECT_EQ(p.event.stage, "crash");
  EXPECT_EQ(p.event.code, "CLIENT_CRASH");
  EXPECT_EQ(p.event.message, "Client crash report");
  EXPECT_EQ(p.event.details, "Crash\n");
  EXPECT_EQ(p.event.correlation, std::string(32, 'a'));
  EXPECT_TRUE(p.requested);
  EXPECT_FALSE(fs::exists(request));
  EXPECT_TRUE(fs::exists(g.system / "L2_20240131_235959.txt"));  // crash logs are never deleted
}

// Every entry writes a request that would pass but for the flaw it is named after. A refused
// request stays in the folder, and the scan still succeeds, since bad input from the game is no
// failure of the scan.
TEST(CrashRequestScan, LeavesMalformedOversizedStaleAndUnrelatedRequestsAlone) {
  struct Case {
    std::string what;
    std::function<void(FakeGame&, const std::string& id)> write;
  } cases[] = {
      {"id differs from the name",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_235959.txt", "crash\n");
         // The file is named after id 5 while the JSON inside says 99.
         g.write_request(id, FakeGame::request_json(hex_id(99), g.now, "L2_20240131_235959.txt"));
       }},
      {"2,049 bytes",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_235959.txt", "crash\n");
         std::string json = FakeGame::request_json(id, g.now, "L2_20240131_235959.txt");
         // The spaces go in before the closing brace, where JSON allows them, and bring the text
         // to exactly 2,049 bytes. It stays well formed, so size is the only ground for refusal.
         json.insert(json.size() - 1, std::string(2049 - json.size(), ' '));
         g.write_request(id, json);
       }},
      {"an unknown key",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_235959.txt", "crash\n");
         std::string json = FakeGame::request_json(id, g.now, "L2_20240131_235959.txt");
         json.insert(json.size() - 1, ",\"more\":1");
         g.write_request(id, json);
       }},
      {"format 2",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_235959.txt", "crash\n");
         std::string json = FakeGame::request_json(id, g.now, "L2_20240131_235959.txt");
         // Ten is the length of the quoted key, the colon and the digit, so just the version
         // changes.
         json.replace(json.find("\"format\":1"), 10, "\"format\":2");
         g.write_request(id, json);
       }},
      {"older than its launch",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_235959.txt", "crash\n");
         // The launch was registered at g.now, so this request claims to be 121 seconds older than
         // the launch it belongs to.
         g.write_request(id, FakeGame::request_json(id, g.now - 121, "L2_20240131_235959.txt"));
       }},
      {"30 February",
       [](FakeGame& g, const std::string& id) {
         // 2024 is a leap year, yet February still ends on the 29th. The digits fit the name's
         // shape, so the calendar date itself has to be checked.
         g.write_log("L2_20240230_120000.txt", "crash\n");
         g.write_request(id, FakeGame::request_json(id, g.now, "L2_20240230_120000.txt"));
       }},
      {"hour 24",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_240000.txt", "crash\n");
         g.write_request(id, FakeGame::request_json(id, g.now, "L2_20240131_240000.txt"));
       }},
      {"a log name ending in a line feed",
       [](FakeGame& g, const std::string& id) {
         // The file on disk really has a line feed in its name, and the escaped form in the JSON
         // decodes to the same name. The log can thus be found, and only a strict check of the
         // whole name turns it down.
         g.write_log("L2_20240131_235959.txt\n", "crash\n");
         g.write_request(id, FakeGame::request_json(id, g.now, "L2_20240131_235959.txt\\n"));
       }},
      {"a log written 121 s before the launch",
       [](FakeGame& g, const std::string& id) {
         // The name carries the same date as in the tests that pass, so it is the file's write
         // time that is compared with the launch.
         set_write_time(g.write_log("L2_20240131_235959.txt", "crash\n"), static_cast<std::int64_t>(g.now) - 121);
         g.write_request(id, FakeGame::request_json(id, g.now, "L2_20240131_235959.txt"));
       }},
      {"a blank log",
       [](FakeGame& g, const std::string& id) {
         g.write_log("L2_20240131_235959.txt", " \r\n\t\n");
         g.write_request(id, FakeGame::request_json(id, g.now, "L2_20240131_235959.txt"));
       }},
  };
  // A new game for each case keeps leftover files and the client's record of recent reports from
  // affecting the next one.
  for (const auto& c : cases) {
    FakeGame g;
    ASSERT_TRUE(g.launch());
    const std::string id = hex_id(5);
    c.write(g, id);
    ASSERT_TRUE(g.scan()) << c.what;
    EXPECT_TRUE(g.stored().empty()) << c.what;
    EXPECT_TRUE(fs::exists(g.request_folder() / (id + ".json"))) << c.what;
  }

  // The edges that pass: a log 120 s older than the launch, a name in other letter case.
  FakeGame g;
  ASSERT_TRUE(g.launch());
  set_write_time(g.write_log("l2_20240131_235959.TXT", "crash\n"), static_cast<std::int64_t>(g.now) - 120);
  // The request must spell the log's name just as the file does, since Linux file systems normally
  // tell letter case apart.
  g.write_request(hex_id(6), FakeGame::request_json(hex_id(6), g.now, "l2_20240131_235959.TXT"));
  ASSERT_TRUE(g.scan());
  EXPECT_EQ(g.stored().size(), 1u);
}

TEST(CrashRequestScan, ARequestRewrittenWhileReadStays) {
  FakeGame g;
  ASSERT_TRUE(g.launch());
  const std::string id = hex_id(3);
  auto path = g.crash(id);
  const std::string first = g.read(path);
  // One added line feed leaves the JSON's meaning as it was. The comparison is therefore of bytes,
  // not of parsed content, and any rewrite keeps the file.
  std::ofstream(path, std::ios::binary) << first << "\n";  // the game wrote it again meanwhile
  // Success here means that nothing went wrong, not that the file was removed, so its presence is
  // checked separately.
  ASSERT_TRUE(remove_request_if_unchanged(g.request_folder(), id + ".json", first));
  EXPECT_TRUE(fs::exists(path));
  ASSERT_TRUE(remove_request_if_unchanged(g.request_folder(), id + ".json", first + "\n"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(CrashRequestScan, SixteenRequestsPerScanAndARequestNotStoredIsTriedAgain) {
  FakeGame g;
  ASSERT_TRUE(g.launch());
  // All twenty requests name one log, which holds "crash 20" by the time of the scan. Equal text
  // under different ids must still give separate reports.
  for (int i = 1; i <= 20; ++i) g.crash(hex_id(i), "crash " + std::to_string(i) + "\n");
  ASSERT_TRUE(g.scan());
  EXPECT_EQ(g.stored().size(), 16u);
  // The four requests left over from the first scan are picked up at the same clock time, so the
  // limit of sixteen applies to a scan and not to a period.
  ASSERT_TRUE(g.scan());
  EXPECT_EQ(g.stored().size(), 20u);
  EXPECT_TRUE(fs::is_empty(g.request_folder()));

  // The recording takes nothing more in this minute: the request waits for a later scan.
  g.crash(hex_id(21));
  // Sixty-four entries stamped with the current second use up what may be recorded in this minute.
  // Their keys and ids differ from the real ones, so the request is held back by the count and not
  // taken for a duplicate.
  for (int i = 0; i < 64; ++i)
    g.client.recent_reports.emplace("filler" + std::to_string(i), std::make_pair(g.now, hex_id(900 + i)));
  ASSERT_TRUE(g.scan());
  EXPECT_TRUE(fs::exists(g.request_folder() / (hex_id(21) + ".json")));
  // Emptying the record makes room without moving the clock. The request is deleted only now,
  // after its report could be stored.
  g.client.recent_reports.clear();
  ASSERT_TRUE(g.scan());
  EXPECT_FALSE(fs::exists(g.request_folder() / (hex_id(21) + ".json")));
}

TEST(CrashRequestScan, LinksInTheGameFolderAreNotFollowed) {
  FakeGame g;
  ASSERT_TRUE(g.launch());
  // The request folder swapped for a link to a folder holding a valid request.
  fs::path elsewhere = g.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The request is made the normal way and then moved, so it is valid and its log is in place.
  // Only the link stands between it and a report.
  g.crash(hex_id(1));
  fs::rename(g.request_folder() / (hex_id(1) + ".json"), elsewhere / (hex_id(1) + ".json"));
  fs::remove(g.request_folder());
  fs::create_directory_symlink(elsewhere, g.request_folder());
  // The hook log a link to a log full of errors.
  std::ofstream(g.dir.path() / "other.log") << "fatal error\n";
  // Removing a file that is not there is no error, whereas creating a link over an existing name
  // would be.
  fs::remove(g.system / "zep_hook.log");
  fs::create_symlink(g.dir.path() / "other.log", g.system / "zep_hook.log");
  ASSERT_TRUE(g.scan());
  EXPECT_TRUE(g.stored().empty());
  // The request behind the link must be neither reported nor deleted: a scan that followed links
  // could remove files outside the game's folder.
  EXPECT_TRUE(fs::exists(elsewhere / (hex_id(1) + ".json")));
}

TEST(DecodeCrashText, ByteOrderMarksAndInvalidSequences) {
  // Little-endian UTF-16: 'A', the pair D83D DE00 for one character beyond 16 bits, 'B', and a
  // lone D800 that becomes U+FFFD. That is 12 bytes with the mark. The literals are split because
  // a hex escape would swallow a following A or B as another digit.
  EXPECT_EQ(decode_crash_text(std::string("\xFF\xFE"
                                          "A\0\x3D\xD8\x00\xDE"
                                          "B\0\x00\xD8",
                                          12)),
            "A\xF0\x9F\x98\x80"
            "B\xEF\xBF\xBD");
  EXPECT_EQ(decode_crash_text(std::string("\xFE\xFF\0A\0", 5)), "A");  // odd last byte dropped
  EXPECT_EQ(decode_crash_text("\xEF\xBB\xBFtext"), "text");
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. Only the stray byte is replaced,
  // and the bracket survives.
  EXPECT_EQ(decode_crash_text("a\xC3("), "a\xEF\xBF\xBD(");
}

// ---- the hook log ----

TEST(HookLogScan, ReportsOnlyNewErrorLinesAndTheCursorSurvivesRestarts) {
  FakeGame g;
  g.hook("old: fatal error before the start\n");
  ASSERT_TRUE(g.launch());
  // The middle two lines match. The last one does not, since "errors" and "errorless" contain the
  // word without being it. The message drops the carriage return, while the details keep the new
  // text byte for byte.
  g.hook("ok line\nzep: connection failed\r\nCannot open pipe\nerrors are words too: errorless\n");
  ASSERT_TRUE(g.scan());
  auto reports = g.stored();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].event.source, "zep");
  EXPECT_EQ(reports[0].event.stage, "native.log");
  EXPECT_EQ(reports[0].event.code, "ZEP_ERROR");
  EXPECT_EQ(reports[0].event.message, "zep: connection failed\nCannot open pipe");
  EXPECT_EQ(reports[0].event.details,
            "ok line\nzep: connection failed\r\nCannot open pipe\nerrors are words too: errorless\n");
  EXPECT_FALSE(reports[0].requested);

  // A restart: the cursor comes back from its file, and the next lines only are read; a partial
  // line waits for its end.
  const std::uint64_t size = fs::file_size(g.system / "zep_hook.log");
  // Replacing the whole state with what the file holds proves that the scan saved the moved cursor
  // and not just changed it in memory.
  g.client.crash_watch = load_crash_watch_state(g.reports, g.now);
  ASSERT_TRUE(g.client.crash_watch.cursor);
  EXPECT_EQ(g.client.crash_watch.cursor->offset, size);
  g.hook("access denied by the kernel");
  ASSERT_TRUE(g.scan(g.now + 100));
  EXPECT_EQ(g.stored().size(), 1u);
  EXPECT_EQ(g.client.crash_watch.cursor->offset, size);
  // The leading line feed completes the waiting line. As the cursor had stayed before it, the line
  // is now read whole and reported once.
  g.hook("\nquiet line\n");
  ASSERT_TRUE(g.scan(g.now + 100));
  reports = g.stored();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].event.message, "access denied by the kernel");
  EXPECT_EQ(load_crash_watch_state(g.reports, g.now + 100).cursor->offset, fs::file_size(g.system / "zep_hook.log"));

  // Lines without a match move the cursor and give no report.
  g.hook("all good\n");
  ASSERT_TRUE(g.scan(g.now + 200));
  EXPECT_EQ(g.stored().size(), 2u);
  EXPECT_EQ(g.client.crash_watch.cursor->offset, fs::file_size(g.system / "zep_hook.log"));
}

TEST(HookLogScan, TruncatedLogLongGrowthEightLinesAndAnExpiredCursor) {
  FakeGame g;
  g.hook(std::string(5000, '.') + "\n");
  ASSERT_TRUE(g.launch());
  // Truncated below the cursor: read again from its start.
  std::ofstream(g.system / "zep_hook.log", std::ios::binary | std::ios::trunc) << "new log: fatal\n";
  ASSERT_TRUE(g.scan());
  ASSERT_EQ(g.stored().size(), 1u);
  EXPECT_EQ(g.stored()[0].event.message, "new log: fatal");

  // 200,000 new bytes: only the last 65,536 are looked at.
  std::string grown = "early exception here\n" + std::string(200000 - 40, 'x') + "\n";
  for (int i = 1; i <= 12; ++i) grown += "line " + std::to_string(i) + " failed\n";
  g.hook(grown);
  ASSERT_TRUE(g.scan(g.now + 100));
  auto reports = g.stored();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].event.message.find("early"), std::string::npos);
  EXPECT_EQ(reports[1].event.message,
            "line 1 failed\nline 2 failed\nline 3 failed\nline 4 failed\nline 5 failed\nline 6 failed\nline 7 failed\n"
            "line 8 failed");

  // An expired cursor is neither read nor moved.
  const std::uint64_t offset = g.client.crash_watch.cursor->offset;
  g.hook("later error\n");
  // The launch was registered at g.now, so this is one second past its expiry. The new line would
  // match if it were read.
  ASSERT_TRUE(g.scan(g.now + 604801));
  EXPECT_EQ(g.client.crash_watch.cursor->offset, offset);
  EXPECT_EQ(g.stored().size(), 2u);
  EXPECT_TRUE(g.client.crash_watch.launches.empty());  // expired launches forgotten too
}

TEST(FirstMatchingLines, LineEndsAndLimit) {
  TextPattern pattern(R"((?i)\berror\b)");
  // Covers both line endings, an empty line and a last line without an end. That last line counts
  // here, so holding back a partial line is the hook scan's own work.
  const std::string text = "error one\r\nfine\nERROR two\n\nerror three";
  auto lines = first_matching_lines(text, pattern, 8);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "error one");
  EXPECT_EQ(lines[2], "error three");
  EXPECT_EQ(first_matching_lines(text, pattern, 1).size(), 1u);
  // "$" anchors at the true end only.
  TextPattern anchored(R"(^abc$)");
  EXPECT_TRUE(anchored.matches("abc"));
  // In Perl-style patterns "$" by default also matches before a final line feed, which would let a
  // name with one at its end pass as valid.
  EXPECT_FALSE(anchored.matches("abc\n"));
}

}  // namespace
}  // namespace tarnell::diagnostics
