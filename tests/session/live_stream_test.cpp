// The stream commands through the page's dispatch entry: the coordinator and phone doubles over
// TLS, a master-account double for the registration permit, the stand-in stream host and the
// real one, and a stand-in game window under a virtual X server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "core/folders.hpp"
#include "core/model_config.hpp"
#include "core/paths.hpp"
#include "platform/process.hpp"
#include "session/dispatch.hpp"
#include "session/live_stream_commands.hpp"
#include "session/live_stream_host.hpp"
#include "session/live_stream_state.hpp"
#include "session/page_desk_helpers.hpp"
#include "streaming/coordinator_double_helpers.hpp"
#include "streaming/stream_credential.hpp"
#include "streaming/stream_decisions.hpp"
#include "streaming/stream_errors.hpp"
#include "streaming/stream_files.hpp"
#include "streaming/stream_host_config.hpp"
#include "streaming/stream_permit.hpp"
#include "support/hex.hpp"

namespace tarnell::session {
namespace {

using json = nlohmann::json;
using test::CoordinatorDouble;
using test::PhoneDouble;

const std::string kPhone = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Hex digits of either case and a dot pass the permit check; the g in the 0a1g used further down
// does not.
const std::string kPermit = "0a1B.ff";
const std::string kSession = std::string(64, '5');
const std::string kStreamToken = std::string(64, 'e');
constexpr auto kPatience = std::chrono::seconds(20);

// Polls every 20 ms and returns as soon as the condition holds, so the 20 seconds are spent only
// on a failure. The last call after the deadline catches a condition that came true during the
// final sleep. The condition runs many times, so it must bear repeating; some tests send a whole
// refresh command from it.
template <class F>
bool eventually(F&& ready) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// A file that cannot be opened reads as an empty string, so callers first wait for the file that
// tells them the content is there.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Hands the child the environment as it is at this call, so an EnvGuard meant for the child has to
// be set up before it.
platform::ChildProcess spawn(std::filesystem::path program, std::vector<std::string> args,
                             platform::StreamMode in = platform::StreamMode::pipe,
                             platform::StreamMode out = platform::StreamMode::pipe) {
  platform::ProcessRequest request;
  request.program = std::move(program);
  request.arguments = std::move(args);
  request.environment = platform::current_environment();
  request.stdin_mode = in;
  request.stdout_mode = out;
  auto child = platform::spawn_process(request);
  EXPECT_TRUE(child) << child.error().full_text();
  return std::move(*child);
}

// A status without a value means the process still runs. A failed query counts as not alive.
bool alive(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return status && !status->has_value();
}

// Fixture that points one launcher context at the doubles. A test changes the configuration, the
// launcher state or a double's answers, sends commands through command(), and then checks the
// returned streamState, the notices, and the files and processes left behind.
class StreamCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the launcher's start does
    // The account double serves TLS with a test certificate, so its authority must be trusted
    // before the first command connects.
    test::TestCa::trust();
    // Keeps the form of each permit request and answers with permit_answer_ as it stands at that
    // moment, so a test can change the permit between two commands.
    account_.route("POST", "/launcher/streampermit", [this](const test::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      permit_forms_.push_back(r.form());
      return test::Response::json(200, json{{"permit", permit_answer_}}.dump());
    });
    host_ = test::desk_test_host(data_.path() / "data");
    host_.launcher_folder = launcher_.path();
    host_.config.streamUrl = coordinator_.url();
    host_.config.streamHostExecutable = "Stream/zep-stream-host";
    host_.config.accountUrl = account_.base_url() + "/";
    host_.config.gameExecutable = "system/game";
    host_.config.routingServer = 7;
    // hero1 is the chosen account and one of the player's own. Its name is the login in the permit
    // form and the key under which the running game is entered.
    host_.state->with([&](LauncherState& s) {
      s.settings.gameFolder = game_.path().string();
      s.settings.gameAccount = "hero1";
      s.game_accounts = {"hero1", "other2"};
    });
    // Code that is handed only an App and no desk gets the recording desk here, so what it sends
    // is recorded with the rest.
    test::hooks_of(host_).on.page_desk = [this](const platform::App&) { return desk_.desk(); };
  }
  void TearDown() override {
    for (auto* child : {&game_window_}) {
      if (child->pid() > 0 && alive(*child)) {
        child->stdin_pipe().close();
        (void)child->wait();
      }
    }
    // A host the test left running is stopped the way the launcher stops it.
    (void)rt_.block_on(stop_stream_host(clone_host(host_)));
  }

