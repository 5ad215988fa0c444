// The stream host program run from its configuration line against a coordinator double, a phone
// signer and a fake game: sessions, refusals, coordinator faults, bad lines and the input bridge.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "platform/capture_fixture.hpp"
#include "stream_host/host_helpers.hpp"

// Drives the host program as a child process and checks what reaches its neighbours: heartbeats
// and signals at the coordinator double, input records at the game, text on the error stream and
// the exit code. In most tests this process is itself the game, with a real window and a fake
// input socket; the last test starts a separate game program. A test scripts the double, starts
// the host, waits for a visible step, then ends the host from outside or lets it end by itself.
// State shared with the running double is touched under the coordinator's mutex.
extern char** environ;

namespace zep::test {
namespace {

using tarnell::test::Response;
using tarnell::test::TempDir;
namespace fs = std::filesystem;

// The order of the members matters: the folder is made first, because the game puts its socket
// there, and is removed last, after the game and the window are gone.
struct HostRun {
  TempDir dir;
  Phone phone;
  Coordinator coordinator;
  // The game's window ("Zep capture test"), made by this process, which plays the game.
  zep::platform::CaptureFixture window;
  FakeGame game;
  // The display has to exist before the window is made, and the window's id is handed to the fake
  // game before a host is started. EXPECT is used because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit HostRun(bool tls = false) : coordinator(tls), game(dir.path(), kStreamToken) {
    EXPECT_EQ(tarnell::test::ensure_display(), "");
    game.window = static_cast<std::uint32_t>(window.start({}));
  }
  std::string line() { return host_config(coordinator.http().base_url(), phone).dump() + "\n"; }
  // Takes the proof from the caller, so a test can put another phone's signature under this
  // phone's device id and nonce.
  nlohmann::json pending_session(const std::string& proof) {
    return {{"id", kSessionId},
            {"status", "pending"},
            {"deviceId", phone.device_id},
            {"nonce", phone.nonce},
            {"proof", proof}};
  }
  // Starts the host with a pending request of the phone and waits for its offer and candidate;
  // the host's nonce of the session.
  std::string start_session(std::unique_ptr<HostProcess>& host) {
    {
      // The lock ends with this block, before the host starts and the wait begins; the double
      // needs the mutex free to record what the host sends.
      std::lock_guard lock(coordinator.mutex);
      coordinator.session = pending_session(phone.request_proof());
    }
    host = std::make_unique<HostProcess>(scripted_host_program(), line(), dir.path());
    EXPECT_TRUE(coordinator.wait([&] { return coordinator.host_signals.size() >= 2; })) << host->error_text();
    std::lock_guard lock(coordinator.mutex);
    // Empty when no signal came. ASSERT cannot be used in a function that returns a value, so
    // callers check the nonce themselves before they go on.
    return coordinator.host_signals.empty() ? "" : coordinator.host_signals[0].at("nonce").get<std::string>();
  }
};

TEST(StreamHostProgram, AcceptsASignedSessionSignalsAndForwardsInputThenReleasesIt) {
  // The one test here that runs the coordinator over TLS; the others use the default, plain HTTP.
  HostRun run(/*tls=*/true);
  {
    std::lock_guard lock(run.coordinator.mutex);
    run.coordinator.session = run.pending_session(run.phone.request_proof());
  }
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  // Waits for a first signal query as well, since signal_queries.front() is read below and must
  // exist.
  ASSERT_TRUE(run.coordinator.wait([&] {
    return run.coordinator.host_signals.size() >= 2 && !run.coordinator.signal_queries.empty();
  })) << host.error_text();

  std::string host_nonce;
  {
    std::lock_guard lock(run.coordinator.mutex);
    ASSERT_EQ(run.coordinator.decisions, std::vector<bool>{true});
    EXPECT_EQ(run.coordinator.ice_requests, 1);
    const auto& offer = run.coordinator.host_signals[0];
    const auto& ice = run.coordinator.host_signals[1];
    EXPECT_EQ(offer.at("kind"), "offer");
    EXPECT_EQ(offer.at("sequence"), 1);
    EXPECT_EQ(ice.at("kind"), "ice");
    EXPECT_EQ(ice.at("sequence"), 2);
    host_nonce = offer.at("nonce").get<std::string>();
    EXPECT_EQ(host_nonce.size(), 64u);
    EXPECT_EQ(ice.at("nonce"), host_nonce);
    // Both signals are signed under the one nonce of the session. The proof is computed again from
    // the role "host", the session, the nonce, the kind and the data, so a change in any of these
    // would show.
    for (const auto& s : {offer, ice}) {
      EXPECT_EQ(s.at("proof"), run.phone.signal_proof("host", kSessionId, host_nonce, s.at("kind"), s.at("data")));
    }
    EXPECT_EQ(run.coordinator.signal_queries.front(), "after=0");
    // The phone answers, then sends a key press, a Windows-logo key (dropped) and a ping.
    run.coordinator.phone_signals = {
        run.phone.signal(kSessionId, host_nonce, "answer", "v=0 answer", 4),
        run.phone.signal(kSessionId, host_nonce, "ice", "input:" + record_hex(4, 65, 1), 5),
        run.phone.signal(kSessionId, host_nonce, "ice", "input:" + record_hex(4, 91, 1), 6),
        run.phone.signal(kSessionId, host_nonce, "ice", "text:" + record_hex(3, 1, 1), 7),
        run.phone.signal(kSessionId, host_nonce, "ice", "input:" + record_hex(0, 0, 0), 8),
    };
  }
  ASSERT_TRUE(run.game.wait_for([](const auto& r) {
    return std::find(r.begin(), r.end(), Record{4, 65, 1}) != r.end();
  })) << host.error_text();
  // The cursor has to reach 8, the highest sequence served, so signals that were dropped count as
  // read too and are not fetched again.
  ASSERT_TRUE(run.coordinator.wait([&] {
    return run.coordinator.host_signals.size() >= 3 && run.coordinator.signal_queries.back() == "after=8";
  })) << host.error_text();
  {
    std::lock_guard lock(run.coordinator.mutex);
    const auto& connected = run.coordinator.host_signals[2];
    // Exact equality: "connected" continues the host's own sequence at 3 but carries neither nonce
    // nor proof.
    EXPECT_EQ(connected, (nlohmann::json{{"kind", "connected"}, {"data", ""}, {"sequence", 3}}));
    // The phone's session ends at the coordinator.
    run.coordinator.session->at("status") = "stopped";
  }
  // Op 8 follows op 7 when a session ends, so once it is the last record the list compared next is
  // complete.
  ASSERT_TRUE(run.game.wait_for([](const auto& r) { return !r.empty() && r.back().op == 8; })) << host.error_text();
  EXPECT_EQ(run.game.inputs(), (std::vector<Record>{{4, 65, 1}, {7, 0, 0}, {8, 0, 0}}));

  ASSERT_TRUE(host.stop());
  EXPECT_EQ(host.wait(), 0) << host.error_text();
  // An empty error stream also shows that the dropped key and the ignored text message are not
  // reported as errors.
  EXPECT_EQ(host.error_text(), "");
  std::lock_guard lock(run.coordinator.mutex);
  EXPECT_EQ(run.coordinator.runtime_bodies.back(), (nlohmann::json{{"name", "Zep capture test"}, {"ready", false}}));
  EXPECT_EQ(run.coordinator.runtime_bodies.front(), (nlohmann::json{{"name", "Zep capture test"}, {"ready", true}}));
  // Released once: the session's end sent it, the shutdown had nothing left to release.
  EXPECT_EQ(run.game.inputs().size(), 3u);
}

TEST(StreamHostProgram, AnEmptyIceAnswerMeansHostCandidatesOnly) {
  HostRun run;
  {
    std::lock_guard lock(run.coordinator.mutex);
    // The ICE endpoint now answers 200 with no body, which is not valid JSON. The host has to go
    // on to its offer without ICE servers instead of treating this as a fault.
    run.coordinator.ice_body = "";
    run.coordinator.session = run.pending_session(run.phone.request_proof());
  }
  HostProcess host(real_host_program(), run.line(), run.dir.path());
  ASSERT_TRUE(run.coordinator.wait([&] {
    // Searches the whole list, so the test does not depend on the place of the offer among the
    // signals.
    return std::any_of(run.coordinator.host_signals.begin(), run.coordinator.host_signals.end(),
                       [](const nlohmann::json& s) { return s.at("kind") == "offer"; });
  })) << host.error_text();
  ASSERT_TRUE(host.stop());
  EXPECT_EQ(host.wait(), 0) << host.error_text();
  // No error line of the host (the sanitizer build adds its leak report of the media library).
  EXPECT_EQ(host.error_text().find("Zep "), std::string::npos) << host.error_text();
}

TEST(StreamHostProgram, RefusesAWrongProofOnEveryTurnWithoutFetchingIce) {
  HostRun run;
  Phone other;
  // Device id and nonce stay those of the paired phone; only the key differs, so the proof alone
  // can be the cause of the refusal.
  other.key_hex = std::string(64, '1');
  {
    std::lock_guard lock(run.coordinator.mutex);
    run.coordinator.session = run.pending_session(other.request_proof());
  }
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  // Two decisions show that the session is judged again while it stays pending; a refusal is not
  // remembered here, unlike in the coordinator self-test mode.
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.decisions.size() >= 2; })) << host.error_text();
  ASSERT_TRUE(host.stop());
  EXPECT_EQ(host.wait(), 0);
  std::lock_guard lock(run.coordinator.mutex);
  for (bool accepted : run.coordinator.decisions) EXPECT_FALSE(accepted);
  EXPECT_EQ(run.coordinator.ice_requests, 0);
  EXPECT_TRUE(run.coordinator.host_signals.empty());
}

