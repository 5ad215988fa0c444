// The coordinator self-test mode of the host program against the coordinator double: events as
// JSON lines for accepted, refused and ended sessions, signed signalling, input from the phone,
// coordinator faults survived one error line per turn, and the final heartbeat.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/temp_dir.hpp"
#include "stream_host/host_helpers.hpp"

namespace zep::test {
namespace {

using tarnell::test::Response;
using tarnell::test::TempDir;

// Runs the host program as a child with --test-host-http and judges it from outside: by the JSON
// lines on its standard output, the requests the coordinator double recorded and the exit code. A
// test scripts the double, starts the host and waits until one side shows a step before it scripts
// the next. The double's fields change while the host runs, so direct access to them then takes
// its mutex. The run is declared before the host, so the child goes first, while its folder and
// coordinator still exist.
struct HttpRun {
  TempDir dir;
  Phone phone;
  Coordinator coordinator{false};
  // No name is set; the first test then finds "Tarnell: E2E Fixture" in the heartbeats. The
  // doubled braces around the device make an object of id to key, where single braces would make
  // an array of two strings.
  nlohmann::json config() {
    return {{"service", coordinator.http().base_url()},
            {"hostId", kHostId},
            {"token", kHostToken},
            {"pairedDeviceKeys", {{phone.device_id, phone.key_hex}}}};
  }
  std::unique_ptr<HostProcess> start(const nlohmann::json& line) {
    return std::make_unique<HostProcess>(scripted_host_program(), line.dump() + "\n", dir.path(),
                                         std::vector<std::string>{"--test-host-http"});
  }
  // The request carries this run's device id whoever signs it, so a Phone with another key gives a
  // paired device with a wrong proof.
  void offer(const Phone& from) {
    std::lock_guard lock(coordinator.mutex);
    coordinator.session = {{"id", kSessionId},
                           {"status", "pending"},
                           {"deviceId", phone.device_id},
                           {"nonce", phone.nonce},
                           {"proof", from.request_proof()}};
  }
};

// An object without an event becomes "?" and a line that is no object "not json", so stray output
// fails the exact list comparisons.
std::vector<std::string> events(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.is_object() ? l.value("event", "?") : "not json");
  return out;
}

bool has(const std::vector<nlohmann::json>& lines, const std::string& event) {
  // The type is tested first because value() throws on anything but an object.
  return std::ranges::any_of(lines, [&](const auto& l) { return l.is_object() && l.value("event", "") == event; });
}

TEST(HostHttpMode, AcceptsAPairedPhoneSignalsForwardsInputAndEndsTheSession) {
  HttpRun run;
  run.offer(run.phone);
  auto host = run.start(run.config());
  // The phone's signals are signed over the host's nonce, so the script can go on only after the
  // offer has been posted.
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.host_signals.size() >= 2; })) << host->error_text();
  std::string nonce;
  {
    std::lock_guard lock(run.coordinator.mutex);
    EXPECT_EQ(run.coordinator.decisions, std::vector<bool>{true});
    EXPECT_EQ(run.coordinator.ice_requests, 1);
    EXPECT_EQ(run.coordinator.runtime_bodies.front(),
              (nlohmann::json{{"name", "Tarnell: E2E Fixture"}, {"ready", true}}));
    const auto& offer = run.coordinator.host_signals[0];
    nonce = offer.at("nonce").get<std::string>();
    EXPECT_EQ(offer.at("sequence"), 1);
    EXPECT_EQ(offer.at("proof"), run.phone.signal_proof("host", kSessionId, nonce, "offer", offer.at("data")));
    run.coordinator.phone_signals = {
        run.phone.signal(kSessionId, nonce, "answer", "v=0 answer", 3),
        run.phone.signal(kSessionId, nonce, "ice", "input:" + record_hex(4, 65, 1), 4),
    };
  }
  // The input has to come out before the session is stopped, or the end could overtake the record.
  ASSERT_TRUE(host->wait_for_output([](const auto& l) { return has(l, "input"); })) << host->error_text();
  {
    std::lock_guard lock(run.coordinator.mutex);
    run.coordinator.signal_status = "stopped";
  }
  ASSERT_TRUE(host->wait_for_output([](const auto& l) { return has(l, "session_ended"); })) << host->error_text();
  ASSERT_TRUE(host->stop());
  EXPECT_EQ(host->wait(), 0) << host->error_text();

  const auto lines = host->output_lines();
  EXPECT_EQ(events(lines), (std::vector<std::string>{"host_ready", "session_accepted", "input", "session_ended"}));
  EXPECT_EQ(lines[0], (nlohmann::json{{"event", "host_ready"}, {"pid", host->pid()}}));
  EXPECT_EQ(lines[1], (nlohmann::json{{"event", "session_accepted"}, {"sessionId", kSessionId}}));
  // Compared as text: the JSON library writes keys in sorted order, and record_hex(4, 65, 1) has
  // to come back as op 4, a 65, b 1.
  EXPECT_EQ(lines[2].dump(), R"({"a":65,"b":1,"event":"input","op":4})");
  EXPECT_EQ(lines[3], (nlohmann::json{{"event", "session_ended"}, {"sessionId", kSessionId}}));
  std::lock_guard lock(run.coordinator.mutex);
  EXPECT_EQ(run.coordinator.runtime_bodies.back(),
            (nlohmann::json{{"name", "Tarnell: E2E Fixture"}, {"ready", false}}));
}