  // Runs one page command through the dispatch entry; the last `streamState` it sent.
  json command(json message) {
    // The count before and after proves that a command sends exactly one streamState, on failure
    // too. A refused command still returns a good Status; its failure is in the state's error
    // field, which is why st is expected to hold for the refusal tests as well.
    const auto before = count("streamState");
    Status st = rt_.block_on(dispatch_command(platform::App{}, host_, desk_.desk(), std::move(message)));
    EXPECT_TRUE(st);
    EXPECT_EQ(count("streamState"), before + 1) << "one streamState per command";
    return desk_.last("streamState").value_or(json());
  }
  std::size_t count(std::string_view type) {
    std::size_t n = 0;
    for (const auto& t : desk_.types()) n += t == type;
    return n;
  }
  // The newest notice of the whole test, not of the last command: after a command that sent none,
  // this still returns an earlier one.
  std::optional<json> last_notice() { return desk_.last("notice"); }
  // Stores the session under the account address in use at the time, so a test that changes
  // accountUrl has to do so before calling this.
  void sign_in() {
    ASSERT_TRUE(account::store_master_session(host_.services->session_slot, host_.data_folder, host_.config.accountUrl,
                                              kSession));
  }
  // Registration, a pairing code read by a phone, the phone's proof and the player's approval.
  void pair_phone() {
    // The first pairing registers the PC, and that needs a master session. An ASSERT in here
    // leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
    // well.
    sign_in();
    json paired = command({{"command", "streamPair"}});
    ASSERT_TRUE(paired["invitation"].is_object()) << paired.dump();
    // The phone double takes the invitation from the same link a real phone would scan, and
    // derives from it the binding and proof that the launcher later checks.
    auto phone = PhoneDouble::read_link(test::pairing_link(coordinator_.url(), paired["invitation"]));
    coordinator_.add_pending(kPhone, phone.binding, phone.proof());
    // The refresh fetches the waiting phone and checks its proof; verified is true only because
    // the proof was made from this very invitation.
    json waiting = command({{"command", "streamRefresh"}});
    ASSERT_EQ(waiting["pending"].size(), 1u) << waiting.dump();
    EXPECT_EQ(waiting["pending"][0]["verified"], true);
    json approved = command({{"command", "streamApprove"}, {"device", kPhone}});
    ASSERT_EQ(approved["error"], nullptr) << approved.dump();
    ASSERT_EQ(approved["devices"].size(), 1u);
    EXPECT_EQ(approved["devices"][0]["verified"], true);
  }
  // Must name the same place as streamHostExecutable under the launcher folder set in SetUp, or
  // the launcher would not find the installed program.
  std::filesystem::path host_program() const { return launcher_.path() / "Stream/zep-stream-host"; }
  void install_host(const char* program) {
    std::filesystem::create_directories(host_program().parent_path());
    std::filesystem::copy_file(program, host_program(), std::filesystem::copy_options::overwrite_existing);
  }
  // The stand-in game under the virtual display: its program is the configured game program.
  std::uint32_t start_game_window(bool with_token = true) {
    // The same path as gameFolder joined with gameExecutable, so the window's process counts as
    // the configured game.
    const auto program = game_.path() / "system/game";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(TARNELL_FAKE_GAME_WINDOW, program, std::filesystem::copy_options::overwrite_existing);
    game_window_ = spawn(program, {"UnrealWWindowsViewportWindow", "Game one"});
    char buffer[16];
    auto n = game_window_.stdout_pipe().read(buffer);
    EXPECT_TRUE(n && *n > 0) << "the window is up";
    const auto pid = static_cast<std::uint32_t>(game_window_.pid());
    // Entered as if the launcher had started the game: the window listing takes the account name
    // hero1 from this map by process id.
    host_.state->with([&](LauncherState& s) {
      s.running_games["hero1"] = pid;
      s.running = true;
    });
    // The token is keyed by the game's process id. Leaving it out imitates a game that was started
    // outside the launcher, which streamEnable refuses.
    if (with_token)
      host_.services->stream_tokens.with([&](std::map<std::uint32_t, std::string>& t) { t[pid] = kStreamToken; });
    return pid;
  }
  std::filesystem::path record(std::string_view suffix) const {
    return runtime_.path() / ("host" + std::string(suffix));
  }

  // Guards permit_forms_ while the account double's request handler adds to it.
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> permit_forms_;
  std::string permit_answer_ = kPermit;
  // Each folder is declared before the guard that uses its path: members are built in this order
  // and destroyed in reverse, so the variable is restored before its folder goes away.
  test::TempDir home_;
  test::EnvGuard xdg_{"XDG_DATA_HOME", home_.path().string()};
  test::TempDir runtime_;
  // The socket for the game's input is looked up in this folder, which lets a test put one of its
  // own there.
  test::EnvGuard runtime_dir_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  test::EnvGuard record_{"FAKE_STREAM_HOST_RECORD", (runtime_.path() / "host").string()};
  // No mode by default. Tests that want flood, ignore or crash set a guard of their own, and it
  // must exist before the host starts, since a process gets its environment at its start.
  test::EnvGuard mode_{"FAKE_STREAM_HOST_MODE", std::nullopt};
  test::TempDir data_;
  test::TempDir launcher_;
  test::TempDir game_;
  CoordinatorDouble coordinator_;
  test::HttpDouble account_{test::HttpDouble::Options{.tls = true}};
  test::RecordingDesk desk_;
  // One runtime for the whole test, as in the launcher: the coordinator's client lives in it,
  // so it ends after the launcher context.
  Runtime rt_{2, 1};
  Host host_;
  platform::ChildProcess game_window_;
};

