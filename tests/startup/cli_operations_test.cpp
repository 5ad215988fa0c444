// The command-line operations doctor and verify run as the real program against a release
// server double: their records on standard output, progress on standard error, exit codes, and
// the session and download permits of the closed channel.

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "doubles/http_double.hpp"
#include "release/release_server_helpers.hpp"
#include "startup/cli_operation_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

// As long as the 64 letters 'A' that a test below sees refused, so the two differ in their
// characters and not in length.
const std::string kSession(64, '5');
const std::string kPermit = "permit." + std::string(64, 'Q');

// Asks the kernel, so the expected report follows the host, for example x86_64.
std::string machine() {
  struct utsname name {};
  ::uname(&name);
  return name.machine;
}

// The json type sorts members by name and dump() without an indent is compact, so the result can
// be compared byte for byte with standard output. The executable path repeats the gameExecutable
// that configure writes.
std::string doctor_line(const CliSandbox& box, bool installed, bool runtime, bool update) {
  nlohmann::json report{{"architecture", machine()},
                        {"executable", (box.game() / "system/L2.exe").string()},
                        {"game", box.game().string()},
                        {"installedClient", installed},
                        {"launched", false},
                        {"platform", "linux"},
                        {"runtimeConfigured", runtime},
                        {"updateConfigured", update}};
  return report.dump() + "\n";
}

// Each test starts with an empty game folder, the open channel and one published release. A test
// that needs other settings calls configure again before its run, which reads them anew.
class CliOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box.game());
    box.configure(server.source());
    // Kept as a member so that a test can work out expected sizes from the manifest that was
    // published.
    publication = make_publication(7);
    server.publish(publication);
  }
  CliSandbox box;
  ReleaseServer server;
  Publication publication;
};

TEST_F(CliOperations, DoctorReportsTheInstallationInFixedMemberOrder) {
  auto run = box.run({"doctor"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, doctor_line(box, false, false, true));
  EXPECT_TRUE(run.out.starts_with("{\"architecture\":")) << "compact, members by name";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server.http().request_count(), 0u) << "the plain report asks no server";

  // An empty source turns updateConfigured off, and the two manifest names turn the other flags
  // on. The test writes neither manifest file, so the flags are expected to follow the settings
  // alone.
  box.configure("", {{"installedManifest", "client.manifest"}, {"runtimeManifest", "wine.manifest"}});
  auto bundle = box.run({"doctor"});
  EXPECT_EQ(bundle.exit_code, 0) << bundle.err;
  EXPECT_EQ(bundle.out, doctor_line(box, true, true, false));
}

TEST_F(CliOperations, TheGameFolderOfTheSettings) {
  // No folder at all: the folder rule's own error; a folder that is gone: a request for one.
  auto none = box.run({"doctor"}, {}, false);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Нужна абсолютная папка без переходов к родителю\n");
  fs::create_directories(box.data());
  // The temporary stream closes at the end of the statement, so the settings are on disk before
  // the launcher starts.
  std::ofstream(box.data() / "settings.json") << nlohmann::json{{"gameFolder", (box.root() / "gone").string()}}.dump();
  for (const char* command : {"doctor", "verify"}) {
    auto run = box.run({command}, {}, false);
    EXPECT_EQ(run.exit_code, 1) << command;
    EXPECT_EQ(run.err, "Укажите --game-dir\n") << command;
  }
  // update installs into a folder that does not exist yet: it gets as far as the release.
  box.configure("");
  // Reaching the error about the source shows that the missing folder was accepted.
  auto update = box.run({"update"}, {}, false);
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.err, "Не настроен источник выпуска\n");
}

