// The launcher package download against a package server double (TLS with the test CA): the
// streamed checks, reuse, the interface checks before the rename, and a download killed in the
// middle of its body, after which the next run leaves no temporary behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/temp_dir.hpp"
#include "doubles/http_double.hpp"
#include "platform/process.hpp"
#include "release/interface_zips.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_package_download.hpp"
#include "release/release_server_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Response;

// The request path the double must see. The channel address is /updates/channel.json, so the
// relative file in request() has to resolve beside it to exactly this path.
constexpr const char* kRoute = "/updates/2.1.22/Tarnell-Launcher-2.1.22.tar.gz";

// Success becomes "<ok>", so one EXPECT_EQ checks the outcome and prints the error text when a
// download fails unexpectedly.
std::string message_of(const Status& s) { return s ? std::string("<ok>") : s.error().message; }

// Bytes that do not repeat in any short period.
std::string package_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  // A zero state would stay zero through the three shifts and give a body of zero bytes. The seeds
  // 1, 2 and 3 used here start nonzero and give different bodies, which lets a test make a file of
  // the right size with the wrong hash.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Matches only the last suffix, so "x.tar.gz.cc.tmp" counts while a finished "x.tar.gz" does not.
// A folder that does not exist yet yields an empty list instead of a throw. The order of the names
// is unspecified.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename().string());
  return out;
}

// Runs real downloads over TLS into a fresh temporary folder for each test. Members are destroyed
// in reverse order, so the fixture drops its channel handle before the server, the folder and the
// runtime.
class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = test::channel_handle(dir_ / "launcher-updates", server_.url("/updates/channel.json"),
                                   test::trusted_http_client());
  }

  // Describes the package the caller expects, not what the server will send: size and hash come
  // from the bytes given here, and a test makes a mismatch by routing a different response. The
  // time limits are generous, and tests of stalls shorten them.
  PackageDownload request(const std::string& bytes) {
    PackageDownload r;
    r.file = "2.1.22/Tarnell-Launcher-2.1.22.tar.gz";
    r.size = bytes.size();
    r.sha256 = sha256_hex(bytes);
    r.name = r.sha256 + ".tar.gz";
    r.progress = [this](std::uint64_t done, std::uint64_t total) {
      // Guards the list in case the callback runs on another thread than the one that later calls
      // last_progress().
      std::lock_guard lock(progress_mutex_);
      progress_.emplace_back(done, total);
    };
    r.head_time_limit = 5s;
    r.read_time_limit = 5s;
    return r;
  }
  // Blocks until the download has ended, so the folder can be examined as soon as this returns.
  // The request is taken by value because it is moved into the call, and tests reuse theirs
  // afterwards.
  Status download(PackageDownload r, CancellationToken cancel = {}) {
    return rt_.block_on(download_launcher_package(*handle_, std::move(r), cancel));
  }
  fs::path folder() const { return handle_->folder; }
  // Gives {0, 0} when nothing was reported, which cannot be mistaken for the final report of a
  // non-empty package.
  std::pair<std::uint64_t, std::uint64_t> last_progress() {
    std::lock_guard lock(progress_mutex_);
    return progress_.empty() ? std::pair<std::uint64_t, std::uint64_t>{} : progress_.back();
  }

  Runtime rt_{2};
  test::TempDir dir_;
  test::HttpDouble server_{{.tls = true}};
  std::shared_ptr<LauncherUpdateChannel> handle_;
  std::mutex progress_mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(PackageDownloadTest, StreamsIntoPlaceAndReplacesAStaleFile) {
  const std::string bytes = package_bytes(700'000);
  server_.route("GET", kRoute, Response::text(200, bytes, "application/octet-stream"));
  const PackageDownload r = request(bytes);
  // A file of the right size but other content is fetched again and replaced.
  dir_.write("launcher-updates/" + r.name, package_bytes(bytes.size(), 2));

  ASSERT_EQ(message_of(download(r)), "<ok>");
  EXPECT_EQ(test::file_bytes(folder() / r.name), bytes);
  EXPECT_TRUE(temporaries(folder()).empty());
  EXPECT_EQ(last_progress(), (std::pair<std::uint64_t, std::uint64_t>(bytes.size(), bytes.size())));
  EXPECT_EQ(server_.request_count(), 1u);
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests()[0].path, kRoute);

  // Present and matching: kept without a request.
  server_.clear_requests();
  // Without this the last check would pass on the report left by the first download. A kept file
  // must still report itself as complete.
  progress_.clear();
  ASSERT_EQ(message_of(download(r)), "<ok>");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(last_progress(), (std::pair<std::uint64_t, std::uint64_t>(bytes.size(), bytes.size())));
}