TEST_F(StreamCommands, WithoutAStreamAddressEveryCommandAnswersNotConfigured) {
  // The empty address is found before anything else: nobody is signed in here, yet streamPair
  // gives no account_required and no notice.
  host_.config.streamUrl.clear();
  for (std::string name : {"streamPair", "streamApprove", "streamEnable", "streamDisable", "streamRefresh"}) {
    json state = command({{"command", name}, {"device", kPhone}});
    // Compares the whole object, so an extra field such as error or busy would fail the test too.
    EXPECT_EQ(state, json::parse(R"({"configured":false,"devices":[],"pending":[],"windows":[]})")) << name;
  }
  // The periodic task's entry, with a name that is none of the seven.
  Status st = rt_.block_on(run_stream_command(platform::App{}, host_, json{{"command", "other"}}));
  EXPECT_TRUE(st);
  EXPECT_FALSE(last_notice());
  EXPECT_FALSE(std::filesystem::exists(host_.data_folder / streaming::kStreamTokensFile));
}

TEST_F(StreamCommands, RefreshOfAnUnregisteredPcShowsEmptyListsAndTheFacts) {
  json state = command({{"command", "streamRefresh"}});
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["serviceUrl"], coordinator_.url());
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["error"], nullptr);
  EXPECT_EQ(state["invitation"], nullptr);
  EXPECT_EQ(state["pending"], json::array());
  EXPECT_EQ(state["devices"], json::array());
  // An unregistered PC is no error: the runtime keeps its shape, with neutral values in place of a
  // session.
  EXPECT_EQ(state["runtime"], json::parse(R"({"online":false,"name":"","session":null})"));
  EXPECT_EQ(state["windows"], json::array());
  EXPECT_EQ(state["activePid"], 0);
  EXPECT_EQ(state["mediaAvailable"], false) << "no host program installed";
  EXPECT_EQ(state["mediaReady"], false);
  EXPECT_EQ(state["gameRunning"], false);
  // A launched game whose window is not open yet still counts as running.
  host_.state->with([](LauncherState& s) { s.running = true; });
  // mediaAvailable follows the presence of the host program alone; no host has been started when
  // it turns true.
  install_host(TARNELL_FAKE_STREAM_HOST);
  state = command({{"command", "streamRefresh"}});
  EXPECT_EQ(state["gameRunning"], true);
  EXPECT_EQ(state["mediaAvailable"], true);
}

TEST_F(StreamCommands, PairingNeedsASignInAndAnOwnGameAccount) {
  json state = command({{"command", "streamPair"}});
  EXPECT_EQ(state["error"], "account_required");
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["invitation"], nullptr) << "the failure form, before any pairing";
  EXPECT_EQ(state["mediaReady"], false);
  EXPECT_EQ(state["windows"], json::array());
  EXPECT_EQ(state["devices"], json::array());
  EXPECT_EQ(last_notice().value_or(json())["key"], "error.launchLoginRequired");

  sign_in();
  // Marks hero1 as an account lent by another owner. The error kind is the same as without a
  // sign-in, so only the notice key tells the page which of the two it is.
  host_.state->with([](LauncherState& s) { s.delegated_accounts = {{"hero1", "owner"}}; });
  state = command({{"command", "streamPair"}});
  EXPECT_EQ(state["error"], "account_required");
  EXPECT_EQ(last_notice().value_or(json())["key"], "error.gameAccountRequired");
  EXPECT_TRUE(permit_forms_.empty()) << "no permit is asked for a delegated account";

  // A permit that is not hex and dots is refused: a registration failure.
  host_.state->with([](LauncherState& s) { s.delegated_accounts = json::object(); });
  // The g is no hex digit. The permit is refused before any registration comes of it, and the kind
  // is identity, not account_required.
  permit_answer_ = "0a1g";
  state = command({{"command", "streamPair"}});
  EXPECT_EQ(state["error"], "identity");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(streaming::kBadPermit)) << last_notice()->dump();
}