TEST_F(CliOperations, VerifyOfAnEmptyFolderCountsWhatTheUpdateWouldDoAndChangesNothing) {
  auto run = box.run({"verify"});
  // Exit code 2 stands for a check that ran through and found differences; the refusals in the
  // other tests end with 1.
  EXPECT_EQ(run.exit_code, 2) << run.err;
  std::uint64_t packed = 0;
  // With nothing on disk to reuse, every chunk has to be downloaded, so the expected size is the
  // sum of all packed sizes.
  for (const auto& chunk : publication.manifest.chunks) packed += chunk.packed;
  // Every file but the preserved one that does not exist either: all five are to be written.
  EXPECT_EQ(
      run.out,
      nlohmann::json({{"delete", 0}, {"downloadBytes", packed}, {"verified", false}, {"write", 5}}).dump() + "\n");
  // Progress lines: four members each, phase "check".
  auto lines = stderr_lines(run.err);
  // Must stop the test here, because back() below is undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // This also catches plain text on standard error: stderr_lines wraps such a line in an object
    // with one member.
    ASSERT_EQ(line.size(), 4u) << line.dump();
    EXPECT_EQ(line["phase"], "check");
    EXPECT_TRUE(line["file"].is_string());
  }
  EXPECT_EQ(lines.back()["done"], lines.back()["total"]);
  // Nothing of the client was written.
  for (const auto& entry : fs::recursive_directory_iterator(box.game()))
    EXPECT_TRUE(entry.path().string().find("/.tarnell") != std::string::npos) << entry.path();
}

TEST_F(CliOperations, ASessionIsRefusedOnTheOpenChannel) {
  for (const char* command : {"verify", "update"}) {
    auto run = box.run({command, "--session-stdin", "true"}, kSession + "\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Для публичного канала не нужна сессия при проверке или обновлении\n");
  }
  // The refusal has to come from the settings alone, before any contact with the server.
  EXPECT_EQ(server.http().request_count(), 0u);
}

TEST_F(CliOperations, TheClosedChannelSignsInFromStandardInputAndSendsThePermit) {
  // The release server's double plays the master-account site too.
  box.configure(server.source(), {{"authenticatedDownloads", true}, {"accountUrl", server.http().url("/ma/")}});
  server.http().route("POST", "/ma/launcher/downloadpermit",
                      Response::json(200, nlohmann::json{{"expires_in", 120}, {"permit", kPermit}}.dump()));

  auto run = box.run({"verify", "--session-stdin", "true"}, kSession + "\n");
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.out.find("\"verified\":false"), run.out.find("\"verified\"")) << run.out;
  std::size_t permits = 0, documents = 0;
  // The session may go only to the permit address, and every other request must carry the permit
  // in its place.
  for (const auto& request : server.http().requests()) {
    if (request.path == "/ma/launcher/downloadpermit") {
      ++permits;
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kSession);
      EXPECT_EQ(request.form(), (std::map<std::string, std::string>{{"channel", "live"}}));
    } else {
      ++documents;
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kPermit) << request.path;
    }
  }
  EXPECT_EQ(permits, 1u) << "one permit serves the pointer and the manifest";
  // Just the pointer and the manifest: verify counts the chunks from the manifest without fetching
  // them.
  EXPECT_EQ(documents, 2u);

  // A session that is not one, or none at all, ends before anything is asked.
  server.http().clear_requests();
  // The first input is a complete line with wrong characters; the second ends before any line, so
  // the shared line reader reports missing data.
  for (const std::string& input : {std::string(64, 'A') + "\n", std::string()}) {
    auto bad = box.run({"verify", "--session-stdin", "true"}, input);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, input.empty() ? "Не хватает данных stdin\n" : "Неверная сессия МА\n");
  }
  // Unlike verify, which turns to the browser in the next test, this check is expected to ask for
  // the session on standard input.
  auto doctor = box.run({"doctor", "--expect-launch-files", "3"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_EQ(doctor.err, "Для проверки закрытого канала передайте сессию через stdin\n");
  EXPECT_EQ(server.http().request_count(), 0u);

  // A site that refuses the permit: its service code is the operation's error.
  server.http().route("POST", "/ma/launcher/downloadpermit",
                      Response::json(403, R"({"error":"no","code":"clientAccessDenied"})"));
  // The reply holds both a text and a code, and only the code may appear on standard error.
  auto denied = box.run({"verify", "--session-stdin", "true"}, kSession + "\n");
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err, "clientAccessDenied\n");
}