TEST(StreamHostProgram, CredentialRefusalEndsTheLoopWithZeroAfterAFinalHeartbeat) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    // A new run for each status, so that the heartbeat counts start from zero.
    HostRun run;
    run.coordinator.runtime_override = [status](int) { return Response::json(status, "{}"); };
    HostProcess host(scripted_host_program(), run.line(), run.dir.path());
    // Nothing stops the host from outside; the refused credential ends it, and still with code 0.
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.error_text(), "Zep Stream: Zep coordinator HTTP " + std::to_string(status) + "\n");
    std::lock_guard lock(run.coordinator.mutex);
    // The first heartbeat is refused and the second is the farewell with ready false. That one
    // gets the same status from the override, yet the error text above holds a single line.
    ASSERT_EQ(run.coordinator.runtime_bodies.size(), 2u);
    EXPECT_EQ(run.coordinator.runtime_bodies[1].at("ready"), false);
  }
}

TEST(StreamHostProgram, RedirectsAreNotFollowedAndStallsAndLargeAnswersAreSurvived) {
  HostRun run;
  // The text around the padding is 10 characters, 8 before it and 2 after, so the whole body comes
  // to 262144 bytes, as the next line checks.
  std::string exact = R"({"pad":")" + std::string(262144 - 10, 'x') + R"("})";
  ASSERT_EQ(exact.size(), 262144u);
  // The redirect's target answers 200, so a host that followed it would get a good answer and
  // leave its request in the double's list.
  run.coordinator.http().route("*", "/elsewhere", Response::json(200, "{}"));
  run.coordinator.runtime_override = [&](int turn) -> std::optional<Response> {
    switch (turn) {
      case 1: return Response::redirect(302, run.coordinator.http().url("/elsewhere"));
      case 2: return Response::json(200, exact);        // exactly the limit: read
      case 3: return Response::json(200, exact + " ");  // one byte more
      case 4: {
        Response stalled = Response::json(200, "{}");
        // Longer than the host waits for an answer, as its "unavailable" line below shows.
        stalled.head_delay = std::chrono::milliseconds(6500);
        return stalled;
      }
      default: return std::nullopt;
    }
  };
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  // Four scripted turns and two normal ones. The limit is raised to 30 seconds because the stalled
  // turn uses up several of them.
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.runtime_bodies.size() >= 6; }, 30000))
      << host.error_text();
  ASSERT_TRUE(host.stop());
  EXPECT_EQ(host.wait(), 0);
  // Turns 1, 3 and 4 leave one line each. Turn 2, exactly at the limit and with an unknown member
  // "pad", leaves none.
  EXPECT_EQ(host.error_text(),
            "Zep Stream: Zep coordinator HTTP 302\n"
            "Zep Stream: HTTP response too large\n"
            "Zep Stream: Zep coordinator unavailable\n");
  for (const auto& r : run.coordinator.http().requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST(StreamHostProgram, BadConfigurationLinesEndWithTheirMessage) {
  TempDir dir;
  Phone phone;
  // Unchanged, this line passes the configuration checks and fails at the missing game socket. The
  // message of an altered line therefore comes from its alteration.
  nlohmann::json good = host_config("http://127.0.0.1:9", phone);
  // Changes a fresh copy of the good line, so the cases do not affect one another, and adds the
  // newline that ends the line.
  auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json c = good;
    change(c);
    return c.dump() + "\n";
  };
  // Nine devices with well-formed ids, 31 letters and a digit from 0 to 8, and keys of full
  // length, so their number is what gets refused. An empty list gets the same message.
  nlohmann::json nine = nlohmann::json::object();
  for (int i = 0; i < 9; ++i) nine[std::string(31, 'a') + std::to_string(i)] = std::string(64, '1');
  std::string padded = with([](auto& c) { c["hostId"] = "bad"; });
  padded.pop_back();
  // Inserted right after the opening brace. The member's own characters are 9, 7 before the
  // padding and 2 after, so the line becomes exactly 16384 bytes without its newline. At that
  // length it is read and fails on the bad hostId; with one "x" more it is too large, and that is
  // reported although the "x" also breaks the JSON.
  padded.insert(1, "\"pad\":\"" + std::string(16384 - padded.size() - 9, 'p') + "\",");
  ASSERT_EQ(padded.size(), 16384u);
  // In its case 10 characters come before the token and 64 belong to it, so the control character
  // stands at column 75. The expected message is compared whole, so a token quoted in it would
  // fail the case.
  std::string test_token(64, '9');
  // The "@" holds a place for the bad byte, which is put in after dump() because the library
  // refuses to write ill-formed UTF-8. Keys are sorted, "executable" comes first, and 22
  // characters precede the byte: hence column 23.
  std::string invalid_utf8 = with([](auto& c) { c["executable"] = "/games/@.exe"; });
  invalid_utf8.replace(invalid_utf8.find("@.exe"), 1, "\xff");
  // Cases that leave out args start the program without arguments, the normal way.
  struct Case {
    std::string line;
    std::string message;
    std::vector<std::string> args;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"\n{}", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
               "unexpected end of input; expected '[', '{', or a literal"},
      {padded + "\n", "Invalid host identifier"},
      {padded + "x\n", "Configuration too large"},
      {with([](auto& c) { c.erase("hostId"); }), "[json.exception.out_of_range.403] key 'hostId' not found"},
      {with([](auto& c) { c["hostId"] = std::string(32, 'A'); }), "Invalid host identifier"},
      {with([&](auto& c) { c["pairedDeviceKeys"] = nine; }), "No approved Stream devices"},
      {with([](auto& c) { c["pairedDeviceKeys"] = nlohmann::json::object(); }), "No approved Stream devices"},
      {with([&](auto& c) { c["pairedDeviceKeys"] = {{phone.device_id, std::string(64, 'A')}}; }),
       "Invalid Stream device key"},
      {with([](auto& c) { c["pid"] = "4120"; }), "[json.exception.type_error.302] type must be number, but is string"},
      {with([](auto& c) { c["wineProgram"] = 7; }), "[json.exception.type_error.302] type must be string, but is number"},
      // The JSON reader itself refuses a string that is not UTF-8.
      {invalid_utf8, "[json.exception.parse_error.101] parse error at line 1, column 23: syntax error while parsing "
                     "value - invalid string: ill-formed UTF-8 byte"},
      // The reader's message does not quote what it read last: here the host credential.
      {"{\"token\":\"" + test_token + "\u0001\"}\n",
       "[json.exception.parse_error.101] parse error at line 1, column 75: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {with([](auto& c) { c["service"] = "http://localhost:9"; }), "Unsafe service URL"},
      {with([](auto& c) { c["service"] = "https://host.example/v1"; }), "Unsafe service URL"},
      {with([](auto& c) { c["service"] = "https://user@host.example"; }), "Unsafe service URL"},
      {with([](auto& c) { c["service"] = "not a url"; }), "Invalid service URL"},
      {with([](auto&) {}), "Zep game bridge unavailable"},  // no game socket in this runtime folder
      {with([](auto& c) { c["executable"] = "/usr/bin/other"; }), "Game executable mismatch"},
      {"", "Usage: zep-stream-host < private launcher configuration on stdin", {"--test-encode"}},
      {"", "Usage: zep-stream-host < private launcher configuration on stdin", {"--other", "x"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases with arguments send an empty line, yet expect the usage text and not the parse
    // error, so arguments are judged before the standard input.
    HostProcess host(real_host_program(), c.line, dir.path(), c.args);
    EXPECT_EQ(host.wait(), 1);
    // The whole error stream is compared: one prefix, one message, one newline and nothing else.
    EXPECT_EQ(host.error_text(), "Zep Stream: " + c.message + "\n");
  }
}

TEST(StreamHostProgram, AFatalErrorStillReleasesThePhonesInput) {
  HostRun run;
  std::unique_ptr<HostProcess> started;
  std::string nonce = run.start_session(started);
  ASSERT_FALSE(nonce.empty());
  HostProcess& host = *started;
  {
    std::lock_guard lock(run.coordinator.mutex);
    // The order matters: the answer first, then a record that reaches the game, then the text that
    // makes the scripted platform fail. The failure has to come while there is input to release.
    run.coordinator.phone_signals = {
        run.phone.signal(kSessionId, nonce, "answer", "v=0 answer", 1),
        run.phone.signal(kSessionId, nonce, "ice", "input:" + record_hex(3, 1, 1), 2),
        run.phone.signal(kSessionId, nonce, "ice", "fatal", 3),
    };
  }
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.error_text(), "Zep Stream: scripted platform failure\n");
  // Ops 7 and 8 still follow the phone's record, although the host is on its way out with an
  // error.
  EXPECT_EQ(run.game.inputs(), (std::vector<Record>{{3, 1, 1}, {7, 0, 0}, {8, 0, 0}}));
  std::lock_guard lock(run.coordinator.mutex);
  EXPECT_EQ(run.coordinator.runtime_bodies.back().at("ready"), false);
}

TEST(StreamHostProgram, AForgedSignalEndsTheSessionButNotTheHost) {
  HostRun run;
  std::unique_ptr<HostProcess> started;
  std::string nonce = run.start_session(started);
  ASSERT_FALSE(nonce.empty());
  HostProcess& host = *started;
  {
    std::lock_guard lock(run.coordinator.mutex);
    auto forged = run.phone.signal(kSessionId, nonce, "answer", "v=0 answer", 1);
    // The data is changed after signing, so the proof still belongs to "v=0 answer" and no longer
    // matches.
    forged["data"] = "v=0 changed by the coordinator";
    run.coordinator.phone_signals = {forged};
  }
  ASSERT_TRUE(host.wait_for_error("Zep Stream: Unverified Stream signal\n")) << host.error_text();
  ASSERT_TRUE(host.stop());
  // Code 0 after a requested stop shows that the host was still running when its session had
  // failed.
  EXPECT_EQ(host.wait(), 0);
  // Not even the release records are sent, as no input of this session had reached the game.
  EXPECT_TRUE(run.game.inputs().empty());
}

TEST(StreamHostProgram, AFailedSignalPostIsSentAgainInOrderBeforeNewSignals) {
  HostRun run;
  {
    std::lock_guard lock(run.coordinator.mutex);
    run.coordinator.session = run.pending_session(run.phone.request_proof());
    // Set before the start, so the first signal the host posts, its offer, is the one that fails.
    run.coordinator.failing_signal_posts = 1;
  }
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.host_signals.size() >= 2; })) << host.error_text();
  ASSERT_TRUE(host.stop());
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.error_text(), "Zep Stream: Zep coordinator HTTP 503\n");
  std::lock_guard lock(run.coordinator.mutex);
  // Exactly two: the offer was sent again under its old sequence 1, not as a new signal, and the
  // candidate waited behind it.
  ASSERT_EQ(run.coordinator.host_signals.size(), 2u);
  EXPECT_EQ(run.coordinator.host_signals[0].at("kind"), "offer");
  EXPECT_EQ(run.coordinator.host_signals[0].at("sequence"), 1);
  EXPECT_EQ(run.coordinator.host_signals[1].at("sequence"), 2);
}