TEST_F(StreamCommands, PairRegistersWithThePermitThenEachPairingReplacesTheLast) {
  sign_in();
  json first = command({{"command", "streamPair"}});
  ASSERT_EQ(first["error"], nullptr) << first.dump();
  ASSERT_EQ(permit_forms_.size(), 1u);
  // The login is the chosen game account and the server is routingServer, 7, sent as text.
  EXPECT_EQ(permit_forms_[0], (std::map<std::string, std::string>{{"login", "hero1"}, {"server", "7"}}));
  const auto& invitation = first["invitation"];
  EXPECT_EQ(invitation["code"], coordinator_.code);
  EXPECT_TRUE(is_lower_hex(invitation["key"].get<std::string>(), 64));
  EXPECT_NE(invitation["expiresAt"], "1999-01-01T00:00:00Z") << "the launcher's own expiry replaces the coordinator's";

  // Registered now: pairing again needs no sign-in and asks no second permit.
  account::clear_master_session(host_.services->session_slot, host_.data_folder, host_.config.accountUrl);
  coordinator_.set_code("987654321");
  json second = command({{"command", "streamPair"}});
  ASSERT_EQ(second["error"], nullptr) << second.dump();
  EXPECT_EQ(second["invitation"]["code"], "987654321");
  // Each pairing makes a new key along with the new code, so the link shown before does not fit
  // the new invitation.
  EXPECT_NE(second["invitation"]["key"], invitation["key"]);
  EXPECT_EQ(permit_forms_.size(), 1u);

  // A refresh that fails keeps the code on show: the phone may be scanning it.
  coordinator_.host_state_status = 503;
  // The 503 makes the refresh fail after a good pairing. The failure form is built on the last
  // view, so the invitation must come back unchanged, key and expiry included.
  json failed = command({{"command", "streamRefresh"}});
  EXPECT_EQ(failed["error"], "network");
  EXPECT_EQ(failed["invitation"], second["invitation"]) << failed.dump();
  coordinator_.host_state_status = 200;

  // A code of 8 digits is refused; the view keeps what it showed and adds the error.
  coordinator_.set_code("12345678");
  json refused = command({{"command", "streamPair"}});
  EXPECT_EQ(refused["error"], "network");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(streaming::kBadCode));
  EXPECT_EQ(refused["invitation"], second["invitation"]);
}

TEST_F(StreamCommands, PhonesAreApprovedRejectedAndRevokedAndAFailureKeepsTheLists) {
  ASSERT_NO_FATAL_FAILURE(pair_phone());
  EXPECT_EQ(coordinator_.decisions(), std::vector<std::string>{"approve " + kPhone});

  // A second phone asks and is rejected.
  const std::string second = std::string(32, 'b');
  // A second phone needs an invitation of its own, since its proof is made from the key in the
  // link. The PC is already registered, so no sign-in is needed for it.
  json invited = command({{"command", "streamPair"}});
  auto phone = PhoneDouble::read_link(test::pairing_link(coordinator_.url(), invited["invitation"]));
  coordinator_.add_pending(second, phone.binding, phone.proof());
  json rejected = command({{"command", "streamReject"}, {"device", second}});
  EXPECT_EQ(rejected["pending"], json::array()) << rejected.dump();

  // Approving a phone that no longer waits: the request has ended, the paired phone stays shown.
  json gone = command({{"command", "streamApprove"}, {"device", second}});
  EXPECT_EQ(gone["error"], "request_expired");
  ASSERT_EQ(gone["devices"].size(), 1u) << "the failure form keeps the devices";
  EXPECT_EQ(gone["devices"][0]["id"], kPhone);
  EXPECT_EQ(gone["runtime"]["online"], true);
  EXPECT_EQ(gone["windows"], json::array());
  EXPECT_EQ(gone["mediaReady"], false) << "no host runs";

  // The double is told beforehand which phone may be revoked, so the command has to name exactly
  // this one.
  coordinator_.allow_revoke(kPhone);
  json revoked = command({{"command", "streamRevoke"}, {"device", kPhone}});
  EXPECT_EQ(revoked["error"], nullptr) << revoked.dump();
  EXPECT_EQ(revoked["devices"], json::array());
  EXPECT_EQ(coordinator_.decisions().back(), "revoke " + kPhone);
}

TEST_F(StreamCommands, BadStoredCredentialFailsEveryCommandAsIdentityUntilReplaced) {
  streaming::Credential bad;
  bad.id = std::string(32, 'a');
  // The length is right and the characters are hex digits; only the case makes the token invalid.
  bad.token = std::string(64, 'A');  // upper case
  // The file name depends on the coordinator's address, so the credential has to be written for
  // the address the commands will use.
  const auto file = streaming::stream_credential_file(coordinator_.url());
  std::filesystem::create_directories(host_.data_folder);
  ASSERT_TRUE(streaming::write_stream_credential_file(host_.data_folder, file, bad));
  // Two rounds show that the first failure neither repairs nor discards the credential: the second
  // command meets the same error.
  for (int round = 0; round < 2; ++round) {
    json state = command({{"command", "streamRefresh"}});
    EXPECT_EQ(state["error"], "identity") << state.dump();
    EXPECT_EQ(state["devices"], json::array());
  }
  EXPECT_TRUE(std::filesystem::exists(host_.data_folder / file.name)) << "a failed load changes no file";
  std::filesystem::remove(host_.data_folder / file.name);
  EXPECT_EQ(command({{"command", "streamRefresh"}})["error"], nullptr) << "the next command loads again";
}

