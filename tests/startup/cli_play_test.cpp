// `play` and `create-account` run as the real program (an unprivileged user when the tests run
// as root) against release and master-account site doubles, with the fake game as the client's
// executable: the game's exit code, its arguments and launch channel, and the refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "account/launch_ticket_helpers.hpp"
#include "client/update_test_helpers.hpp"
#include "platform/files.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "startup/cli_operation_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

const std::string kSession(64, '7');

std::string fake_game_bytes() { return file_bytes(TARNELL_FAKE_GAME); }

class CliPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    box.run_unprivileged();
    box.set_environment("FAKE_GAME_OUT", report_file().string());
  }
  fs::path report_file() const { return box.root() / "game-report.txt"; }
  // The fake game's lines of its last start; empty when it never started.
  std::vector<std::string> game_report() const { return GameReport{report_file()}.lines(); }
  bool reported(const std::string& line) const { return GameReport{report_file()}.has(line); }
  bool reported_prefix(const std::string& prefix) const { return GameReport{report_file()}.has_prefix(prefix); }

  // An installed bundle in the game folder whose loader is the fake game.
  void install_bundle(const nlohmann::json& extra = nlohmann::json::object()) {
    install_client_bundle(box, {{"system/L2.exe", fake_game_bytes()},
                                {"zep_integrity_host", "protection"},
                                {"tarnell-launcher-native", "native launcher"},
                                {"data/a.dat", "data a"}});
    fs::permissions(box.game() / "system/L2.exe", fs::perms::owner_all, fs::perm_options::add);
    nlohmann::json config{{"installedManifest", "client.manifest"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
    box.configure("", config);
  }

  CliSandbox box;
};

TEST_F(CliPlay, AnInstalledBundleStartsAndTheGamesExitCodeIsTheOperations) {
  install_bundle({{"gameLanguageIds", {{"en", 3}, {"ru", 8}}},
                  {"gameLanguageArguments", {"-L={language}", "/Multilang:{languageId}", "{language}{languageId}"}}});
  // Inherited, the game-side check's digest must not reach a game whose check gave none.
  box.set_environment("ZEP_REQUIRED_INTEGRITY_SHA256", std::string(64, 'a'));
  // A Windows runtime reads names without case: these would be the launch and loader variables.
  box.set_environment("zep_launch_token", "inherited");
  box.set_environment("Zep_Stream_Token", "inherited");
  box.set_environment("ld_preload", "inherited");
  struct Case {
    std::string game_exit;
    int exit_code;
  };
  // Linux keeps only the low byte of a code (a Windows program's through the runtime included).
  for (const Case& c : {Case{"0", 0}, Case{"7", 7}, Case{"300", 44}}) {
    box.set_environment("FAKE_GAME_EXIT", c.game_exit);
    auto run = box.run({"play", "--language", "ru"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.game_exit << ": " << run.err;
    EXPECT_EQ(run.out, "") << "nothing is printed while the game runs";
  }
  EXPECT_TRUE(reported("cwd " + (box.game() / "system").string()));
  EXPECT_TRUE(reported("arg -L=ru"));
  EXPECT_TRUE(reported("arg /Multilang:8"));
  EXPECT_TRUE(reported("arg ru8"));
  EXPECT_FALSE(reported_prefix("env ZEP_REQUIRED_INTEGRITY_SHA256="));
  for (const char* twin : {"env zep_launch_token=", "env Zep_Stream_Token=", "env ld_preload="})
    EXPECT_FALSE(reported_prefix(twin)) << twin;
  EXPECT_FALSE(reported_prefix("env ZEP_LAUNCH_PORT=")) << "no master account, no launch channel";

  // A language the data does not list: its default, with its number.
  box.set_environment("FAKE_GAME_EXIT", "0");
  auto fallback = box.run({"play", "--language", "de"});
  EXPECT_EQ(fallback.exit_code, 0) << fallback.err;
  EXPECT_TRUE(reported("arg -L=en"));
  EXPECT_TRUE(reported("arg /Multilang:3"));
}

TEST_F(CliPlay, AChangedLaunchFileStopsTheStart) {
  install_bundle();
  std::ofstream(box.game() / "system/L2.exe", std::ios::binary | std::ios::app) << "x";
  auto run = box.run({"play"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Файл не соответствует подписанному комплекту: system/L2.exe")) << run.err;
  EXPECT_TRUE(game_report().empty()) << "the game never started";

  // A manifest that is not the bundle's own signature.
  install_bundle();
  std::ofstream(box.program().parent_path() / "client.manifest", std::ios::binary | std::ios::trunc) << "{}";
  auto unsigned_manifest = box.run({"play"});
  EXPECT_EQ(unsigned_manifest.exit_code, 1);
  EXPECT_NE(unsigned_manifest.err, "");
  EXPECT_TRUE(game_report().empty());
}

TEST_F(CliPlay, ALauncherThatItsChannelRequiresToUpdateStartsNoGame) {
  HttpDouble updates{HttpDouble::Options{.tls = true}};
  // The channel names 2.1.22 for this platform, with no minimum: this 2.1.21 must update.
  updates.route("GET", "/updates/channel.json", Response::json(200, sealed_channel(channel_document(1))));
  install_bundle({{"launcherUpdatesUrl", updates.url("/updates/channel.json")}});
  auto run = box.run({"play"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Обновите лаунчер перед запуском игры\n");
  EXPECT_TRUE(game_report().empty());
  // verify is no game start: the channel is not asked.
  updates.clear_requests();
  EXPECT_EQ(box.run({"verify"}).exit_code, 0);
  EXPECT_EQ(updates.request_count(), 0u);
  // A newer launcher that this one may still start the game beside.
  auto optional = channel_document(2);
  optional["applications"][0]["minimumVersion"] = "2.1.21";
  updates.route("GET", "/updates/channel.json", Response::json(200, sealed_channel(optional)));
  box.set_environment("FAKE_GAME_EXIT", "9");
  auto started = box.run({"play"});
  EXPECT_EQ(started.exit_code, 9) << started.err;
  EXPECT_EQ(updates.request_count(), 1u);
}

TEST_F(CliPlay, AReleaseBasedClientIsUpdatedFirstThenStarted) {
  ReleaseServer server;
  ReleaseBuilder release("1.0.0");
  release.add("system/L2.exe", fake_game_bytes(), 64 * 1024, release::Codec::zstd);
  release.add("data/b.dat", "data b", 64 * 1024);
  server.publish(release.publish(1));
  serve_blocks(server.http(), release);
  box.configure(server.source());
  fs::create_directories(box.game());
  box.set_environment("FAKE_GAME_EXIT", "5");
  // The client is a Windows program: the fake game plays the runtime beside the launcher too.
  const fs::path runtime = box.program().parent_path() / "wine";
  fs::copy_file(TARNELL_FAKE_GAME, runtime);
  // An explicit prefix: the launcher makes no prefix of its own with a runtime that is no Wine.
  const std::vector<std::string> play = {"play", "--wine", runtime.string(), "--prefix",
                                         (box.root() / "prefix").string()};

  auto first = box.run(play);
  EXPECT_EQ(first.exit_code, 5) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(client_files(box.game()) == release.files()) << "the update ran before the start";
  EXPECT_NE(first.err.find("\"phase\":\"apply\""), std::string::npos) << first.err;
  ASSERT_FALSE(game_report().empty());
  EXPECT_EQ(game_report().front(), "arg " + (box.game() / "system/L2.exe").string());
  EXPECT_TRUE(reported("cwd " + (box.game() / "system").string()));

  // A complete client starts without an update; a changed loader is repaired before the start.
  fs::remove(report_file());
  auto second = box.run(play);
  EXPECT_EQ(second.exit_code, 5) << second.err;
  EXPECT_EQ(second.err.find("\"phase\":\"apply\""), std::string::npos) << second.err;
  // The check before a start takes plain data files on the index's word, never the loader.
  std::ofstream(box.game() / "system/L2.exe", std::ios::binary | std::ios::app) << "changed";
  auto repaired = box.run(play);
  EXPECT_EQ(repaired.exit_code, 5) << repaired.err;
  EXPECT_TRUE(client_files(box.game()) == release.files());
}

TEST_F(CliPlay, OnTheClosedChannelOneSessionServesTheDownloadAndTheMasterAccountStart) {
  ReleaseServer server;  // plays the master-account site too
  ReleaseBuilder release("1.0.0");
  release.add("system/L2.exe", fake_game_bytes(), 64 * 1024, release::Codec::zstd);
  server.publish(release.publish(1));
  serve_blocks(server.http(), release);
  server.http().route(
      "POST", "/ma/launcher/downloadpermit",
      Response::json(200, nlohmann::json{{"expires_in", 120}, {"permit", "p_" + std::string(70, 'P')}}.dump()));
  server.http().route("POST", "/ma/launcher/gameaccounts", Response::json(200, R"({"accounts":["solo42"]})"));
  server.http().route("POST", "/ma/launcher/launch", Response::json(403, R"({"error":"no"})"));
  box.configure(server.source(), {{"authenticatedDownloads", true},
                                  {"personalRouting", true},
                                  {"routingServer", 3},
                                  {"accountUrl", server.http().url("/ma/")}});
  fs::create_directories(box.game());
  const fs::path runtime = box.program().parent_path() / "wine";
  fs::copy_file(TARNELL_FAKE_GAME, runtime);
  box.set_environment("FAKE_GAME_EXIT", "6");

  // The session is read once: a second read would find standard input at its end.
  auto run = box.run(
      {"play", "--session-stdin", "true", "--wine", runtime.string(), "--prefix", (box.root() / "prefix").string()},
      kSession + "\n");
  EXPECT_EQ(run.exit_code, 6) << run.err;
  std::set<std::string> asked;
  for (const auto& request : server.http().requests())
    if (request.path.starts_with("/ma/")) {
      asked.insert(request.path);
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kSession) << request.path;
    }
  EXPECT_EQ(asked,
            (std::set<std::string>{"/ma/launcher/downloadpermit", "/ma/launcher/gameaccounts", "/ma/launcher/launch"}));
  EXPECT_TRUE(reported_prefix("env ZEP_LAUNCH_TOKEN="));
}

// The master account: personal routing through the site double on server 12.
class CliMasterAccount : public CliPlay {
 protected:
  void SetUp() override {
    CliPlay::SetUp();
    install_bundle({{"personalRouting", true}, {"routingServer", 12}, {"accountUrl", site.url("/ma/")}});
    site.route("POST", "/ma/launcher/launch", Response::json(403, R"({"error":"no"})"));
  }
  void list_accounts(const nlohmann::json& answer) {
    site.route("POST", "/ma/launcher/gameaccounts", Response::json(200, answer.dump()));
  }
  // The login that the launch listener asked a ticket for.
  std::string ticket_login() {
    for (const auto& request : site.requests())
      if (request.path == "/ma/launcher/launch") return request.form()["login"];
    return "";
  }
  HttpDouble site{HttpDouble::Options{.tls = true}};
};

TEST_F(CliMasterAccount, TheGameAccountIsChosenAndTheLaunchChannelHandedToTheGame) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::vector<std::string> options;
    std::string login;  // empty: refused
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"the last used one", {{"accounts", {"alpha1", "beta22"}}, {"last_account", "beta22"}}, {}, "beta22"},
      {"the only one", {{"accounts", {"alpha1"}}}, {}, "alpha1"},
      {"the asked one", {{"accounts", {"alpha1", "beta22"}}, {"last_account", "beta22"}}, {"--account", "alpha1"},
       "alpha1"},
      {"several, none named", {{"accounts", {"alpha1", "beta22"}}}, {}, ""},
      {"none", {{"accounts", nlohmann::json::array()}}, {}, ""},
      {"an unknown one", {{"accounts", {"alpha1"}}}, {"--account", "gamma333"}, ""},
  };
  // clang-format on
  box.set_environment("FAKE_GAME_EXIT", "3");
  box.set_environment("zep_launch_token", "inherited");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.clear_requests();
    fs::remove(report_file());
    list_accounts(c.answer);
    std::vector<std::string> arguments = {"play", "--session-stdin", "true"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    auto run = box.run(arguments, kSession + "\n");
    std::map<std::string, std::string> asked;
    for (const auto& request : site.requests())
      if (request.path == "/ma/launcher/gameaccounts") {
        asked = request.form();
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kSession);
      }
    EXPECT_EQ(asked["server"], "12");
    if (c.login.empty()) {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "Игровой аккаунт недоступен. Укажите --account\n");
      EXPECT_TRUE(game_report().empty());
      continue;
    }
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(reported_prefix("env ZEP_LAUNCH_PORT="));
    EXPECT_TRUE(reported_prefix("env ZEP_LAUNCH_TOKEN="));
    EXPECT_FALSE(reported_prefix("env zep_launch_token="));
    // The session came on standard input: the game's is empty, so it cannot read it again.
    EXPECT_TRUE(reported("stdin /dev/null"));
    EXPECT_EQ(ticket_login(), c.login) << "the game asked the listener, which asked the site";
  }

  // A start refused after the listener opened (an update holds the client) ends with the
  // refusal, the listener closed.
  fs::remove(report_file());
  list_accounts({{"accounts", {"alpha1"}}});
  fs::create_directories(box.game() / ".tarnell");
  std::ofstream(box.game() / ".tarnell/update.lock") << "";
  auto lock = platform::open_path(box.game() / ".tarnell/update.lock", platform::OpenOptions::writing());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(platform::lock_file(*lock, platform::LockKind::exclusive, false));
  auto refused = box.run({"play", "--session-stdin", "true"}, kSession + "\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("Дождитесь завершения обновления клиента")) << refused.err;
  EXPECT_TRUE(game_report().empty());
}

TEST_F(CliMasterAccount, WithoutASessionNothingIsAskedAndNoGameStarts) {
  list_accounts({{"accounts", {"alpha1"}}});
  for (const std::string& input : {std::string(), std::string(64, 'A') + "\n"}) {
    auto run = box.run({"play", "--session-stdin", "true"}, input);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, input.empty() ? "Не хватает данных stdin\n" : "Неверная сессия МА\n");
  }
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_TRUE(game_report().empty());
  // A session the site does not take: its answer is the error.
  site.route("POST", "/ma/launcher/gameaccounts", Response::json(401, R"({"error":"expired"})"));
  auto expired = box.run({"play", "--session-stdin", "true"}, kSession + "\n");
  EXPECT_EQ(expired.exit_code, 1);
  EXPECT_EQ(expired.err, "sessionExpired\n");
  EXPECT_TRUE(game_report().empty());
}

// The site's refusal of the game's launch ticket is told on standard error once the game has
// ended, as the window tells it; the game got its refusal bytes, and its exit code stays the
// operation's.
TEST_F(CliMasterAccount, ARefusedLaunchTicketIsToldOnStandardErrorAndTheGamesCodeStays) {
  struct Case {
    const char* name;
    Response answer;
    std::string told;
  };
  const std::string not_confirmed = "Не удалось подтвердить запуск игры\n";
  const std::vector<Case> cases = {
      {"session refused", Response::json(401, R"({"error":"expired"})"), "Сеанс лаунчера завершён. Войдите снова.\n"},
      {"site unavailable", Response::json(503, R"({"error":"down"})"), not_confirmed},
      {"launch refused", Response::json(403, R"({"error":"no"})"), not_confirmed},
  };
  list_accounts({{"accounts", {"alpha1"}}});
  box.set_environment("FAKE_GAME_EXIT", "4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report_file());
    site.route("POST", "/ma/launcher/launch", c.answer);
    auto run = box.run({"play", "--session-stdin", "true"}, kSession + "\n");
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.told);
    EXPECT_TRUE(reported("reply 2 2")) << "the game was refused its ticket";
  }
  // A ticket handed over: nothing to tell.
  fs::remove(report_file());
  site.route("POST", "/ma/launcher/launch", launch_ticket_answer);
  auto run = box.run({"play", "--session-stdin", "true"}, kSession + "\n");
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(reported("reply 202 202")) << "the game got its ticket";
}