TEST(HostHttpMode, RefusesAnUnpairedPhoneOnceAndStopsASessionItDoesNotHold) {
  HttpRun run;
  Phone other;
  other.key_hex = std::string(64, '1');
  run.offer(other);
  nlohmann::json line = run.config();
  line["name"] = "Other fixture";
  auto host = run.start(line);
  ASSERT_TRUE(host->wait_for_output([](const auto& l) { return has(l, "session_rejected"); })) << host->error_text();
  {
    std::lock_guard lock(run.coordinator.mutex);
    // The refused session now looks accepted. The host holds no such session and answers with a
    // bare "stop" signal, without nonce, sequence or proof.
    run.coordinator.session->at("status") = "connecting";
  }
  ASSERT_TRUE(run.coordinator.wait([&] { return !run.coordinator.host_signals.empty(); })) << host->error_text();
  ASSERT_TRUE(host->stop());
  EXPECT_EQ(host->wait(), 0) << host->error_text();
  // The exact list allows one rejection, however many heartbeats showed the pending session
  // meanwhile.
  EXPECT_EQ(events(host->output_lines()), (std::vector<std::string>{"host_ready", "session_rejected"}));
  std::lock_guard lock(run.coordinator.mutex);
  EXPECT_EQ(run.coordinator.decisions, std::vector<bool>{false});
  EXPECT_EQ(run.coordinator.ice_requests, 0);
  EXPECT_EQ(run.coordinator.host_signals.front(), (nlohmann::json{{"data", ""}, {"kind", "stop"}}));
  EXPECT_EQ(run.coordinator.runtime_bodies.front().at("name"), "Other fixture");
}

TEST(HostHttpMode, KeepsRunningThroughCoordinatorFaultsWithOneErrorLinePerTurn) {
  HttpRun run;
  // Turns count from 1: two answers of 503, then a 200 whose session id is not hexadecimal, then
  // the double's normal answers.
  run.coordinator.runtime_override = [](int turn) -> std::optional<Response> {
    if (turn <= 2) return Response::json(503, "{}");
    if (turn == 3) return Response::json(200, R"({"session":{"id":"NOT-HEX","status":"pending"}})");
    return std::nullopt;
  };
  auto host = run.start(run.config());
  // Five heartbeats are the three faulty turns and two more, which shows that the loop went on.
  ASSERT_TRUE(run.coordinator.wait([&] { return run.coordinator.runtime_bodies.size() >= 5; })) << host->error_text();
  ASSERT_TRUE(host->stop());
  EXPECT_EQ(host->wait(), 0) << host->error_text();
  const auto lines = host->output_lines();
  // EXPECT_EQ on the list does not end the test, so this guards the index 3 used below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(events(lines), (std::vector<std::string>{"host_ready", "host_error", "host_error", "host_error"}));
  EXPECT_EQ(lines[1].at("message"), "Zep coordinator HTTP 503");
  EXPECT_EQ(lines[3].at("message"), "Invalid Stream session identifier");
}

TEST(HostHttpMode, TheRealPeerOffersVideoAndAudioThroughTheCoordinator) {
  HttpRun run;
  run.offer(run.phone);
  auto host = std::make_unique<HostProcess>(real_host_program(), run.config().dump() + "\n", run.dir.path(),
                                            std::vector<std::string>{"--test-host-http"});
  ASSERT_TRUE(run.coordinator.wait([&] { return !run.coordinator.host_signals.empty(); })) << host->error_text();
  {
    std::lock_guard lock(run.coordinator.mutex);
    const auto& offer = run.coordinator.host_signals.front();
    ASSERT_EQ(offer.at("kind"), "offer");
    const std::string sdp = offer.at("data").get<std::string>();
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_NE(sdp.find("H264/90000"), std::string::npos);
    EXPECT_NE(sdp.find("m=audio"), std::string::npos);
    EXPECT_NE(sdp.find("OPUS/48000/2"), std::string::npos);
    EXPECT_EQ(offer.at("proof"), run.phone.signal_proof("host", kSessionId, offer.at("nonce"), "offer", sdp));
  }
  ASSERT_TRUE(host->stop());
  EXPECT_EQ(host->wait(), 0) << host->error_text();
  // Stopping the host while it still holds the session writes no session_ended line.
  EXPECT_EQ(events(host->output_lines()), (std::vector<std::string>{"host_ready", "session_accepted"}));
}

TEST(HostHttpMode, BadConfigurationEndsWithItsMessage) {
  HttpRun run;
  nlohmann::json line = run.config();
  line["hostId"] = "short";
  auto host = run.start(line);
  EXPECT_EQ(host->wait(), 1);
  EXPECT_EQ(host->error_text(), "Zep Stream: Invalid host identifier\n");
  // The configuration is refused before host_ready is written, and the message goes to the error
  // stream alone.
  EXPECT_TRUE(host->output_lines().empty());
}

}  // namespace
}  // namespace zep::test
