#pragma once
// The crash watcher: registration of a game launch with its crash-request folder and hook-log
// cursor, the two state files that keep them across restarts, and the scan that turns the
// game's crash requests and new hook-log errors into reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostic_patterns.hpp"
#include "diagnostics/diagnostic_watch_state.hpp"
#include "diagnostics/diagnostics.hpp"
#include "support/error.hpp"

namespace tarnell::diagnostics {

// State files in the report folder.
inline constexpr std::string_view kLaunchStateFile = "crash-contexts.state";
inline constexpr std::string_view kCursorStateFile = "zep-cursor.state";
inline constexpr std::string_view kHookLogName = "zep_hook.log";

// Registers the game about to start from `executable` (absolute, named L2.exe in any ASCII
// case, an existing file): makes <game folder>/.tarnell/crash-reports/<correlation>, forgets
// expired launches and an earlier one of the same correlation (and the oldest beyond 16), puts
// the hook-log cursor at the log's current end (0 when it cannot be opened), remembers the
// launch for seven days and rewrites both state files. Returns the correlation, which the game
// receives in TARNELL_CRASH_CONTEXT. Errors: those of the absolute-path check as they are,
// "Некорректный контекст игры", and the join, folder and write errors (memory keeps the new
// launch after a failed write). The caller holds the report client's lock.
Result<std::string> register_game_launch(CrashWatchState& state, const std::filesystem::path& executable,
                                         Context context);
Result<std::string> register_game_launch(CrashWatchState& state, const std::filesystem::path& executable,
                                         Context context, std::uint64_t now);

// Reads the two state files of the folder; a file that is absent, refused, too large or
// malformed contributes nothing. Never fails and writes nothing.
CrashWatchState load_crash_watch_state(const std::filesystem::path& report_folder);
CrashWatchState load_crash_watch_state(const std::filesystem::path& report_folder, std::uint64_t now);

Status save_launch_contexts(const std::filesystem::path& report_folder, const std::vector<Launch>& launches);
Status save_cursor_state(const std::filesystem::path& report_folder, const std::optional<Cursor>& cursor);

// The compact JSON of the two files (a path that is not UTF-8 cannot be written).
Result<std::string> launch_contexts_json(const std::vector<Launch>& launches);
Result<std::string> cursor_state_json(const std::optional<Cursor>& cursor);

// One scan of the client's crash watch: expired launches forgotten, up to 16 crash requests made
// into game-crash reports (each request deleted when it did not change while it was read), and
// the hook log's new complete lines read from the cursor (at most its last 65,536 bytes) with
// one report of its first 8 error lines. A crash request that fails any check stays where it
// is; only the hook-log half returns an error. The caller holds the report client's lock.
Status collect_crash_and_hook_reports(ReportClient& client);
Status collect_crash_and_hook_reports(ReportClient& client, std::uint64_t now);

// A crash log's text: UTF-16 after an FF FE or FE FF mark (an odd last byte dropped, unpaired
// surrogates as U+FFFD), otherwise UTF-8 without its EF BB BF mark, invalid sequences as U+FFFD.
std::string decode_crash_text(std::string_view bytes);

// The first `limit` lines of `text` in which `pattern` matches, as views into `text`. A line
// ends at a line feed, which with one carriage return before it is not part of the line; a last
// piece without a line feed counts when it is not empty.
std::vector<std::string_view> first_matching_lines(std::string_view text, const TextPattern& pattern,
                                                   std::size_t limit);

// The last step of a recorded crash request: the request file `name` in `folder` is deleted
// only when it still holds `bytes`, the content the report was made from; one that the game
// rewrote meanwhile stays. Errors of the read and the deletion are returned.
Status remove_request_if_unchanged(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// A crash log name L2_YYYYMMDD_HHMMSS.txt (letters in any case) of a real date and time of day.
bool is_crash_log_name(std::string_view name);

}  // namespace tarnell::diagnostics
