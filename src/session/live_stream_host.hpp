#pragma once
// The stream host process of this launcher: started with its configuration line on standard
// input, its standard error drained for good, and stopped through its stop socket, never by a
// bare process id; a host of an earlier run is known only by the attachment file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "session/live_stream_state.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kHostProgramMissing = "Не найден компонент трансляции";
inline constexpr std::string_view kHostStopFailed = "Не удалось остановить Zep Stream";
inline constexpr std::string_view kHostStillStopping = "Zep Stream ещё завершает работу";
// How long a host started by this run may take to end after its stop signal before it is killed.
inline constexpr std::chrono::seconds kHostStopWait{7};
// How often and how long a host of an earlier run is looked at after its stop signal.
inline constexpr int kAttachedHostProbes = 60;
inline constexpr std::chrono::milliseconds kAttachedHostProbeSleep{120};

// "$XDG_RUNTIME_DIR/Zep.Stream.Stop.<pid>", where the host listens; empty without a usable
// XDG_RUNTIME_DIR.
std::filesystem::path stream_stop_socket_path(std::uint32_t host_pid);
// Signals the host `host_pid` through its stop socket: true when the host of that id holds
// the socket and took the connection.
bool signal_stream_stop(std::uint32_t host_pid);
// True when the host `host_pid` still listens on its stop socket (nothing is signalled).
bool stream_stop_event_exists(std::uint32_t host_pid);

// Starts the host for the game `game_pid`, whose process image is `game_program`: under the
// Windows runtime that is the runtime's loader, running the Windows program `wine_program`. The
// caller holds the stream service lock and the stream host lock; the started host goes into the
// slot and the attachment file.
Status start_stream_host(const Host& host, const StreamServiceState& state, const std::filesystem::path& game_program,
                         std::uint32_t game_pid, std::string_view stream_token,
                         const std::filesystem::path& host_program, const std::filesystem::path& wine_program = {});

// Whether a host runs, under a stream host lock that the caller holds: the slot's child while it
// has not ended, else a host of the attachment that still listens. An attachment of a host that
// is gone is removed.
HostLiveness stream_host_liveness_locked(const Host& host);

// Stops the slot's host (its stop signal, then up to 7 seconds, then killing the child) and the
// host of the attachment (its stop signal, then up to 60 looks 120 ms apart; never killed).
// Takes the stream host lock itself.
Task<Status> stop_stream_host(Host host);

}  // namespace tarnell::session