TEST_F(CliMasterAccount, CreateAccountSignsInThenSendsThePasswordsOnce) {
  site.route("POST", "/ma/launcher/createaccount", Response::json(200, R"({"login":"newhero1"})"));
  auto run = box.run({"create-account", "--session-stdin", "true", "--account", "newhero1"},
                     kSession + "\nsecret-pass1\nsecret-pass1\n", false);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"created\":true,\"login\":\"newhero1\"}\n");
  EXPECT_EQ(run.err.find("secret-pass1"), std::string::npos);
  ASSERT_EQ(site.request_count(), 1u);
  const auto request = site.requests().front();
  EXPECT_EQ(request.header("Authorization"), "Bearer " + kSession);
  auto form = request.form();
  EXPECT_EQ(form["login"], "newhero1");
  EXPECT_EQ(form["server"], "12");
  EXPECT_EQ(form["password"], "secret-pass1");
  EXPECT_EQ(form["password_confirmation"], "secret-pass1");
  EXPECT_EQ(form["operation"].size(), 32u);
  EXPECT_EQ(form["operation"].find_first_not_of("0123456789abcdef"), std::string::npos);

  // Refused by the service: its code is the error; a bad name never reaches it.
  site.clear_requests();
  site.route("POST", "/ma/launcher/createaccount", Response::json(409, R"({"error":"taken","code":"accountTaken"})"));
  auto taken = box.run({"create-account", "--session-stdin", "true", "--account", "newhero1"},
                       kSession + "\nsecret-pass1\nsecret-pass1\n", false);
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_EQ(taken.err, "accountTaken\n");
  EXPECT_EQ(taken.out, "");
  auto short_password = box.run({"create-account", "--session-stdin", "true", "--account", "newhero1"},
                                kSession + "\nshort\nshort\n", false);
  EXPECT_EQ(short_password.exit_code, 1);
  EXPECT_EQ(short_password.err, "invalidGameAccount\n");
  EXPECT_EQ(site.request_count(), 1u) << "only the refused creation was sent";
}

TEST_F(CliMasterAccount, CreateAccountRefusesOtherOptionsAndConfigurations) {
  const std::string input = kSession + "\nsecret-pass1\nsecret-pass1\n";
  auto with_game_dir = box.run({"create-account", "--account", "newhero1"}, input, true);
  EXPECT_EQ(with_game_dir.exit_code, 1);
  EXPECT_EQ(with_game_dir.err, "Неверные параметры создания аккаунта\n");
  for (const nlohmann::json& config :
       {nlohmann::json{{"personalRouting", false}, {"accountUrl", site.url("/ma/")}},
        nlohmann::json{{"personalRouting", true}, {"standalone", true}, {"accountUrl", site.url("/ma/")}},
        nlohmann::json{{"personalRouting", true}}}) {
    box.configure("", config);
    auto run = box.run({"create-account", "--session-stdin", "true"}, input, false);
    EXPECT_EQ(run.exit_code, 1) << config.dump();
    EXPECT_EQ(run.err, "Неверные параметры создания аккаунта\n") << config.dump();
  }
  EXPECT_EQ(site.request_count(), 0u);
}

}  // namespace
}  // namespace tarnell::test
