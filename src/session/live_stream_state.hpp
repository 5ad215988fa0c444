#pragma once
// The page message `streamState` in its three forms: not configured, success and failure.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/context.hpp"
#include "streaming/stream_coordinator.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// One streamable game window.
struct GameWindow {
  std::string account;                      // game-account login that started the game; empty when unknown
  std::string title;                        // "Lineage II" when the window has none
  std::optional<std::string> stream_token;  // 64 lowercase hex when known
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // 0 when it cannot be read
};

// Whether the stream host runs, and which game it serves (0: none or not recorded). A host of
// this run that ended by itself with a failure leaves its last error line (empty when it wrote
// none) until streaming is allowed or stopped again.
struct HostLiveness {
  bool running = false;
  std::uint32_t active_pid = 0;
  std::optional<std::string> failure;
};

// {"configured": false, "devices": [], "pending": [], "windows": []}.
nlohmann::json stream_state_not_configured();

// The success form from the loaded state, the window list, the host's liveness and whether the
// host program exists; `launcher_running` is the running flag of the launcher state.
nlohmann::json stream_state_success(const StreamServiceState& state, const std::vector<GameWindow>& windows,
                                    const HostLiveness& host, bool host_program_exists, bool launcher_running);

// What the page shows of the host and the game beside the coordinator's lists, as the success
// form carries it.
struct StreamViewFacts {
  std::vector<GameWindow> windows;
  HostLiveness host;
  bool host_program_exists = false;
  bool launcher_running = false;
};

// The failure form: what the page shows stays, with the error's kind: the devices, the
// invitation and the runtime from `state` when it was loaded (the empty lists otherwise), and
// the windows and the host's liveness from `facts`, so that one failed refresh neither hides
// a pairing code nor offers to allow a host that runs.
nlohmann::json stream_state_failure(const Error& error, std::string_view stream_url, const StreamServiceState* state,
                                    const StreamViewFacts& facts);

// The page's kind of an error, from the code it carries: "account_required", "configuration",
// "identity", "device_limit", "invitation_expired", "request_expired", "host_failed", else
// "network".
std::string stream_error_kind(const Error& error);

}  // namespace tarnell::session
