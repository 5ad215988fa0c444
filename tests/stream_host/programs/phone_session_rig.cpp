// The production stream host with a browser as the phone (tests/stream_host/phone/phone_session.test.mjs):
// the coordinator double with one pending session of the phone, whose signals this program signs,
// a fake game serving the input socket for a window on the virtual display, and the real host.
//   stream_host_rig HOST_PROGRAM
// Events on standard output, one JSON object a line: {"event":"signal",...} for each signal the
// host posts, {"event":"input","record":{...}} for each record but pings at the game, and
// {"event":"exit","code":N,"errors":TEXT,"name":TITLE} when the host ended. Commands on standard
// input: {"cmd":"answer"|"ice","data":...} are the phone's signals, {"cmd":"close-window"}
// destroys the game's window; the end of input stops the host.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "platform/capture_fixture.hpp"
#include "stream_host/host_helpers.hpp"

namespace {

using nlohmann::json;
namespace zt = zep::test;

std::mutex g_out;

void emit(const json& event) {
  std::lock_guard lock(g_out);
  std::cout << event.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stream_host_rig HOST_PROGRAM\n");
    return 2;
  }
  if (std::string why = tarnell::test::ensure_display(); !why.empty()) {
    emit({{"event", "error"}, {"message", why}});
    return 1;
  }
  tarnell::test::TempDir dir;
  zt::Phone phone;
  zt::Coordinator coordinator(false);
  coordinator.ice_body = "[]";
  zep::platform::CaptureFixture window;
  zt::FakeGame game(dir.path(), zt::kStreamToken);
  game.window = static_cast<std::uint32_t>(window.start({}));
  if (game.window == 0) {
    emit({{"event", "error"}, {"message", "no window"}});
    return 1;
  }
  {
    std::lock_guard lock(coordinator.mutex);
    coordinator.session = json{{"id", zt::kSessionId},
                               {"status", "pending"},
                               {"deviceId", phone.device_id},
                               {"nonce", phone.nonce},
                               {"proof", phone.request_proof()}};
  }
  const std::string line = zt::host_config(coordinator.http().base_url(), phone).dump() + "\n";
  zt::HostProcess host(argv[1], line, dir.path());

  std::mutex state_mutex;
  std::string host_nonce;
  std::int64_t sequence = 0;
  bool done = false;
  std::thread watch([&] {
    std::size_t signals = 0, records = 0;
    for (;;) {
      // The coordinator's lock and the rig's are never held together: the commands below take
      // the rig's while the coordinator answers the host under its own.
      std::vector<json> posted;
      {
        std::lock_guard lock(coordinator.mutex);
        posted.assign(coordinator.host_signals.begin() + static_cast<std::ptrdiff_t>(signals),
                      coordinator.host_signals.end());
        signals = coordinator.host_signals.size();
      }
      for (const json& s : posted) {
        // The phone's signals are signed with the host's nonce before the test sees the offer.
        if (s.contains("nonce")) {
          std::lock_guard state(state_mutex);
          host_nonce = s["nonce"];
        }
        emit({{"event", "signal"}, {"kind", s.value("kind", "")}, {"data", s.value("data", "")}});
      }
      std::vector<zt::Record> now = game.inputs();
      for (; records < now.size(); ++records) {
        emit({{"event", "input"}, {"record", {{"op", now[records].op}, {"a", now[records].a}, {"b", now[records].b}}}});
      }
      std::lock_guard state(state_mutex);
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread waiter([&] {
    const int code = host.wait(170000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the watch reports the last records
    std::string name;
    {
      std::lock_guard lock(coordinator.mutex);
      if (!coordinator.runtime_bodies.empty()) name = coordinator.runtime_bodies.back().value("name", "");
    }
    emit({{"event", "exit"}, {"code", code}, {"errors", host.error_text()}, {"name", name}});
  });

  for (std::string text; std::getline(std::cin, text);) {
    json message = json::parse(text, nullptr, false);
    const std::string cmd = message.is_object() ? message.value("cmd", "") : "";
    if (cmd == "answer" || cmd == "ice") {
      json signal;
      {
        std::lock_guard state(state_mutex);
        signal = phone.signal(zt::kSessionId, host_nonce, cmd, message.value("data", ""), ++sequence);
      }
      std::lock_guard lock(coordinator.mutex);
      coordinator.phone_signals.push_back(std::move(signal));
    } else if (cmd == "close-window") {
      window.stop();
    }
  }
  host.stop();
  waiter.join();
  {
    std::lock_guard state(state_mutex);
    done = true;
  }
  watch.join();
  return 0;
}
