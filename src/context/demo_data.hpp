#pragma once
// The fixed data of the demonstration mode: the signed-in profile and game accounts, the phone
// and pairing invitation of the streaming view, the notice texts and the simulated transfer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnell::context::demo {

// A reserved test domain: the address can never reach anyone.
inline constexpr std::string_view kEmail = "demo@example.com";
inline constexpr std::string_view kPlayer = "demoplayer";
inline constexpr std::string_view kGuest = "demoguest";
inline constexpr std::string_view kGuestOwner = "Demo Character";
inline constexpr std::string_view kClientVersion = "c591-demo";
inline constexpr std::string_view kFile = "system-tarnell/demo-file.dat";
inline constexpr std::string_view kTransferId = "native-demo";
inline constexpr std::string_view kBusyText = "Другая операция уже выполняется";

// The simulated transfer: 101 steps (0 to 100 %), 24,000,000 bytes each, 120 ms apart.
inline constexpr int kLastStep = 100;
inline constexpr std::uint64_t kStepBytes = 24'000'000;
inline constexpr double kStepSeconds = 0.12;

// {"email": kEmail, "id": 0}
nlohmann::json profile();
// "demoplayer", "demoguest", in this order.
std::vector<std::string> game_accounts();
// {"demoguest": "Demo Character"}
nlohmann::json delegated_accounts();

// The notice text for the interface language: exactly "uk" and "ru" have their own, every other
// language gets the English one.
std::string_view notice_text(std::string_view language);
// {"message": notice_text(language), "level": "info"}
nlohmann::json notice(std::string_view language);

// The `progress` data of simulated step `step` (0..100) in `phase` ("check" or "download").
nlohmann::json progress_step(std::string_view phase, int step);

// What the player did in the stream view: a pairing code asked for, the phone waiting for
// approval, the phone paired, streaming allowed.
struct StreamSteps {
  bool invited = false;
  bool pending = false;
  bool paired = false;
  bool streaming = false;
};

// The demonstration's game window, the one window its stream view offers.
inline constexpr std::uint32_t kGamePid = 4242;
inline constexpr std::string_view kGameTitle = "Lineage II";

// The `streamState` of the walk so far: a configured service with a running game, its window and
// the host program; the invitation and the waiting phone once a code was asked for, the paired
// phone once approved, and the media with a streaming session while streaming is allowed.
nlohmann::json stream_state(const StreamSteps& steps);

// The walk after one stream command: `streamPair` asks for a code and brings the phone,
// `streamApprove` pairs it, `streamReject` sends it away, `streamRevoke` removes the paired phone
// (and stops streaming), `streamEnable` allows streaming to a paired phone and `streamDisable`
// stops it. Any other name changes nothing.
StreamSteps stream_step(StreamSteps steps, std::string_view command);

// A game-account login: 4 to 16 bytes, each a to z or 0 to 9.
bool valid_login(std::string_view login);

// The built-in preview of the site content, sent as "content" in place of the site's (JSON text).
std::string_view preview_content_document();

}  // namespace tarnell::context::demo