TEST_F(StreamCommands, AddressesAndHostPathsThatCannotBeUsedAreConfigurationErrors) {
  // A coordinator address with a path below the root is refused, and so is one that is not https.
  // The view still shows the address as configured, so the player can see what is wrong.
  for (std::string url : {coordinator_.url() + "sub/", std::string("http://localhost:1/")}) {
    host_.config.streamUrl = url;
    json state = command({{"command", "streamRefresh"}});
    EXPECT_EQ(state["error"], "configuration") << url;
    EXPECT_EQ(state["serviceUrl"], url);
  }
  host_.config.streamUrl = coordinator_.url();
  // The address is good again here, so only the host path can be at fault: it is absolute, where a
  // path inside the launcher folder is expected.
  host_.config.streamHostExecutable = "/usr/bin/zep-stream-host";
  EXPECT_EQ(command({{"command", "streamRefresh"}})["error"], "configuration");
}

TEST_F(StreamCommands, EnableStartsTheHostForTheGameAndDisableStopsItThroughItsSocket) {
  // An empty text means the virtual display is up; otherwise the text says why it is not.
  ASSERT_EQ(test::ensure_display(), "");
  ASSERT_NO_FATAL_FAILURE(pair_phone());
  install_host(TARNELL_FAKE_STREAM_HOST);
  const auto game = start_game_window();

  json listed = command({{"command", "streamRefresh"}});
  ASSERT_EQ(listed["windows"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["windows"][0]["pid"], game);
  EXPECT_EQ(listed["windows"][0]["title"], "Game one");
  EXPECT_EQ(listed["windows"][0]["account"], "hero1");
  EXPECT_EQ(listed["windows"][0]["ready"], true);

  // A process id of no listed window is refused even though a window exists.
  json wrong = command({{"command", "streamEnable"}, {"pid", game + 1}});
  EXPECT_EQ(wrong["error"], "network");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(streaming::kGameNotRunning));

  // A process id that is not positive names no window, so the one listed window is taken. An
  // unknown positive id, as above, is refused instead.
  json enabled = command({{"command", "streamEnable"}, {"pid", -3}});
  ASSERT_EQ(enabled["error"], nullptr) << enabled.dump();
  EXPECT_EQ(enabled["mediaReady"], true);
  EXPECT_EQ(enabled["activePid"], game);
  // streamEnable returns once the host is started, not once it is ready, so the files it records
  // have to be waited for.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record(".ready")); }));
  const auto config = json::parse(read_text(record(".config")));
  EXPECT_EQ(config["pid"], game);
  EXPECT_EQ(config["streamToken"], kStreamToken);
  EXPECT_EQ(config["executable"], (game_.path() / "system/game").string());
  EXPECT_EQ(config["pairedDeviceKeys"].size(), 1u);
  // The attachment keeps the host's and the game's process ids on disk. Through it a later run of
  // the launcher can recognise a host that it did not start itself.
  const auto attachment = streaming::read_host_attachment(host_.data_folder);
  ASSERT_TRUE(attachment);
  EXPECT_EQ(attachment->gamePid, game);
  const std::uint32_t host_pid = attachment->hostPid;
  EXPECT_TRUE(stream_stop_event_exists(host_pid));

  // A refresh that fails while the host runs still shows it running, for the same window.
  coordinator_.host_state_status = 503;
  json failed = command({{"command", "streamRefresh"}});
  EXPECT_EQ(failed["error"], "network");
  EXPECT_EQ(failed["mediaReady"], true) << failed.dump();
  EXPECT_EQ(failed["activePid"], game);
  EXPECT_EQ(failed["windows"], enabled["windows"]);
  EXPECT_EQ(failed["mediaAvailable"], true);
  EXPECT_EQ(failed["gameRunning"], true);
  EXPECT_EQ(failed["devices"], enabled["devices"]);
  coordinator_.host_state_status = 200;

  // While it runs a second enable starts nothing, whatever window it names.
  json again = command({{"command", "streamEnable"}, {"pid", game}});
  EXPECT_EQ(again["error"], nullptr);
  EXPECT_EQ(streaming::read_host_attachment(host_.data_folder)->hostPid, host_pid);

  json disabled = command({{"command", "streamDisable"}});
  EXPECT_EQ(disabled["error"], nullptr) << disabled.dump();
  EXPECT_EQ(disabled["mediaReady"], false);
  // Stopping clears every trace together: the active window, the attachment, the stop socket and
  // the slot. One left behind would make a later command believe a host still runs.
  EXPECT_EQ(disabled["activePid"], 0);
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder));
  EXPECT_FALSE(stream_stop_event_exists(host_pid));
  EXPECT_FALSE(host_.services->stream_host) << "the slot is empty";
}

