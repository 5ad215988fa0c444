/*
 * Turns the argument strings into a command with options and applies those options to the loaded
 * context. parse_command_line works on text alone: it settles the command, the name and value
 * pairs, and which options go with which command. apply_command_line_options then checks each
 * value before storing it under the state lock, and ends with the runtime paths, which are checked
 * but not stored. Starting the desktop's browser opener is a separate job that waits for the child
 * process.
 */
#include "startup/cli.hpp"

#include <array>
#include <cstdint>

#include "client/installed_bundle.hpp"
#include "client/updater_index.hpp"
#include "core/paths.hpp"
#include "platform/process.hpp"
#include "context/launcher_context.hpp"

namespace tarnell::startup {

namespace {

// The complete set that the reader accepts; an option missing here is refused even if other code
// asks for it.
constexpr std::array<std::string_view, 8> kOptionNames = {
    kOptConfig, kOptGameDir, kOptLanguage, kOptAccount, kOptSessionStdin, kOptExpectLaunchFiles, kOptWine, kOptPrefix};

// "help" is absent because it takes no options and is handled before this list is consulted.
constexpr std::array<std::string_view, 6> kOptionCommands = {"gui",    "doctor", "verify",
                                                             "update", "play",   "create-account"};

// Whole names only, so the joined form "--language=ru" is not recognised; name and value must be
// separate arguments.
bool is_option_name(std::string_view name) {
  for (auto n : kOptionNames)
    if (n == name) return true;
  return false;
}

constexpr std::string_view kUsage =
    "Tarnell Native — GUI и CLI\n"
    "gui | doctor | verify | update | play --game-dir <абсолютный путь>\n"
    "doctor --expect-launch-files <число> проверяет состав запуска без входа в игру\n"
    "create-account --account <логин>\n"
    "Общие: --config <launcher.json>, --language auto|<код языка клиента>\n"
    "Unix: --wine <абсолютный путь в комплекте>, --prefix <путь>\n"
    "Авторизация: --account <логин>, --session-stdin true\n"
    "Пароли вводятся скрыто или двумя строками stdin, никогда аргументами.\n"
    "verify проверяет весь клиент; play — system* и подписанный загрузчик.\n";

}  // namespace

std::string_view usage_text() { return kUsage; }

// Examples: "+7" and "007" give 7, while "+", "0", "-1" and "7 " give none.
std::optional<std::uint32_t> parse_expected_launch_files(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow. 4294967296 is refused at its last digit.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

Result<CommandLine> parse_command_line(std::span<const std::string> arguments) {
  CommandLine out;
  if (arguments.empty()) return out;
  const std::string& first = arguments.front();
  // These leave the command empty, as no arguments do, and whatever follows them is not examined
  // here.
  if (first == "--demo" || first == "--tray" || first == "self-update") return out;
  if (first == "help" || first == "--help") {
    if (arguments.size() != 1) return fail("Лишние параметры");
    out.command = "help";
    return out;
  }
  bool known = false;
  for (auto c : kOptionCommands)
    if (first == c) known = true;
  if (!known) return fail("Неизвестная команда. Используйте --help");
  out.command = first;

  auto rest = arguments.subspan(1);
  // Every option takes exactly one value, so an odd count means one is missing. This is reported
  // before any name is looked at.
  if (rest.size() % 2 != 0) return fail("У параметра нет значения");
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    const std::string& name = rest[i];
    const std::string& value = rest[i + 1];
    // Keeps a forgotten value from swallowing the next option: in "--account --prefix" the second
    // word is not taken as a login. A single leading hyphen is allowed.
    bool looks_like_option = value.size() > 1 && value.starts_with("--");
    // Repeats are refused here, so the emplace below always inserts and no earlier value is
    // silently kept or replaced.
    if (!is_option_name(name) || value.empty() || looks_like_option || out.options.contains(name))
      return fail("Неизвестный или повторённый параметр");
    out.options.emplace(name, value);
  }

  const std::string& command = *out.command;
  const std::string* session = out.option(kOptSessionStdin);
  const std::string* expect = out.option(kOptExpectLaunchFiles);
  if (session && *session != "true") return fail("--session-stdin принимает true");
  // The number is parsed only to check it; the option keeps its text and a later user parses it
  // again.
  if (expect && (command != "doctor" || !parse_expected_launch_files(*expect)))
    return fail("--expect-launch-files принимает положительное число для doctor");
  if (out.option(kOptAccount) && command != "play" && command != "create-account")
    return fail("Параметр игрового аккаунта относится к play/create-account");
  if (session) {
    // "doctor" may take a session only together with --expect-launch-files; "gui" may not take one
    // at all.
    bool allowed = command == "play" || command == "create-account" || command == "verify" || command == "update" ||
                   (command == "doctor" && expect != nullptr);
    if (!allowed) return fail("Сессия применяется при проверке, обновлении или входе");
  }
  return out;
}

Status check_language_option(std::string_view value) {
  if (value == "auto") return {};
  // Checks the shape only: "zz" passes, "RU" and "eng" do not. Whether the client has the language
  // is not decided here.
  if (value.size() == 2 && value[0] >= 'a' && value[0] <= 'z' && value[1] >= 'a' && value[1] <= 'z') return {};
  return fail("Неизвестный язык");
}

Status check_account_option(std::string_view value) {
  // Length 4 to 16, lower-case Latin letters and digits: "abc" is too short and "Player1" fails on
  // its capital.
  bool ok = value.size() >= 4 && value.size() <= 16;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) ok = false;
  if (!ok) return fail("Некорректный игровой аккаунт");
  return {};
}

