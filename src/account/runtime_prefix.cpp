// The launcher's own Wine prefix and the environment of the runtime's starts.

#include "account/runtime_prefix.hpp"

#include <algorithm>

#include "core/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/wine_runtime.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"

namespace tarnell::account::assets {
// The crash debugger, built with mingw (empty where the build had no cross compiler).
extern const std::string_view kCrashDebuggerExe;
}  // namespace tarnell::account::assets

namespace tarnell::account {

namespace {

// Its presence with exactly kMarkText means a finished prefix. Changing either constant makes
// existing prefixes count as unmade, and the next preparation deletes and rebuilds them.
constexpr std::string_view kMarkName = "tarnell-prefix.json";
constexpr std::string_view kMarkText = R"({"format":1})";
// The launcher's own folder of the prefix's drive C:, and what it keeps there.
constexpr std::string_view kOwnFolder = "drive_c/tarnell";
// The name is also written into the prefix's registry, which is imported just once, when the
// prefix is made. A new name would leave finished prefixes pointing at the old file.
constexpr std::string_view kDebuggerName = "crash-status.exe";
constexpr std::string_view kRegistryName = "crash-debugger.reg";
constexpr std::string_view kStatusFolder = "exit-status";
// The same folder as kOwnFolder, spelled as Windows programs see it; the two must change together.
constexpr std::string_view kOwnFolderWindows = "C:\\tarnell\\";
// Room to spare: the longest text whole_exit_status accepts is eight digits and a newline, nine
// bytes.
constexpr std::uint64_t kStatusCap = 64;

// Wine's unhandled-exception path runs the AeDebug debugger without asking ("Auto" 1), for
// programs of both widths; Wine's own would open its "Program Error" window and keep the crashed
// process until someone closes it.
std::string debugger_registration() {
  // Escaped twice, for C++ and for the .reg file. The stored value is the quoted path
  // C:\tarnell\crash-status.exe and two %ld, which are filled with the process id and an event
  // handle.
  std::string debugger = "\\\"C:\\\\tarnell\\\\" + std::string(kDebuggerName) + "\\\" %ld %ld";
  std::string text = "REGEDIT4\r\n";
  for (std::string_view key :
       {"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug",
        "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug"})
    text += "\r\n[" + std::string(key) + "]\r\n\"Debugger\"=\"" + debugger + "\"\r\n\"Auto\"=\"1\"\r\n";
  return text;
}

// Looks at the codeset between the dot and an optional modifier: "de_DE.UTF-8@euro" gives "UTF-8".
// A name without a dot, such as "C", does not count as UTF-8.
bool utf8_locale_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = name.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  return ascii_iequals(codeset, "UTF-8") || ascii_iequals(codeset, "utf8");
}

// Makes an unset variable look like an empty one, as the locale rules treat both alike.
std::string nonempty(const std::vector<std::string>& environment, std::string_view name) {
  return platform::find_environment_variable(environment, name).value_or(std::string());
}

// The runtime's environment for a step of making the prefix: the launcher's own, cleaned as a
// game's is, with Wine's messages off.
Result<std::vector<std::string>> making_environment(const std::filesystem::path& prefix) {
  auto environment = platform::current_environment();
  for (auto name : kRuntimeLoaderVariables) platform::remove_environment_variable(environment, name);
  platform::set_environment_variable(environment, "WINEPREFIX", prefix.native());
  platform::set_environment_variable(environment, "WINEDEBUG", "-all");
  // No Mono or Gecko installer: the game needs neither, and without a display they would wait.
  platform::set_environment_variable(environment, "WINEDLLOVERRIDES", "mscoree,mshtml=");
  TARNELL_TRY(give_utf8_locale(environment, {prefix}));
  return environment;
}

// Blocks until the program ends. A failure to start, a failed wait and an unsuccessful exit all
// come back wrapped in kPrefixNotMade.
Status run_step(const std::filesystem::path& program, std::vector<std::string> arguments,
                const std::vector<std::string>& environment) {
  platform::ProcessRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.environment = environment;
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::null;
  request.stderr_mode = platform::StreamMode::null;
  const std::string shown = request.arguments.empty() ? program.filename().string() : request.arguments.front();
  auto child = platform::spawn_process(request);
  if (!child) return fail(Error::wrap(std::string(kPrefixNotMade), std::move(child).error()));
  auto status = child->wait();
  if (!status) return fail(Error::wrap(std::string(kPrefixNotMade), std::move(status).error()));
  // A death by signal is shown the way shells do it: signal 9 becomes 137.
  if (!status->success())
    return fail(Error::wrap(std::string(kPrefixNotMade),
                            Error(shown + " завершился с кодом " +
                                  std::to_string(status->signal != 0 ? 128 + status->signal : status->code))));
  return {};
}

// The crash debugger in the prefix as the launcher carries it.
Status place_debugger(const std::filesystem::path& prefix) {
  if (assets::kCrashDebuggerExe.empty()) return {};
  const std::string relative = std::string(kOwnFolder) + "/" + std::string(kDebuggerName);
  auto present = core::safe_join(prefix, relative);
  // A missing, unreadable or differing file falls through to the write, so a finished prefix gets
  // the debugger of the running launcher; an identical one is left untouched.
  if (present) {
    auto bytes = core::read_file_limited(*present, assets::kCrashDebuggerExe.size());
    if (bytes && *bytes == assets::kCrashDebuggerExe) return {};
  }
  return core::write_file_atomically(prefix, relative, assets::kCrashDebuggerExe);
}

// Deletes the folder first, so the caller must hold the prefix lock and have found no valid mark.
Status make_prefix(const WindowsRuntime& runtime, const std::filesystem::path& prefix) {
  std::error_code ec;
  std::filesystem::remove_all(prefix, ec);  // what a start that ended midway left
  if (ec) return fail_os(ec.value(), prefix.native());
  TARNELL_TRY(core::create_folders(prefix));
  const auto environment = TARNELL_TRY(making_environment(prefix));
  TARNELL_TRY(run_step(runtime.executable, {"wineboot", "--init"}, environment));
  TARNELL_TRY(place_debugger(prefix));
  // The file goes inside drive C: because the import below runs under Wine and opens it by its
  // Windows path.
  TARNELL_TRY(core::write_file_atomically(prefix, std::string(kOwnFolder) + "/" + std::string(kRegistryName),
                                          debugger_registration()));
  TARNELL_TRY(run_step(runtime.executable,
                       {"reg", "import", std::string(kOwnFolderWindows) + std::string(kRegistryName)}, environment));
  // The server writes the registry to the disk when it ends.
  const std::filesystem::path server = runtime.executable.parent_path() / "wineserver";
  if (auto found = platform::stat_entry(server); found && *found) TARNELL_TRY(run_step(server, {"-w"}, environment));
  // Written last: if an earlier step fails or the launcher dies, the prefix stays unmarked and the
  // next start begins anew.
  return core::write_file_atomically(prefix, kMarkName, kMarkText);
}

}  // namespace

