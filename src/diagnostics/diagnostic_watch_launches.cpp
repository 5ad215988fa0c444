// Registration of game launches with the crash watcher, and the two state files that keep the
// remembered launches and the hook-log cursor across restarts.

#include <chrono>

#include "core/paths.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "diagnostics/diagnostics_clock.hpp"
#include "diagnostics/diagnostics_guard.hpp"
#include "platform/files.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "support/unicode.hpp"

namespace tarnell::diagnostics {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLaunchStateCap = 65536;
constexpr std::uint64_t kCursorStateCap = 8192;
// A launch registered by a clock this far ahead still counts at load.
constexpr std::uint64_t kClockLeadSeconds = 300;
constexpr std::string_view kExecutableName = "L2.exe";

std::unexpected<Error> bad_game_context() { return fail("Некорректный контекст игры"); }

// The stored forms: paths as JSON strings.
struct StoredLaunch {
  std::string systemDirectory;
  Context context;
  std::uint64_t created = 0;
  std::uint64_t expires = 0;
};
struct StoredCursor {
  std::string path;
  std::uint64_t offset = 0;
  Context context;
  std::uint64_t expires = 0;
};

// A path as it is stored: its text, which JSON carries only when it is UTF-8.
Result<std::string> stored_path(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail("Путь не записывается в JSON: он не в Юникоде");
  return path.native();
}

}  // namespace

}  // namespace tarnell::diagnostics

namespace tarnell::json {
template <>
struct Record<diagnostics::StoredLaunch> {
  using T = diagnostics::StoredLaunch;
  static constexpr std::string_view name = "Launch";
  static constexpr auto members =
      std::tuple{required("systemDirectory", &T::systemDirectory), required("context", &T::context),
                 required("created", &T::created), required("expires", &T::expires)};
};
template <>
struct Bind<diagnostics::StoredLaunch> : ObjectRecordBind<diagnostics::StoredLaunch> {};
template <>
struct Record<diagnostics::StoredCursor> {
  using T = diagnostics::StoredCursor;
  static constexpr std::string_view name = "Cursor";
  static constexpr auto members = std::tuple{required("path", &T::path), required("offset", &T::offset),
                                             required("context", &T::context), required("expires", &T::expires)};
};
template <>
struct Bind<diagnostics::StoredCursor> : ObjectRecordBind<diagnostics::StoredCursor> {};
}  // namespace tarnell::json