// The sign-in runs in a circle: begin receives the challenge and the launcher's port, the opened
// page redirects to that port with id and code, and poll trades the code and the verifier for the
// session. From there the permit is fetched as in the test above.
TEST_F(CliOperations, WithoutSessionStdinTheClosedChannelSignsInThroughTheBrowser) {
  const std::string id(64, 'd');
  const std::string code(64, 'e');
  box.configure(server.source(), {{"authenticatedDownloads", true}, {"accountUrl", server.http().url("/ma/")}});
  // box.run blocks this thread while the server answers, so the handlers run on other threads. The
  // test reads the values only after the run has ended.
  std::mutex mutex;
  std::string challenge, port;
  std::map<std::string, std::string> poll;
  server.http().route("POST", "/ma/launcher/begin", [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    auto form = r.form();
    challenge = form["challenge"];
    port = form["return_port"];
    // The port arrives as form text but goes back as a JSON number, hence the conversion.
    return Response::json(200, nlohmann::json{{"return_port", std::stoi(port)}, {"id", id}, {"code", "Z7-Q"}}.dump());
  });
  // The authorisation page sends the browser back to the launcher's listener.
  server.http().route("GET", "/ma/launcher/authorize/" + id, [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    return Response::redirect(302, "http://127.0.0.1:" + port + "/launcher/return/" + id + "/" + code);
  });
  server.http().route("POST", "/ma/launcher/poll", [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    poll = r.form();
    return Response::json(200, nlohmann::json{{"status", "complete"}, {"token", kSession}}.dump());
  });
  server.http().route("POST", "/ma/launcher/downloadpermit",
                      Response::json(200, nlohmann::json{{"expires_in", 120}, {"permit", kPermit}}.dump()));
  // The desktop's opener: a browser that follows the redirect and keeps the page it is shown.
  const fs::path bin = box.root() / "bin";
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  // curl runs in the background so that the opener returns at once, as a desktop's would. It needs
  // -L to follow the redirect to the launcher's listener, and the test CA to accept the server's
  // certificate.
  std::ofstream(opener) << "#!/bin/sh\ncurl -s -L --cacert \"$SSL_CERT_FILE\" -o \"$BROWSER_PAGE\" \"$1\" &\nexit 0\n";
  fs::permissions(opener, fs::perms::owner_all);
  box.set_environment("PATH", bin.string() + ":/usr/bin:/bin");
  box.set_environment("BROWSER_PAGE", (box.root() / "page.html").string());

  auto run = box.run({"verify"});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  // The code comes first, then the record.
  EXPECT_TRUE(run.out.starts_with("Подтвердите вход в браузере. Код: Z7-Q\n{\"delete\":0,")) << run.out;
  // The launcher commits to a hash at begin and reveals its source only at poll, so hashing the
  // verifier must give the challenge.
  EXPECT_EQ(sha256_hex(poll["verifier"]), challenge);
  EXPECT_EQ(poll["return_code"], code);
  for (const auto& request : server.http().requests())
    if (request.path.starts_with("/client/")) {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kPermit);
    }
  // The background curl may outlive the launcher, so the page gets up to 100 waits of 50 ms, about
  // five seconds, to appear.
  for (int i = 0; i < 100 && !fs::exists(box.root() / "page.html"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream page(box.root() / "page.html");
  std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("Вхід підтверджено"), std::string::npos) << "the interface language (uk) and success";
}

TEST_F(CliOperations, DoctorLaunchCheckOfAClientThatNeedsFiles) {
  // The game folder is still empty, so the check fails. It leaves its message on standard error
  // and prints no report, unlike the plain doctor.
  auto run = box.run({"doctor", "--expect-launch-files", "5"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Проверка перед запуском выявила файлы для обновления\n");
}

}  // namespace
}  // namespace tarnell::test
