/*
 * Turns a data folder and the process's own arguments into a ready Host. load_host works strictly
 * in order: it checks the folders, settles the channel, reads one configuration, imports the older
 * profile, loads the settings, and only then builds the shared state and services. Later steps use
 * what earlier ones put in the Host, and the first failure ends the load with its error. The small
 * functions at the end pass a Host on to the settings functions through the HostSettings adapter.
 */
#include "context/launcher_context.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/launch_check_set.hpp"
#include "client/updater_index.hpp"
#include "core/folders.hpp"
#include "core/model_settings.hpp"
#include "core/paths.hpp"
#include "release/release_key.hpp"
#include "release/release_localization.hpp"
#include "context/migration.hpp"
#include "support/unicode.hpp"

namespace tarnell::context {

using namespace core;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kConfigFileCap = 65'536;
constexpr std::uint64_t kModeFileCap = 32;

// "Exists" for the probes of the load: the entry's metadata can be read.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // The status is that of the entry itself, so a link whose target is gone still exists here.
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// A regular file itself, not a link to one.
bool is_regular_file_entry(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && st.type() == fs::file_type::regular;
}

// canonical follows every link and fails for a path that does not exist. That suits the launcher
// folder; the data folder, which may not exist yet, goes through resolve_existing_prefix instead.
Result<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail_os(ec.value());
  return resolved;
}

// Any failure, be it a missing file, a read error or invalid UTF-8, gives an empty text. That
// never equals "pts", so a damaged file cannot stop the start.
std::string read_mode_text(const fs::path& data_folder) {
  auto path = safe_join(data_folder, "mode.txt");
  if (!path) return {};
  auto text = read_file_limited(*path, kModeFileCap);
  if (!text || !is_valid_utf8(*text)) return {};
  return std::move(*text);
}

// Parses the configuration file or the built-in text.
Result<Config> read_config_file(const fs::path& path) {
  std::string text = TARNELL_TRY(read_file_limited(path, kConfigFileCap));
  return parse_config_text(text);
}

// Collects the distinct account addresses, the running configuration's first, then those of the
// live and test files beside it. The running configuration is often one of these two files; its
// address is then already listed and is not added again. An absent file is skipped, but one that
// is present and cannot be read or parsed fails the whole list.
Result<std::vector<std::string>> account_sites_for_import(const Config& config, const fs::path& config_folder) {
  std::vector<std::string> sites;
  auto add = [&](const Config& c) {
    if (c.standalone || c.accountUrl.empty()) return;
    for (const auto& s : sites)
      if (s == c.accountUrl) return;
    sites.push_back(c.accountUrl);
  };
  add(config);
  for (std::string_view name : {std::string_view("launcher.json"), std::string_view("launcher.pts.json")}) {
    fs::path file = TARNELL_TRY(safe_join(config_folder, name));
    if (!is_regular_file_entry(file)) continue;
    Config other = TARNELL_TRY(read_config_file(file));
    add(other);
  }
  return sites;
}

Result<std::optional<release::Localization>> game_language_data(const Config& config) {
  if (config.gameLanguageIds.empty()) return std::optional<release::Localization>();
  release::Localization table;
  for (const auto& [code, number] : config.gameLanguageIds) table.languages[code] = number;
  // The early return above rules out an empty table, so begin() is valid here. Without "en" the
  // table's first entry becomes the default.
  table.default_ = table.languages.contains("en") ? std::string("en") : table.languages.begin()->first;
  TARNELL_TRY(release::validate_localization(table));
  return std::optional<release::Localization>(std::move(table));
}

// The kernel ends each argument with a zero byte, so "launcher\0--demo\0" gives two arguments, and
// an empty argument is kept as an empty string. If the file cannot be opened, the list is empty.
std::vector<std::string> read_proc_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next argument is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Keeps a last piece that has no closing zero byte.
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace

// The inputs are read once, on the first call, and the same object serves the rest of the run.
const ProcessInputs& current_process_inputs() {
  static const ProcessInputs inputs = [] {
    ProcessInputs p;
    p.arguments = read_proc_cmdline();
    std::error_code ec;
    // The error is not looked at: a failed read leaves the path empty, and load_host turns that
    // down with "Нет папки лаунчера".
    p.program_path = fs::read_symlink("/proc/self/exe", ec);
    return p;
  }();
  return inputs;
}