TEST(StreamHostProgram, TheGameWindowsEndEndsTheHostWithZero) {
  HostRun run;
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  // The second heartbeat shows that the host is inside its loop, so the window's end is noticed
  // there and not during the start.
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.runtime_bodies.size() >= 2; })) << host.error_text();
  run.window.stop();  // the game process lives on
  // A tighter limit than the usual 30 seconds: the host must notice the lost window by itself,
  // since nothing else tells it to stop.
  EXPECT_EQ(host.wait(5000), 0) << host.error_text();
  EXPECT_EQ(host.error_text(), "");
  std::lock_guard lock(run.coordinator.mutex);
  EXPECT_EQ(run.coordinator.runtime_bodies.back(), (nlohmann::json{{"name", "Zep capture test"}, {"ready", false}}));
}

TEST(StreamHostProgram, TerminationStopsTheHostLikeTheStopSocket) {
  HostRun run;
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  // Waits for a heartbeat so that the signal meets a running host. By default SIGTERM would end
  // the process at once, without the last heartbeat checked below.
  ASSERT_TRUE(run.coordinator.wait([&] { return !run.coordinator.runtime_bodies.empty(); })) << host.error_text();
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  std::lock_guard lock(run.coordinator.mutex);
  EXPECT_EQ(run.coordinator.runtime_bodies.back().at("ready"), false);
}