TEST_F(StreamCommands, AHostThatFloodsItsErrorOutputWithNonTextIsDrainedToTheEnd) {
  ASSERT_EQ(test::ensure_display(), "");
  ASSERT_NO_FATAL_FAILURE(pair_phone());
  install_host(TARNELL_FAKE_STREAM_HOST);
  start_game_window();
  // Set before streamEnable, because the host takes its mode from the environment it inherits.
  test::EnvGuard flood{"FAKE_STREAM_HOST_MODE", "flood"};
  ASSERT_EQ(command({{"command", "streamEnable"}})["error"], nullptr);
  // 4 MiB through a pipe of 64 KiB: only a reader that goes on past the first bad line lets it through.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record(".flooded")); }));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record(".ready")); }));
  EXPECT_EQ(command({{"command", "streamDisable"}})["mediaReady"], false);
}

TEST_F(StreamCommands, AHostThatEndsAtOnceIsSeenAsStoppedWithTheErrorThatEndedIt) {
  ASSERT_EQ(test::ensure_display(), "");
  ASSERT_NO_FATAL_FAILURE(pair_phone());
  // The real host: it reads the line, finds no game input channel and ends with code 1.
  install_host(TARNELL_ZEP_STREAM_HOST);
  const std::uint32_t game = start_game_window();
  // Enabling succeeds although this host is about to end: success means only that the process was
  // started. Its end is noticed by a later command.
  ASSERT_EQ(command({{"command", "streamEnable"}})["error"], nullptr);
  ASSERT_TRUE(host_.services->stream_host);
  // A reference into the slot, so it is used only before the next command, which may empty the
  // slot.
  auto& child = host_.services->stream_host->child;
  ASSERT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_EQ(child.wait()->code, 1);
  json state;
  // The page shows why, from the host's last line (read from its error stream as it ends).
  EXPECT_TRUE(eventually([&] {
    state = command({{"command", "streamRefresh"}});
    return state["hostError"] == "Zep game bridge unavailable";
  })) << state.dump();
  EXPECT_EQ(state["mediaReady"], false);
  EXPECT_EQ(state["activePid"], 0);
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder));

  // An input socket of the game's name that another process serves: the host refuses it.
  const std::string path = (runtime_.path() / ("ZepStreamInput." + std::to_string(game))).string();
  const int foreign = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed, so the text stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening lets the host connect and find out who serves the socket. That is this test's
  // process and not the game, hence the owner mismatch.
  ASSERT_EQ(::listen(foreign, 4), 0);
  ASSERT_EQ(command({{"command", "streamEnable"}})["error"], nullptr);
  EXPECT_TRUE(eventually([&] {
    state = command({{"command", "streamRefresh"}});
    return state["hostError"] == "Zep game pipe owner mismatch";
  })) << state.dump();
  ::close(foreign);
  ::unlink(path.c_str());
  // Stopping streaming clears it.
  EXPECT_EQ(command({{"command", "streamDisable"}})["hostError"], nullptr);

  // The stand-in host ends with code 1 without a line of the host's own: an empty text.
  install_host(TARNELL_FAKE_STREAM_HOST);
  test::EnvGuard crash{"FAKE_STREAM_HOST_MODE", "crash"};
  ASSERT_EQ(command({{"command", "streamEnable"}})["error"], nullptr);
  ASSERT_TRUE(eventually([&] { return !alive(host_.services->stream_host->child); }));
  state = command({{"command", "streamRefresh"}});
  EXPECT_EQ(state["mediaReady"], false);
  // An empty text is not the same as null: null means there is no host failure to show, while an
  // empty text means the host failed and gave no reason.
  EXPECT_EQ(state["hostError"], "");

  // A line of the host's that is no short sentence reaches the page as text of at most 300
  // bytes, without control characters and never cut inside a character.
  std::string long_line = "Zep Stream: \x01" + std::string("\xff");
  // 400 two-byte characters make 800 bytes, far more than the limit of 300.
  for (int i = 0; i < 400; ++i) long_line += "\xc3\xa9";
  test::EnvGuard said{"FAKE_STREAM_HOST_ERROR", long_line + "\r"};
  ASSERT_EQ(command({{"command", "streamEnable"}})["error"], nullptr);
  ASSERT_TRUE(eventually([&] { return !alive(host_.services->stream_host->child); }));
  EXPECT_TRUE(eventually([&] {
    state = command({{"command", "streamRefresh"}});
    return state["hostError"] != "";
  }));
  const std::string shown = state["hostError"].get<std::string>();
  // The leading Zep Stream label is gone. The opening space takes 1 byte and the replacement
  // character 3, which leaves 296 bytes, room for 148 whole two-byte characters out of the 400.
  EXPECT_LE(shown.size(), 300u);
  EXPECT_TRUE(shown.starts_with(" \xef\xbf\xbd\xc3\xa9")) << shown;  // the control character and the bad byte
  EXPECT_TRUE(shown.ends_with("\xc3\xa9")) << shown;
}

