#pragma once
// The fixed data of the demonstration mode: the signed-in profile and game accounts, the phone
// and pairing invitation of the streaming view, the notice texts and the simulated transfer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnell::session::demo {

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

// The `streamState` answer to one stream command: a configured service with a running game and
// media; `streamPair` adds the invitation and a pending phone, `streamEnable`, `streamApprove`
// and `streamDisable` show the paired phone, and only `streamEnable` has the media ready.
nlohmann::json stream_state(std::string_view command);

// A game-account login: 4 to 16 bytes, each a to z or 0 to 9.
bool valid_login(std::string_view login);

}  // namespace tarnell::session::demo