namespace tarnell::diagnostics {

Result<std::string> launch_contexts_json(const std::vector<Launch>& launches) {
  std::vector<StoredLaunch> stored;
  stored.reserve(launches.size());
  for (const Launch& l : launches)
    stored.push_back({TARNELL_TRY(stored_path(l.systemDirectory)), l.context, l.created, l.expires});
  return json::to_text(stored);
}

Result<std::string> cursor_state_json(const std::optional<Cursor>& cursor) {
  if (!cursor) return std::string("null");
  return json::to_text(
      StoredCursor{TARNELL_TRY(stored_path(cursor->path)), cursor->offset, cursor->context, cursor->expires});
}

Status save_launch_contexts(const fs::path& report_folder, const std::vector<Launch>& launches) {
  auto text = TARNELL_TRY(launch_contexts_json(launches));
  return core::write_file_atomically(report_folder, kLaunchStateFile, text);
}

Status save_cursor_state(const fs::path& report_folder, const std::optional<Cursor>& cursor) {
  auto text = TARNELL_TRY(cursor_state_json(cursor));
  return core::write_file_atomically(report_folder, kCursorStateFile, text);
}

Result<std::string> register_game_launch(CrashWatchState& state, const fs::path& executable, Context context) {
  return register_game_launch(state, executable, std::move(context), unix_seconds_now());
}

Result<std::string> register_game_launch(CrashWatchState& state, const fs::path& executable, Context context,
                                         std::uint64_t now) {
  // The executable and the correlation.
  TARNELL_TRY(core::require_absolute_folder(executable));
  if (!ascii_iequals(executable.filename().native(), kExecutableName)) return bad_game_context();
  auto entry = platform::stat_entry(executable);
  if (!entry || !*entry || (*entry)->type != platform::FileType::regular) return bad_game_context();
  if (!is_lower_hex(context.correlation, 32)) return bad_game_context();

  // An executable directly in the root has no game folder above its own: refused.
  const fs::path system_folder = executable.parent_path();
  const fs::path game_folder = system_folder.parent_path();
  if (system_folder == game_folder || game_folder.empty()) return bad_game_context();

  // The game's crash-request folder of this launch.
  auto requests = TARNELL_TRY(core::safe_join(game_folder, ".tarnell/crash-reports/" + context.correlation));
  TARNELL_TRY(core::create_folders(requests));

  // Expired launches and an earlier registration of the same correlation go; 16 at most.
  std::erase_if(state.launches,
                [&](const Launch& l) { return l.expires < now || l.context.correlation == context.correlation; });
  if (state.launches.size() >= kMaxWatchedLaunches) state.launches.erase(state.launches.begin());

  // The hook log's current end: only lines written after the start are reported.
  auto hook_log = TARNELL_TRY(core::safe_join(system_folder, kHookLogName));
  std::uint64_t offset = 0;
  if (auto log = open_guarded_report_file(hook_log)) {
    if (auto info = platform::stat_handle(*log)) offset = info->size;
  }

  // The launch is watched from the log's current end, and remembered until it expires.
  const std::uint64_t expires = now + kLaunchLifetimeSeconds;
  state.cursor = Cursor{hook_log, offset, context, expires};
  std::string correlation = context.correlation;
  state.launches.push_back(Launch{system_folder, std::move(context), now, expires});

  // Both files are written, so that a restarted launcher watches the same launches.
  TARNELL_TRY(save_launch_contexts(state.report_folder, state.launches));
  TARNELL_TRY(save_cursor_state(state.report_folder, state.cursor));
  return correlation;
}

CrashWatchState load_crash_watch_state(const fs::path& report_folder) {
  return load_crash_watch_state(report_folder, unix_seconds_now());
}

CrashWatchState load_crash_watch_state(const fs::path& report_folder, std::uint64_t now) {
  CrashWatchState state;
  state.report_folder = report_folder;
  const auto signed_now = static_cast<std::int64_t>(now);

  // The launches: one bad element spoils the whole file.
  std::vector<StoredLaunch> stored;
  if (auto path = core::safe_join(report_folder, kLaunchStateFile)) {
    if (auto bytes = read_report_file(*path, kLaunchStateCap)) {
      if (auto parsed = json::parse<std::vector<StoredLaunch>>(*bytes)) stored = std::move(*parsed);
    }
  }
  for (auto& s : stored) {
    if (state.launches.size() >= kMaxWatchedLaunches) break;
    const auto created = static_cast<std::int64_t>(s.created);
    if (!is_lower_hex(s.context.correlation, 32)) continue;
    if (s.created > UINT64_MAX - kLaunchLifetimeSeconds || s.expires != s.created + kLaunchLifetimeSeconds) continue;
    if (s.created > static_cast<std::uint64_t>(INT64_MAX) ||
        created < signed_now - static_cast<std::int64_t>(kLaunchLifetimeSeconds) ||
        created > signed_now + static_cast<std::int64_t>(kClockLeadSeconds))
      continue;
    fs::path folder(s.systemDirectory);
    if (!folder.is_absolute() || !folder.has_root_directory()) continue;
    state.launches.push_back(Launch{std::move(folder), std::move(s.context), s.created, s.expires});
  }

  // The cursor, only for a live launch whose hook log it names.
  std::optional<StoredCursor> cursor;
  if (auto path = core::safe_join(report_folder, kCursorStateFile)) {
    if (auto bytes = read_report_file(*path, kCursorStateCap)) {
      if (auto parsed = json::parse<std::optional<StoredCursor>>(*bytes)) cursor = std::move(*parsed);
    }
  }
  if (cursor) {
    const fs::path log_path(cursor->path);
    for (const Launch& l : state.launches) {
      if (l.context.correlation != cursor->context.correlation || l.expires < now) continue;
      if (l.systemDirectory / std::string(kHookLogName) != log_path) continue;
      state.cursor = Cursor{log_path, cursor->offset, l.context, l.expires};
      break;
    }
  }
  return state;
}

}  // namespace tarnell::diagnostics