TEST_F(StreamCommands, EnableRefusalsAreHostFailures) {
  ASSERT_EQ(test::ensure_display(), "");
  sign_in();
  // Registers the PC and shows a code, but no phone ever reads it, so the list of paired phones
  // stays empty.
  ASSERT_EQ(command({{"command", "streamPair"}})["error"], nullptr);
  install_host(TARNELL_FAKE_STREAM_HOST);
  start_game_window(/*with_token=*/false);
  // A game the launcher did not start has no stream token.
  json state = command({{"command", "streamEnable"}});
  EXPECT_EQ(state["error"], "host_failed");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(streaming::kRestartGame));
  // With the token but no paired phone.
  host_.services->stream_tokens.with([&](std::map<std::uint32_t, std::string>& t) {
    t[static_cast<std::uint32_t>(game_window_.pid())] = kStreamToken;
  });
  state = command({{"command", "streamEnable"}});
  EXPECT_EQ(state["error"], "host_failed");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(streaming::kPairAgain));
  EXPECT_FALSE(std::filesystem::exists(record(".config"))) << "nothing was started";
}

TEST_F(StreamCommands, AMissingHostProgramStartsNothing) {
  ASSERT_EQ(test::ensure_display(), "");
  ASSERT_NO_FATAL_FAILURE(pair_phone());
  // Phone, window and token are all in place, so the missing program is the one thing that can
  // stop the start.
  start_game_window();
  json state = command({{"command", "streamEnable"}});
  EXPECT_EQ(state["error"], "host_failed");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(kHostProgramMissing));
  // An attachment written before a failed start would point at a host that never existed.
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder));
  EXPECT_EQ(command({{"command", "streamRefresh"}})["mediaAvailable"], false);
}

// The launcher of the build folder finds the host built with it where the configuration's default
// names it, beside its own program.
TEST(StreamHostLayout, TheBuiltLauncherFindsItsHostAtTheDefaultPlace) {
  // Ties the configuration's default to the constant, so the check of the build folder below
  // covers what a launcher without its own setting uses.
  EXPECT_EQ(core::Config{}.streamHostExecutable, core::kDefaultStreamHost);
  const std::filesystem::path launcher_folder = TARNELL_BINARY_DIR;
  ASSERT_TRUE(std::filesystem::is_regular_file(launcher_folder / "Tarnell.Launcher"));
  auto host = core::safe_join(launcher_folder, core::kDefaultStreamHost);
  ASSERT_TRUE(host);
  EXPECT_TRUE(std::filesystem::is_regular_file(*host)) << host->string();
  // Being a regular file is not enough: the launcher must also be allowed to execute it.
  EXPECT_EQ(::access(host->c_str(), X_OK), 0) << host->string();
}

// A socket file at the stop path of `pid` that nobody listens on (what a killed host leaves).
void leave_dead_socket(std::uint32_t pid) {
  const auto path = stream_stop_socket_path(pid);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the closing zero. The path has to fit in sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding creates the socket file, and closing the descriptor does not remove it. What stays
  // behind is a name at which a connection is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(StreamCommands, AStaleAttachmentWhoseHostIdNowBelongsToAnotherProcessIsLeftAlone) {
  auto other = spawn("/bin/sleep", {"60"}, platform::StreamMode::null, platform::StreamMode::null);
  const auto pid = static_cast<std::uint32_t>(other.pid());
  // The attachment names the sleeping process as the host, as if the process id had been given out
  // again after the real host ended.
  ASSERT_TRUE(streaming::write_host_attachment(host_.data_folder, pid, 4242));
  ASSERT_NO_FATAL_FAILURE(leave_dead_socket(pid));
  // The signal fails because nothing listens on the socket. The launcher tells a live host by
  // this, not by whether the process id exists.
  EXPECT_FALSE(signal_stream_stop(pid));
  json state = command({{"command", "streamRefresh"}});
  EXPECT_EQ(state["mediaReady"], false);
  EXPECT_EQ(state["activePid"], 0);
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder)) << "the attachment of a gone host is removed";
  // The refresh removed the attachment, so it is written once more to show that streamDisable
  // handles a stale one by itself.
  ASSERT_TRUE(streaming::write_host_attachment(host_.data_folder, pid, 4242));
  EXPECT_EQ(command({{"command", "streamDisable"}})["error"], nullptr);
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder));
  EXPECT_TRUE(alive(other)) << "the process that now has the id was not signalled";
  // The sleep would otherwise go on for up to 60 seconds and hold up the wait.
  other.send_signal(SIGKILL);
  (void)other.wait();
}