Result<Host> load_host(const fs::path& data_folder) { return load_host(data_folder, current_process_inputs()); }

// The folder and --config checks come before create_directories, so a start they refuse does not
// create the data folder.
Result<Host> load_host(const fs::path& given_data_folder, const ProcessInputs& process) {
  Host host;
  // The data folder: a checked absolute folder.
  TARNELL_TRY(validate_user_folder(given_data_folder));
  {
    std::error_code ec;
    host.data_folder = fs::absolute(given_data_folder, ec);
    if (ec) return fail_os(ec.value());
  }

  // The launcher folder and its resolved form.
  if (process.program_path.empty() || !process.program_path.has_relative_path() ||
      process.program_path.parent_path().empty())
    return fail("Нет папки лаунчера");
  host.launcher_folder = process.program_path.parent_path();
  const fs::path launcher_resolved = TARNELL_TRY(resolve(host.launcher_folder));

  // The data folder lies apart from the launcher, also before it exists.
  const fs::path data_resolved = TARNELL_TRY(resolve_existing_prefix(host.data_folder));
  if (paths_overlap(data_resolved, launcher_resolved))
    return fail("Профиль пользователя и установленный лаунчер должны находиться в отдельных папках");

  // --config: the first occurrence's value, which must lie beside the program.
  std::optional<fs::path> config_arg;
  // A "--config" that is the last argument has no value: config_arg stays empty and the load goes
  // on as if the option were not given.
  for (std::size_t i = 0; i < process.arguments.size(); ++i) {
    if (process.arguments[i] == "--config") {
      if (i + 1 < process.arguments.size()) config_arg = fs::path(process.arguments[i + 1]);
      break;
    }
  }
  if (config_arg) {
    TARNELL_TRY(require_absolute_folder(*config_arg));
    if (!config_arg->has_relative_path()) return fail("Нет папки конфигурации");
    const fs::path parent = TARNELL_TRY(resolve(config_arg->parent_path()));
    // Both sides have their links resolved, so a configuration path that reaches the launcher
    // folder through a link is accepted.
    if (parent != launcher_resolved)
      return fail("Для установленного лаунчера конфигурация должна находиться рядом с программой");
  }

  // The data folder is created.
  {
    std::error_code ec;
    fs::create_directories(host.data_folder, ec);
    if (ec) return fail_os(ec.value());
  }

  // Configuration folder, test channel, demonstration mode.
  host.config_folder = config_arg ? config_arg->parent_path() : host.launcher_folder;
  host.pts_available = is_regular_file_entry(host.config_folder / "launcher.pts.json");
  for (const auto& arg : process.arguments)
    if (arg == "--demo") host.demo = true;

  // The older launcher's profile, only for the installed configuration outside the demo.
  std::optional<fs::path> legacy;
  // Left empty, this switches off both uses of the older profile below: its channel choice and the
  // import.
  if (!config_arg && !host.demo) legacy = context::legacy_data_folder();

  // The channel the player chose last, or the older profile's on first start.
  std::string mode = read_mode_text(host.data_folder);
  // The older choice counts only while the data folder has neither its own mode.txt nor the import
  // marker. A mode.txt of its own wins even when its text is unusable, and then means the live
  // channel. Unlike that file, an older one that exists but cannot be read stops the load.
  if (legacy && !entry_exists(host.data_folder / "mode.txt") && !entry_exists(host.data_folder / kLegacyImportMarker)) {
    const fs::path older_mode = TARNELL_TRY(safe_join(*legacy, "mode.txt"));
    if (entry_exists(older_mode)) {
      std::string text = TARNELL_TRY(read_file_limited(older_mode, kModeFileCap));
      TARNELL_TRY(context::require_utf8(text));
      mode = std::move(text);
    }
  }

  // The channel: the test channel when its configuration is given, or where it exists and the
  // player chose it.
  const bool pts = (config_arg && config_arg->filename() == "launcher.pts.json") ||
                   (host.pts_available && context::trim_white_space(mode) == "pts");
  // For example, a mode text of "pts" and a newline selects the test channel if launcher.pts.json
  // is present, and the live one if it is not.
  const std::string channel = pts ? "pts" : "live";
  host.settings_file = pts ? "settings.pts.json" : "settings.json";
  const std::string_view config_name = pts ? "launcher.pts.json" : "launcher.json";

  // Configuration from exactly one text.
  if (config_arg) {
    host.config = TARNELL_TRY(read_config_file(*config_arg));
  } else {
    const fs::path file = host.config_folder / config_name;
    std::error_code ec;
    auto st = fs::symlink_status(file, ec);
    // A missing file is the one error let through, and it leads to the built-in configuration. Any
    // other error, such as a denied access, stops the load so that an existing configuration is
    // not silently passed over.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail_os(ec.value());
    if (!ec && st.type() != fs::file_type::not_found)
      host.config = TARNELL_TRY(read_config_file(file));
    else
      host.config = TARNELL_TRY(parse_default_config());
  }

  // Checks across keys.
  TARNELL_TRY(core::check_launch_check_set(host.config.launchVerification));
  if (!host.config.releaseUrl.empty() && !host.config.installedManifest.empty())
    return fail("Нельзя одновременно включить обновляемый и переносимый клиент");
  if (host.config.authenticatedDownloads &&
      (host.config.standalone || host.config.releaseUrl.empty() || host.config.accountUrl.empty()))
    return fail("Для закрытой загрузки требуется МА и адрес выпуска");

  // The release key is always the built-in one.
  host.release_key = std::string(release::built_in_release_key());

  // The one-time import of the older profile.
  if (legacy) {
    // Runs before load_settings, so the settings read below are those the data folder holds after
    // the import.
    auto sites = TARNELL_TRY(account_sites_for_import(host.config, host.config_folder));
    TARNELL_TRY(context::import_legacy_profile(host.data_folder, *legacy, sites));
  }

  // Settings of the channel (capped like the other channel's file).
  Settings settings = TARNELL_TRY(load_settings(host.data_folder, host.settings_file));

  // The game folder and its client index.
  std::optional<std::string> client_version;
  // In the demonstration the saved game folder is neither checked nor opened. Otherwise a folder
  // that fails its check, or whose index cannot be opened, fails the load; with no folder set,
  // client_version stays empty.
  if (!host.demo) {
    // Clears the account in this loaded copy only; nothing is written to the settings file here.
    if (!host.config.standalone && !host.config.accountUrl.empty()) settings.gameAccount.clear();
    if (!settings.gameFolder.empty()) {
      TARNELL_TRY(validate_user_folder(settings.gameFolder));
      auto index = TARNELL_TRY(client::open_client_index(settings.gameFolder));
      client_version = std::move(index.version);
    }
  }

  // Game-language data.
  auto languages = TARNELL_TRY(game_language_data(host.config));

  // The running state and the shared records.
  context::LauncherState state;
  state.settings = std::move(settings);
  state.channel = channel;
  state.game_language_table = std::move(languages);
  state.client_version = std::move(client_version);
  if (host.demo)
    state.release_pointer = nlohmann::json{{"version", "c591-demo"},
                                           {"totalSize", std::uint64_t{5'153'960'755}},
                                           {"packedSize", std::uint64_t{2'400'000'000}}};
  // Read now, because the next line moves `state` away.
  const bool automatic_reports = state.settings.autoErrorReports;
  host.state = std::make_shared<context::StateLock>(std::move(state));
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  host.services = std::make_shared<context::SessionServices>();
  host.services->error_report_gate.replace(automatic_reports);
  return host;
}

// The copy has its own folders and configuration but shares the state, the stop flag and the
// services through their pointers, so a change to the settings through one copy is seen by the
// other.
Host clone_host(const Host& host) { return host; }

const std::filesystem::path& HostSettings::data_folder() const { return host_.data_folder; }
const std::string& HostSettings::settings_file() const { return host_.settings_file; }
bool HostSettings::demo() const { return host_.demo; }
const Config& HostSettings::config() const { return host_.config; }
Status HostSettings::with_locked_settings(const std::function<Status(const Settings&)>& use) const {
  // The guard lives until `use` returns, so the settings stay locked for the whole callback.
  auto state = host_.state->lock();
  return use(state->settings);
}

// Wrapping the host selects the overload that takes the adapter, not this function again; the two
// functions below do the same.
Status write_settings(const Host& host, const Settings& settings) {
  return write_settings(HostSettings(host), settings);
}
Status save_settings(const Host& host) { return save_settings(HostSettings(host)); }
Status check_game_folder(const Host& host, const std::filesystem::path& folder) {
  return check_game_folder(HostSettings(host), folder);
}

}  // namespace tarnell::context
