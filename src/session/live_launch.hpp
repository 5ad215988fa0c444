#pragma once
// The page's `play`: admission under the operation gate, the checks of the client before a
// start, the start itself, the recording of the running game and its stream token, and the
// hand-over to the game's watcher. Shared between the files live_launch_* and live_watch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/game_start.hpp"
#include "account/launch_listener.hpp"
#include "core/model_settings.hpp"
#include "platform/shell.hpp"
#include "release/release_localization.hpp"
#include "session/context.hpp"
#include "session/progress.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kNoLoaderEntry = "Нет загрузчика";
inline constexpr std::string_view kNoLoaderInSignedRelease = "Нет загрузчика в подписанном выпуске";
inline constexpr std::string_view kLoaderDiffersFromRelease = "Загрузчик отличается от подписанного выпуска";
inline constexpr std::string_view kNoLoaderFolder = "Нет папки загрузчика";
inline constexpr std::string_view kMasterAccountNotConnected = "Мастер-аккаунт не подключён к этому лаунчеру";
inline constexpr std::uint64_t kBundleManifestReadCap = 67'108'864;
// The progress phase of a start that makes the launcher's Wine prefix first.
inline constexpr std::string_view kRuntimePhase = "runtime";

// The game started by `play`, as the watcher takes it over.
struct LaunchedGame {
  account::StartedGame process;
  std::optional<account::LaunchListener> listener;  // none without master-account routing
  std::string stream_token;                         // 64 lowercase hex
  // The session the listener asks for tickets with, empty without one; the watcher compares it
  // with the current session before a refused ticket ends anything, and wipes it.
  std::string session;
};

// What the process start takes from the checks before it.
struct StartInputs {
  std::filesystem::path game_folder;
  core::Settings settings;                      // the snapshot taken at admission
  std::string executable_digest;                // the executable's digest in the signed bytes
  std::optional<std::string> integrity_digest;  // signed release only
  std::string signed_bytes;                     // bundle manifest or release manifest text
  bool bundle = false;
  std::optional<release::Localization> languages;
  std::optional<std::string> session;  // with master-account routing
  std::string game_account;
  ProgressCallback progress;  // the page's progress of the start
};

// The launch variables of a start: the integrity digest when given, the stream token, the GUI
// mark and the crash-context folder when given; the others removed.
std::vector<account::EnvironmentChange> launch_environment(const std::optional<std::string>& integrity_digest,
                                                           const std::string& stream_token,
                                                           const std::optional<std::string>& crash_context);

// The last stage of a launch: the command prepared, the crash watch registered, the launch
// listener opened with a session, and the process started. On an error no listener is left.
Task<Result<LaunchedGame>> start_launch_process(const platform::App& app, const Host& host, StartInputs inputs);

// The label under which a started game is recorded: the game account with master-account
// routing, else "#pid:" and the process id.
std::string running_game_label(bool routing, std::string_view game_account, std::uint32_t pid);

// Adds the started game's stream token to the runtime's map (merging the stored tokens the first
// time in this run) and writes the map back; a write error is dropped.
void store_stream_token(const Host& host, std::uint32_t pid, const std::string& token);

// Removes the game's entry when it still holds `token`, so an entry that a later game under a
// reused process id put there stays; writes the map back when it changed.
void drop_stream_token(const Host& host, std::uint32_t pid, const std::string& token);

// The command body of `play`.
Task<Status> run_play(platform::App app, Host host, nlohmann::json message);

// ---- The watcher of one started game ----

struct WatchedGame {
  // The process with its held launch files and update lock, all kept until the game ends.
  account::StartedGame process;
  std::optional<account::LaunchListener> listener;
  std::string session;  // as in LaunchedGame; wiped when the watcher ends
  std::string label;
  std::uint32_t pid = 0;
  std::string stream_token;
  std::string after_launch;  // "minimize", "tray", "close" or "none"
  std::string language;      // interface language for the tray balloon
};

// Starts the watcher task of one game on `executor`; it never fails.
void spawn_game_watcher(const asio::any_io_executor& executor, const platform::App& app, const Host& host,
                        WatchedGame game);

}  // namespace tarnell::session