std::filesystem::path launcher_prefix_folder(const std::filesystem::path& data_folder) {
  return data_folder / "wine-prefix";
}

// Compares the mark alone and does not inspect the rest of the prefix. A missing or unreadable
// mark counts as not made.
bool launcher_prefix_made(const std::filesystem::path& prefix) {
  auto mark = core::safe_join(prefix, kMarkName);
  if (!mark) return false;
  auto text = core::read_file_limited(*mark, 4096);
  return text && *text == kMarkText;
}

Status prepare_launcher_prefix(const WindowsRuntime& runtime, const std::filesystem::path& prefix,
                               const std::function<void()>& preparing) {
  if (launcher_prefix_made(prefix)) return place_debugger(prefix);
  TARNELL_TRY(core::create_folders(prefix.parent_path()));
  platform::OpenOptions options = platform::OpenOptions::writing();
  // The lock file lies beside the prefix, not in it, because make_prefix removes the whole folder
  // while the lock is held.
  auto lock = TARNELL_TRY(platform::open_path(prefix.native() + ".lock", options));
  TARNELL_TRY(platform::lock_file(lock, platform::LockKind::exclusive, true));
  if (launcher_prefix_made(prefix)) return place_debugger(prefix);  // another start made it
  if (preparing) preparing();
  return make_prefix(runtime, prefix);
}