TEST(StreamHostProgram, TheWatchdogEndsTheHostWhenTheGameStopsAnswering) {
  HostRun run;
  HostProcess host(scripted_host_program(), run.line(), run.dir.path());
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.runtime_bodies.size() >= 2; })) << host.error_text();
  // Silenced only after the connection has worked, so this tests a game that stops answering and
  // not one that was never there.
  run.game.silent = true;
  EXPECT_EQ(host.wait(), 1);
  // Two lines with different prefixes: the bridge reports its failed reconnection, then the
  // program reports why it ends.
  EXPECT_EQ(host.error_text(),
            "Zep Stream bridge: Zep game bridge authentication rejected\n"
            "Zep Stream: game bridge stopped responding\n");
  EXPECT_GE(run.game.hellos(), 2);  // it tried to reconnect first
}

// The stand-in game with a window and an input socket (stream_game), started as a wrapper may
// start a native game: with a first command-line word of its own choosing. Ends with the object.
class NamedNativeGame {
 public:
  // Starts the game with pipes on its standard input and output, sends it the token and reads
  // until it says "ready". A failed step returns early and leaves ready_ false, so check ready()
  // before using the object.
  NamedNativeGame(const fs::path& runtime_dir, const std::string& first_word) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of child processes; adddup2 gives the game only its
    // copies at 0 and 1. A game that inherited the write end of its own input would never see that
    // input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    // The two variables are left out of the copy before new values are added, since a lookup would
    // otherwise find the inherited entry first.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "PULSE_SERVER=", 13) != 0)
        env_text.emplace_back(*e);
    env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    env_text.push_back("PULSE_SERVER=unix:" + (runtime_dir / "no-sound-server").string());  // a game without sound
    // Holds pointers into env_text, which must not change from here until the spawn.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string word = first_word, width = "320", height = "240";
    // The first word is only what the game's command line shows; the program that runs is the path
    // given to posix_spawn.
    char* argv[] = {word.data(), width.data(), height.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, ZEP_STREAM_GAME, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The game's ends are closed here by now in either case. An open out[1] would keep the read
    // loop below from seeing the end of the output if the game died.
    if (rc != 0) {
      ::close(in[1]), ::close(out[0]);
      return;
    }
    // Stored before the token is written, so the destructor still closes the pipes and collects
    // the child if a later step returns early.
    pid_ = pid;
    to_game_ = in[1];
    from_game_ = out[0];
    const std::string token = kStreamToken + "\n";
    if (::write(to_game_, token.data(), token.size()) != static_cast<ssize_t>(token.size())) return;
    std::string said;
    char c;
    while (said.find("ready\n") == std::string::npos) {
      pollfd ready{from_game_, POLLIN, 0};
      // The 30 seconds apply to each byte. A read of 0 bytes means that the game has closed its
      // output, and the object stays not ready.
      if (::poll(&ready, 1, 30000) <= 0 || ::read(from_game_, &c, 1) != 1) return;
      said.push_back(c);
    }
    ready_ = true;
  }
  // The input has to be closed before the wait: the game runs until its input ends, so the other
  // order would block.
  ~NamedNativeGame() {
    if (to_game_ >= 0) ::close(to_game_);  // the end of its input ends the game
    if (from_game_ >= 0) ::close(from_game_);
    int status;
    // The check matters: with -1, waitpid would wait for any child of this process, a host among
    // them.
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  NamedNativeGame(const NamedNativeGame&) = delete;
  NamedNativeGame& operator=(const NamedNativeGame&) = delete;
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int to_game_ = -1, from_game_ = -1;
  bool ready_ = false;
};

// A native game whose command line begins with a name that ends in ".exe" is reached through its
// socket, even with the relay beside the host: only a game that the launcher names as run by the
// Windows runtime (and whose command line names that program) goes through the relay, whose
// loader would otherwise be the game's own program.
TEST(StreamHostProgram, ANativeGameWhoseCommandLineNamesAnExeProgramIsReachedThroughItsSocket) {
  ASSERT_EQ(tarnell::test::ensure_display(), "");
  TempDir dir;
  Coordinator coordinator(false);
  Phone phone;
  NamedNativeGame game(dir.path(), "/games/system/L2.exe");
  ASSERT_TRUE(game.ready());
  // The host beside a relay, as the packages carry them.
  fs::create_directories(dir / "Stream");
  // copy_file keeps the permissions, so the copy can be executed. It gets a folder of its own to
  // have the relay beside it.
  fs::copy_file(scripted_host_program(), dir / "Stream/zep-stream-host.exe");
  // Two bytes, enough to be found as a file but not a working relay.
  std::ofstream(dir / "Stream/zep-input-relay.exe") << "MZ";
  const std::string host_program = (dir / "Stream/zep-stream-host.exe").string();
  nlohmann::json line = host_config(coordinator.http().base_url(), phone);
  // Replaces the pid and the program from host_config, which describe this test process, with
  // those of the started game.
  line["pid"] = game.pid();
  line["executable"] = ZEP_STREAM_GAME;
  {
    // The block ends the first host before the second one is started on the same folder.
    HostProcess host(host_program, line.dump() + "\n", dir.path());
    ASSERT_TRUE(coordinator.wait([&] { return !coordinator.runtime_bodies.empty(); })) << host.error_text();
    {
      std::lock_guard lock(coordinator.mutex);
      EXPECT_EQ(coordinator.runtime_bodies.front(), (nlohmann::json{{"name", "Stream test game"}, {"ready", true}}));
    }
    ASSERT_TRUE(host.stop());
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.error_text(), "");
  }
  // Named as a game of the Windows runtime whose program it does not run, it is refused.
  line["wineProgram"] = "/games/system/Other.exe";
  HostProcess refused(host_program, line.dump() + "\n", dir.path());
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.error_text(), "Zep Stream: Game executable mismatch\n");
}

}  // namespace
}  // namespace zep::test