namespace {
// True when `inner` lies strictly below `outer`, compared component by component.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Whole components are compared, so "/opt/app2/wine" is not inside "/opt/app" although the text
  // begins the same. Names are taken literally, so ".." and links must be ruled out beforehand.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // "/opt/app/" ends in an empty component that would match nothing in the inner path.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  // At least one real component must remain: the outer folder itself, with or without a trailing
  // slash, is not inside.
  for (; i != inner.end(); ++i)
    if (!i->empty()) return true;
  return false;
}
}  // namespace

Status check_runtime_options(const CommandLine& command_line, const std::filesystem::path& launcher_folder) {
  if (const std::string* wine = command_line.option(kOptWine)) {
    // The checked path, not the raw option text, is what gets compared with the launcher folder.
    std::filesystem::path program = TARNELL_TRY(core::require_absolute_folder(*wine));
    if (!lies_inside(program, launcher_folder)) return fail(std::string(client::kRuntimeOutsideLauncher));
  }
  if (const std::string* prefix = command_line.option(kOptPrefix)) TARNELL_TRY(core::require_absolute_folder(*prefix));
  return {};
}

// Options take effect one by one, so one already stored stays stored when a later one fails.
Status apply_command_line_options(context::Host& host, const CommandLine& command_line) {
  if (const std::string* dir = command_line.option(kOptGameDir)) {
    std::filesystem::path folder = TARNELL_TRY(core::require_absolute_folder(*dir));
    TARNELL_TRY(context::check_game_folder(host, folder));
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not a directory here and is
    // refused.
    auto status = std::filesystem::symlink_status(folder, ec);
    bool absent = status.type() == std::filesystem::file_type::not_found;
    // A missing path can set ec as well, so absence is separated from real failures such as denied
    // access.
    if (ec && !absent) return fail_os(ec.value());
    // Only "update" may name a folder that does not exist yet.
    bool accepted = status.type() == std::filesystem::file_type::directory || (absent && command_line.is("update"));
    if (!accepted) return fail("Папка клиента не существует");
    // Taken once the folder has passed, and held over both fields so that nobody sees the new
    // folder with the old client's version.
    auto guard = host.state->lock();
    guard->settings.gameFolder = *dir;
    auto index = client::open_client_index(folder);
    // Without a readable index the version is cleared instead of keeping the previous folder's.
    guard->client_version = index ? index->version : std::nullopt;
  }
  if (const std::string* language = command_line.option(kOptLanguage)) {
    TARNELL_TRY(check_language_option(*language));
    // The temporary guard is released at the end of this statement.
    host.state->lock()->settings.gameLanguage = *language;
  }
  if (const std::string* account = command_line.option(kOptAccount)) {
    TARNELL_TRY(check_account_option(*account));
    host.state->lock()->settings.gameAccount = *account;
  }
  return check_runtime_options(command_line, host.launcher_folder);
}

Status open_in_browser(std::string_view url) {
  // The opener would read a leading hyphen as one of its own options.
  if (url.empty() || url.front() == '-') return fail("Не удалось открыть браузер");
  // The address is passed as one argument without a shell, so characters such as "&" or ";" in it
  // have no special meaning.
  platform::ProcessRequest request;
  request.program = "xdg-open";
  request.arguments.emplace_back(url);
  request.environment = platform::current_environment();
  // The opener must not read the launcher's input (a session or password may follow there) nor
  // write into its machine-readable output.
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(request);
  if (!child) return fail(Error::wrap("Не удалось открыть браузер", std::move(child).error()));
  // Blocks until the opener exits. A failed start or wait keeps its cause inside the error; a
  // non-zero exit gives the plain text alone.
  auto status = child->wait();
  if (!status) return fail(Error::wrap("Не удалось открыть браузер", std::move(status).error()));
  if (!status->success()) return fail("Не удалось открыть браузер");
  return {};
}

}  // namespace tarnell::startup