// The failures fall into three groups by message: refused on the response head, refused while the
// body is counted, and refused on the final hash. In each case the file already under the target
// name must survive unchanged.
TEST_F(PackageDownloadTest, EveryBadBodyFailsAndLeavesNoTemporary) {
  const std::string bytes = package_bytes(300'000);
  // At 13 bytes it can never match the 300,000 of the package, so it is not taken for a finished
  // download and each case does reach the server.
  const std::string old_target = "an older file";
  struct Case {
    const char* what;
    Response response;
    const char* message;
  };
  // The head announces 300,001 bytes where 300,000 are expected, so the general download error is
  // due, not the hash error.
  Response wrong_length = Response::text(200, bytes);
  wrong_length.content_length = std::to_string(bytes.size() + 1);
  // With no stated length the shortfall shows only at the end: 299,999 bytes stay within the size,
  // and the hash is what fails.
  Response short_body = Response::text(200, bytes.substr(0, bytes.size() - 1));
  short_body.omit_content_length = true;
  // Also without a stated length, so byte 300,001 is noticed only by counting while streaming,
  // which has its own message.
  Response long_body = Response::text(200, bytes + "x");
  long_body.omit_content_length = true;
  // The same 300,001 bytes as long_body, but with the length stated, so the head alone is enough
  // to refuse it.
  Response long_stated = Response::text(200, bytes + "x");
  const std::vector<Case> cases = {
      {"not found", Response::text(404, "no"), "Ошибка загрузки лаунчера"},
      {"server error", Response::text(500, "no"), "Ошибка загрузки лаунчера"},
      {"stated length differs", wrong_length, "Ошибка загрузки лаунчера"},
      {"longer body stated", long_stated, "Ошибка загрузки лаунчера"},
      {"wrong content of the right size", Response::text(200, package_bytes(bytes.size(), 3)),
       "Хеш пакета не совпадает"},
      {"one byte short", short_body, "Хеш пакета не совпадает"},
      {"one byte too many", long_body, "Превышен размер пакета"},
  };
  for (const Case& c : cases) {
    server_.route("GET", kRoute, c.response);
    PackageDownload r = request(bytes);
    // Written anew for each case, so that a target damaged by one case cannot affect the next.
    dir_.write("launcher-updates/" + r.name, old_target);
    EXPECT_EQ(message_of(download(r)), c.message) << c.what;
    EXPECT_TRUE(temporaries(folder()).empty()) << c.what;
    EXPECT_EQ(test::file_bytes(folder() / r.name), old_target) << c.what;
  }
}

TEST_F(PackageDownloadTest, StallsEndWithTheTimeOutAndCancellationEndsTheWait) {
  const std::string bytes = package_bytes(300'000);
  Response mid_body = Response::text(200, bytes);
  // The first 100,000 of 300,000 bytes arrive and then nothing, which exercises the read limit.
  // The other response holds back its head for 2 s and exercises the head limit.
  mid_body.stall_after = 100'000;
  Response no_head = Response::text(200, bytes);
  no_head.head_delay = 2s;
  for (const Response& stalled : {mid_body, no_head}) {
    server_.route("GET", kRoute, stalled);
    PackageDownload r = request(bytes);
    // Both limits are shortened because each response runs into a different one, and 500 ms is
    // well below the 2 s head delay.
    r.head_time_limit = 500ms;
    r.read_time_limit = 500ms;
    Status s = download(r);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().has_code("timeout")) << s.error().full_text();
    EXPECT_TRUE(temporaries(folder()).empty());
    EXPECT_FALSE(fs::exists(folder() / r.name));
    server_.release_stalls();
  }

  server_.route("GET", kRoute, mid_body);
  CancellationToken cancel;
  // The stall count runs on from the loop, so waiting for 2 means that this download has received
  // part of its body. Cancelling earlier could end it before it ever waits for data.
  std::thread canceller([&] {
    server_.wait_for_stalls(2);  // the first stalled in the loop above
    cancel.cancel();
  });
  Status s = download(request(bytes), cancel);
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // process. The request keeps its 5 s limits, so the cancellation message shows that the token,
  // not a time-out, ended the wait.
  canceller.join();
  EXPECT_EQ(message_of(s), "Операция отменена");
  EXPECT_TRUE(temporaries(folder()).empty());
  server_.release_stalls();
}

TEST_F(PackageDownloadTest, AnInterfacePackageMustPassItsChecksBeforeTheRename) {
  // Size and hash are computed from this very archive, so the transfer itself succeeds and only
  // the interface check can refuse it.
  const std::string broken = test::make_zip({{"index.html", "page only"}});
  server_.route("GET", kRoute, Response::text(200, broken));
  PackageDownload r = request(broken);
  r.name = r.sha256 + ".zip";
  r.interface_package = true;
  EXPECT_EQ(message_of(download(r)), "Нет точки входа интерфейса");
  EXPECT_FALSE(fs::exists(folder() / r.name));
  EXPECT_TRUE(temporaries(folder()).empty());

  const std::string good = test::make_zip(test::minimal_interface());
  server_.route("GET", kRoute, Response::text(200, good));
  // This replaces the whole request, so the name and the interface flag have to be set again.
  r = request(good);
  r.name = r.sha256 + ".zip";
  r.interface_package = true;
  EXPECT_EQ(message_of(download(r)), "<ok>");
  EXPECT_EQ(test::file_bytes(folder() / r.name), good);
}

// The names cover a parent folder, a subfolder, an empty name and a backslash. They must be
// refused before any request is sent, hence the request count of zero at the end.
TEST_F(PackageDownloadTest, ANameOutsideTheFolderIsRefused) {
  const std::string bytes = package_bytes(10);
  for (const char* name : {"../escape.tar.gz", "sub/x.tar.gz", "", "a\\b.tar.gz"}) {
    PackageDownload r = request(bytes);
    r.name = name;
    EXPECT_EQ(message_of(download(r)), "Недопустимый путь выпуска") << name;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // Where "../escape.tar.gz" would land when resolved from launcher-updates.
  EXPECT_FALSE(fs::exists(dir_ / "escape.tar.gz"));
  EXPECT_FALSE(fs::exists(folder() / "sub"));
}

// The accepted form is the package name, a dot, a token of 32 characters and ".tmp". The refused
// ones each break one part: 31 characters, upper case, a longer suffix, another package, no token
// at all.
TEST(PackageTemporaryName, OnlyTheDownloadsOwnNames) {
  const std::string name = std::string(64, 'a') + ".exe";
  const std::string token(32, '0');
  EXPECT_TRUE(is_package_temporary_of(name + "." + token + ".tmp", name));
  EXPECT_FALSE(is_package_temporary_of(name + "." + std::string(31, '0') + ".tmp", name));
  EXPECT_FALSE(is_package_temporary_of(name + "." + std::string(32, 'A') + ".tmp", name));
  EXPECT_FALSE(is_package_temporary_of(name + "." + token + ".tmpx", name));
  EXPECT_FALSE(is_package_temporary_of("other.exe." + token + ".tmp", name));
  EXPECT_FALSE(is_package_temporary_of(name, name));
}

TEST_F(PackageDownloadTest, AKilledDownloadLeavesNoTemporaryAfterTheNextRun) {
  const std::string bytes = package_bytes(2'000'000);
  Response stalled = Response::text(200, bytes, "application/octet-stream");
  stalled.stall_after = 1'000'000;
  server_.route("GET", kRoute, stalled);
  const PackageDownload r = request(bytes);
  // Another package's temporary is no business of this download.
  const std::string foreign = std::string(64, 'b') + ".tar.gz." + std::string(32, 'c') + ".tmp";
  // The name has the valid temporary form but belongs to another package, so a clean-up that
  // removed any ".tmp" file would be caught at the end.
  dir_.write("launcher-updates/" + foreign, "other");

  // The download runs in a process of its own because SIGKILL cannot be caught: no destructor or
  // error path gets to remove the temporary.
  platform::ProcessRequest to_spawn;
  to_spawn.program = TARNELL_PACKAGE_DOWNLOAD_RUNNER;
  to_spawn.arguments = {folder().string(), handle_->address, r.name, r.file, std::to_string(r.size), r.sha256};
  to_spawn.environment = platform::current_environment();
  to_spawn.stdin_mode = platform::StreamMode::null;
  to_spawn.stdout_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(to_spawn);
  ASSERT_TRUE(child) << child.error().full_text();
  ASSERT_TRUE(server_.wait_for_stalls(1, 20s));
  // The stall comes after half the body has been sent: wait until the child has written some
  // of it, then kill it where it stands.
  std::uintmax_t written = 0;
  // Polls for at most 2000 × 5 ms, about 10 s. The server having sent the bytes does not mean the
  // child has written them, and a kill before that would test nothing.
  for (int i = 0; i < 2000 && written == 0; ++i) {
    for (const auto& name : temporaries(folder()))
      if (name != foreign) written = fs::file_size(folder() / name);
    if (written == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(written, 0u);
  ASSERT_TRUE(child->send_signal(SIGKILL));
  // Once the child has been waited for it can no longer change the folder, so the listing below is
  // stable.
  ASSERT_TRUE(child->wait());
  server_.release_stalls();
  // Two: the foreign file and the one of the killed run. This proves there is something for the
  // next run to clean up.
  ASSERT_EQ(temporaries(folder()).size(), 2u) << "the killed run left its temporary";
  EXPECT_FALSE(fs::exists(folder() / r.name));

  server_.route("GET", kRoute, Response::text(200, bytes, "application/octet-stream"));
  ASSERT_EQ(message_of(download(r)), "<ok>");
  EXPECT_EQ(test::file_bytes(folder() / r.name), bytes);
  EXPECT_EQ(temporaries(folder()), std::vector<std::string>{foreign});
}

}  // namespace
}  // namespace tarnell::release