TEST_F(StreamCommands, AHostOfAnEarlierRunIsStoppedThroughItsSocketOnly) {
  // Started outside this run's slot, known by the attachment alone.
  auto earlier = spawn(TARNELL_FAKE_STREAM_HOST, {}, platform::StreamMode::pipe, platform::StreamMode::null);
  ASSERT_TRUE(earlier.stdin_pipe().write_all("{}\n"));
  earlier.stdin_pipe().close();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record(".ready")); }));
  const auto pid = static_cast<std::uint32_t>(earlier.pid());
  ASSERT_TRUE(streaming::write_host_attachment(host_.data_folder, pid, 4242));
  json running = command({{"command", "streamRefresh"}});
  EXPECT_EQ(running["mediaReady"], true) << "its stop socket still listens";
  // No game window exists in this test, so 4242 can only come from the attachment.
  EXPECT_EQ(running["activePid"], 4242);
  json stopped = command({{"command", "streamDisable"}});
  EXPECT_EQ(stopped["error"], nullptr) << stopped.dump();
  EXPECT_EQ(stopped["mediaReady"], false);
  // This test is the parent of the process, so it can collect the exit status: a host ended by a
  // kill would not report success.
  auto status = earlier.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << "it ended on its stop signal, not on a kill";
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder));
}

TEST_F(StreamCommands, AHostThatIgnoresItsStopSignal) {
  // Comes before spawn, which copies the environment at the time of the call.
  test::EnvGuard ignore{"FAKE_STREAM_HOST_MODE", "ignore"};
  // Of an earlier run: never killed; the stop fails after its looks and the attachment stays.
  auto earlier = spawn(TARNELL_FAKE_STREAM_HOST, {}, platform::StreamMode::pipe, platform::StreamMode::null);
  ASSERT_TRUE(earlier.stdin_pipe().write_all("{}\n"));
  earlier.stdin_pipe().close();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record(".ready")); }));
  ASSERT_TRUE(streaming::write_host_attachment(host_.data_folder, static_cast<std::uint32_t>(earlier.pid()), 4242));
  // The launcher knows this host only by a process id on disk, which might belong to another
  // process by now, so it reports a failure rather than killing it. Keeping the attachment allows
  // a later attempt.
  json refused = command({{"command", "streamDisable"}});
  EXPECT_EQ(refused["error"], "host_failed");
  EXPECT_EQ(last_notice().value_or(json())["message"], std::string(kHostStillStopping));
  EXPECT_TRUE(alive(earlier));
  EXPECT_TRUE(streaming::read_host_attachment(host_.data_folder));
  // After the kill nobody listens on the stop socket any more, so the next streamDisable counts
  // the host as gone and succeeds.
  earlier.send_signal(SIGKILL);
  (void)earlier.wait();
  EXPECT_EQ(command({{"command", "streamDisable"}})["error"], nullptr) << "a later stop finds it gone";
}

// Unlike a host of an earlier run, this one is held in the slot as a child process, so its id
// cannot have passed to another process and a kill hits the right one.
TEST_F(StreamCommands, AHostOfThisRunThatIgnoresItsStopSignalIsKilled) {
  ASSERT_EQ(test::ensure_display(), "");
  ASSERT_NO_FATAL_FAILURE(pair_phone());
  install_host(TARNELL_FAKE_STREAM_HOST);
  start_game_window();
  test::EnvGuard ignore{"FAKE_STREAM_HOST_MODE", "ignore"};
  ASSERT_EQ(command({{"command", "streamEnable"}})["error"], nullptr);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record(".ready")); }));
  // The forced end is no error for the page: the answer is the same as after a clean stop.
  json stopped = command({{"command", "streamDisable"}});
  EXPECT_EQ(stopped["error"], nullptr) << stopped.dump();
  EXPECT_EQ(stopped["mediaReady"], false);
  EXPECT_FALSE(streaming::read_host_attachment(host_.data_folder));
}

TEST(StreamErrorKinds, ComeFromTheCodesTheErrorsCarry) {
  // Each row pairs an error with the kind the page gets. The source matters as well as the number:
  // a 401 from the account service gives account_required, while a 401 from the coordinator gives
  // identity. Errors with no code or an unknown one, such as stream:unknown, end up as network.
  const struct {
    Error error;
    std::string kind;
  } cases[] = {
      {launcher_error(LauncherErrorCode::LoginRequired), "account_required"},
      {launcher_error(LauncherErrorCode::GameAccountRequired), "account_required"},
      {core::ApiError{std::nullopt, 401}.to_error(), "account_required"},
      {streaming::CoordinatorStatus{401}.to_error(), "identity"},
      {streaming::CoordinatorStatus{500}.to_error(), "network"},
      {streaming::stream_error(streaming::kDeviceLimit, streaming::StreamFailure::DeviceLimit), "device_limit"},
      {streaming::stream_error(streaming::kLinkExpired, streaming::StreamFailure::InvitationExpired),
       "invitation_expired"},
      // The texts decide nothing: "ключ" inside a word, or a host failure without it.
      {Error("Неверный ключ"), "network"},
      {streaming::stream_error(kHostStillStopping, streaming::StreamFailure::HostFailed), "host_failed"},
      {Error(std::string(streaming::kGameNotRunning)), "network"},
      {Error("x", "stream:unknown"), "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_error_kind(c.error), c.kind) << c.error.message;
}

}  // namespace
}  // namespace tarnell::session