Status check_prefix_server(const WindowsRuntime& runtime) {
  if (!runtime.prefix) return {};
  const auto servers = TARNELL_TRY(platform::wine_servers_of(*runtime.prefix));
  std::error_code ec;
  // Resolves symbolic links before folders are compared. If that fails, any running server counts
  // as foreign; with no server running the check still passes.
  const auto own = std::filesystem::weakly_canonical(runtime.executable.parent_path(), ec);
  for (const auto& server : servers)
    if (ec || server.empty() || server.parent_path() != own)
      return fail(core::with_file_path(Error(std::string(kForeignWineServer)), server));
  return {};
}

Status give_utf8_locale(std::vector<std::string>& environment, const std::vector<std::filesystem::path>& paths) {
  const std::string all = nonempty(environment, "LC_ALL");
  // LC_ALL beats LC_CTYPE, which beats LANG; the first nonempty one decides the character set.
  std::string ctype = all;
  if (ctype.empty()) ctype = nonempty(environment, "LC_CTYPE");
  if (ctype.empty()) ctype = nonempty(environment, "LANG");
  if (utf8_locale_name(ctype) && platform::locale_exists(ctype)) return {};
  if (!platform::locale_exists("C.UTF-8")) {
    const bool plain = std::ranges::all_of(paths, [](const auto& path) { return is_ascii(path.native()); });
    // ASCII paths read the same without a UTF-8 locale, so the environment may stay as it is;
    // other paths make this an error.
    if (plain) return {};
    return fail(std::string(kNoUtf8Locale));
  }
  // LC_ALL would override the LC_CTYPE set below, so it has to go. Its value moves to LANG:
  // LC_ALL=ru_RU.KOI8-R becomes LANG=ru_RU.KOI8-R with LC_CTYPE=C.UTF-8.
  if (!all.empty()) {
    platform::remove_environment_variable(environment, "LC_ALL");
    platform::set_environment_variable(environment, "LANG", all);
  }
  platform::set_environment_variable(environment, "LC_CTYPE", "C.UTF-8");
  return {};
}

Status apply_runtime_environment(std::vector<std::string>& environment, const WindowsRuntime& runtime,
                                 const std::vector<std::filesystem::path>& paths) {
  if (runtime.prefix) platform::set_environment_variable(environment, "WINEPREFIX", runtime.prefix->native());
  if (!runtime.builtin_modules.empty()) {
    std::string order;
    for (const auto& name : runtime.builtin_modules) {
      if (!order.empty()) order += ',';
      order += name;
    }
    // One "=b" covers the whole list: modules x and y give "x,y=b", which makes Wine load its
    // builtin versions.
    platform::set_environment_variable(environment, "WINEDLLOVERRIDES", order + "=b");
  }
  std::vector<std::filesystem::path> opened = paths;
  if (runtime.prefix) opened.push_back(*runtime.prefix);
  return give_utf8_locale(environment, opened);
}

// Creates the folder but not the file, and returns one random name as both a Unix and a Windows
// path. A file that never appears later means no status was recorded.
Result<ExitStatusFile> new_exit_status_file(const std::filesystem::path& prefix) {
  const std::string folder = std::string(kOwnFolder) + "/" + std::string(kStatusFolder);
  TARNELL_TRY(core::create_folders(TARNELL_TRY(core::safe_join(prefix, folder))));
  const std::string name = random_hex_token();
  ExitStatusFile file;
  file.path = TARNELL_TRY(core::safe_join(prefix, folder + "/" + name));
  file.windows_path = std::string(kOwnFolderWindows) + std::string(kStatusFolder) + "\\" + name;
  return file;
}

// A Unix exit status keeps the low 8 bits of a 32-bit Windows code. The file is removed even when
// its text is unusable, so a status can be read once.
std::uint32_t whole_exit_status(const std::filesystem::path& file, std::uint32_t unix_code) {
  auto text = core::read_file_limited(file, kStatusCap);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (!text) return unix_code;
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (!is_lower_hex(digits, 8)) return unix_code;
  std::uint32_t code = 0;
  for (char c : digits) code = code * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  // The file is believed if its low byte agrees with the real exit: "c0000005" with 5 gives
  // 0xC0000005, but with 1 the result is 1.
  return (code & 0xFF) == unix_code ? code : unix_code;
}

}  // namespace tarnell::account
