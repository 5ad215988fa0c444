// The start check of an updated launcher and its roll-back: the receipt wait, the folder swap
// through renameat2(RENAME_EXCHANGE), and the once-read failure note.

#include "release/launcher_start_check.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "release/launcher_channel.hpp"
#include "release/launcher_update_channel.hpp"
#include "support/ascii.hpp"
#include "support/random.hpp"

namespace tarnell::release {

namespace fs = std::filesystem;

namespace {

bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the file holds a receipt of `pid` with `token` and `version`: an object whose three
// keys are present once each with the right types; other keys are ignored.
bool receipt_matches(const fs::path& file, std::string_view token, std::string_view version, int pid) {
  auto text = core::read_file_limited(file, kReceiptCap);
  if (!text) return false;
  bool duplicate = false;
  std::set<std::string> top_keys;
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  auto doc = nlohmann::json::parse(*text, count_keys, false);
  if (duplicate || !doc.is_object()) return false;
  auto t = doc.find("token"), v = doc.find("version"), p = doc.find("pid");
  if (t == doc.end() || v == doc.end() || p == doc.end()) return false;
  if (!t->is_string() || !v->is_string() || !p->is_number_unsigned()) return false;
  if (p->get<std::uint64_t>() > 0xffffffffull) return false;
  return t->get<std::string>() == token && v->get<std::string>() == version &&
         p->get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
}

std::string exit_text(const platform::ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit code: " + std::to_string(status.code);
}

// The launcher of `folder` started on its own: no arguments, its folder as working folder, the
// standard streams on the null device, and the start token or else the restart mark (both make it
// wait for the lock of the launcher whose update this is, which may still be ending).
Result<platform::ChildProcess> start_launcher(const fs::path& folder, std::optional<std::string_view> token) {
  platform::ProcessRequest request;
  request.program = folder / kLauncherProgramName;
  request.environment = platform::current_environment();
  platform::remove_environment_variable(request.environment, kUpdateTokenVariable);
  platform::remove_environment_variable(request.environment, kCheckLockVariable);
  if (token) {
    platform::set_environment_variable(request.environment, kUpdateTokenVariable, *token);
    request.pass_update_token = true;
  } else {
    platform::set_environment_variable(request.environment, platform::kRestartHandoverVariable, "1");
  }
  request.working_folder = folder;
  request.stdin_mode = request.stdout_mode = request.stderr_mode = platform::StreamMode::null;
  return platform::spawn_process(request);
}

// Puts the previous launcher back after a failed start: the folders exchanged again and the
// failed version noted for the restored launcher. False when there is no previous folder or the
// exchange failed.
bool swap_back(const fs::path& folder, std::string_view failed_version) {
  const fs::path previous = update_sibling_folder(folder);
  if (!is_plain_folder(previous)) return false;
  if (!exchange_folders(folder, previous)) return false;
  (void)core::write_file_atomically(folder, kUpdateFailedFile, std::string(failed_version) + "\n");
  return true;
}

// The check lock that the hand-over passed (the descriptor that kCheckLockVariable names), when it
// is the lock file of `backup`.
std::optional<platform::FileHandle> inherited_check_lock(const fs::path& backup) {
  const char* passed_text = std::getenv(std::string(kCheckLockVariable).c_str());
  if (passed_text == nullptr || std::string_view(passed_text) != "3") return std::nullopt;
  struct stat passed {
  }, lock{};
  if (::fstat(3, &passed) != 0 || !S_ISREG(passed.st_mode)) return std::nullopt;
  if (::lstat((backup / kCheckLockFile).c_str(), &lock) != 0) return std::nullopt;
  if (passed.st_dev != lock.st_dev || passed.st_ino != lock.st_ino) return std::nullopt;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return platform::FileHandle(3);
}

// A pid file's number, when it names a process that runs the program `program`.
std::optional<int> process_running(const fs::path& pid_file, const fs::path& program) {
  auto text = core::read_file_limited(pid_file, 32);
  if (!text) return std::nullopt;
  const std::string number(ascii_trim(*text));
  if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long pid = std::stol(number);
  if (pid <= 1 || pid > 0x7fffffff) return std::nullopt;
  struct stat running {
  }, file{};
  const std::string exe = "/proc/" + number + "/exe";
  if (::stat(exe.c_str(), &running) != 0 || ::stat(program.c_str(), &file) != 0) return std::nullopt;
  if (running.st_dev != file.st_dev || running.st_ino != file.st_ino) return std::nullopt;
  return static_cast<int>(pid);
}

// Removes the downloaded package of a confirmed update: only a plain file named as the update
// step names this edition's packages, in a launcher-updates folder.
void remove_downloaded_package(const fs::path& package) {
  if (package.empty() || !package.is_absolute() || package.parent_path().filename() != kLauncherUpdatesFolder) return;
  const std::string name = package.filename().string();
  const std::string_view suffix = ".tar.gz";
  if (!name.ends_with(suffix) || name.size() != 64 + suffix.size() ||
      name.substr(0, 64).find_first_not_of("0123456789abcdef") != std::string::npos)
    return;
  struct stat st {};
  if (::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlink(package.c_str());
}

// The installer of an installed copy writes the desktop entry and icons of the confirmed new
// launcher over the earlier ones (its `--refresh`); its failure leaves the earlier ones and is
// not the update's. `kRefreshLimit` bounds a script that hangs.
constexpr std::chrono::seconds kRefreshLimit{20};

void refresh_desktop_entries(const fs::path& folder) {
  struct stat st {};
  if (::lstat((folder / kInstallRecordFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  platform::ProcessRequest request;
  request.program = folder / "install.sh";
  request.arguments = {"--refresh"};
  request.environment = platform::current_environment();
  request.working_folder = folder;
  request.stdin_mode = request.stdout_mode = request.stderr_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(request);
  if (!child) return;
  const auto deadline = std::chrono::steady_clock::now() + kRefreshLimit;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended || *ended) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child->send_signal(SIGKILL);
  (void)child->wait();
}

}  // namespace

fs::path update_sibling_folder(const fs::path& launcher_folder) {
  fs::path folder = launcher_folder;
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path() / (folder.filename().string() + std::string(kUpdateSiblingSuffix));
}

Status exchange_folders(const fs::path& a, const fs::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return fail_os(errno, "renameat2 " + a.string());
  return {};
}

Status wait_startup_receipt(platform::ChildProcess& child, const fs::path& receipt, std::string_view token,
                            std::string_view version, const ReceiptTiming& timing) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timing.deadline;
  // Since when the receipt has matched without a break; unset while it does not match.
  clock::time_point matching_since{};
  bool matching = false;
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return fail(ended.error());
    if (*ended) return fail("Новая версия закрылась до подтверждения: " + exit_text(**ended));
    const auto now = clock::now();
    if (receipt_matches(receipt, token, version, child.pid())) {
      if (!matching) matching_since = now;
      matching = true;
      if (std::chrono::duration_cast<std::chrono::seconds>(now - matching_since) >= timing.stable) return {};
    } else {
      matching = false;
    }
    if (now >= deadline) return fail(std::string("Новая версия не подтвердила готовность интерфейса"));
    std::this_thread::sleep_for(timing.poll);
  }
}

Status write_update_attempt(const fs::path& backup, const UpdateAttempt& attempt) {
  nlohmann::ordered_json doc;
  doc["version"] = attempt.version;
  doc["package"] = attempt.package.string();
  return core::write_file_atomically(backup, kUpdateAttemptFile, doc.dump());
}

Result<UpdateAttempt> read_update_attempt(const fs::path& backup) {
  const std::string text = TARNELL_TRY(core::read_file_limited(backup / kUpdateAttemptFile, kUpdateAttemptCap));
  auto doc = nlohmann::json::parse(text, nullptr, false);
  auto version = doc.is_object() ? doc.find("version") : doc.end();
  if (version == doc.end() || !version->is_string() || !parse_application_version(version->get<std::string>()))
    return fail(std::string("Нет сведений о проверяемом обновлении"));
  UpdateAttempt attempt{version->get<std::string>(), {}};
  if (auto package = doc.find("package"); package != doc.end() && package->is_string())
    attempt.package = package->get<std::string>();
  return attempt;
}

Result<platform::FileHandle> lock_start_check(const fs::path& backup) {
  auto lock = TARNELL_TRY(platform::open_path(backup / kCheckLockFile, platform::OpenOptions::writing()));
  TARNELL_TRY(platform::lock_file(lock, platform::LockKind::exclusive, false));
  return lock;
}

Status run_installed_launcher_check(std::span<const std::string> arguments, const StartCheckOptions& options) {
  if (arguments.size() != 1) return fail(std::string("Неверные параметры проверки запуска"));
  auto folder = TARNELL_TRY(core::require_absolute_folder(fs::path(arguments[0]).lexically_normal()));
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path backup = folder / kUpdateBackupFolder;
  if (!is_plain_folder(backup)) return fail(std::string("Нет сохранённой предыдущей версии"));
  // The check is the previous launcher's own program, outside the folder it checks: what it
  // decides does not depend on the program under test.
  const fs::path previous = update_sibling_folder(folder);
  auto kept = TARNELL_TRY(core::sha256_file_hex(previous / kLauncherProgramName));
  // The running program is usually named through /proc/self/exe, a link to its file.
  std::error_code ec;
  const fs::path running_file = fs::canonical(options.running_program, ec);
  if (ec) return fail_os(ec.value(), options.running_program.string());
  auto running = TARNELL_TRY(core::sha256_file_hex(running_file));
  if (kept != running) return fail(std::string("Проверяемый лаунчер не соответствует установщику"));
  std::optional<platform::FileHandle> lock = inherited_check_lock(backup);
  if (!lock) {
    auto own = lock_start_check(backup);
    if (!own) return fail(std::string("Проверка запуска уже идёт"));
    lock = std::move(*own);
  }
  const fs::path receipt = backup / kReceiptFile;
  struct stat st {};
  if (::lstat(receipt.c_str(), &st) == 0) return fail(std::string("Повторное подтверждение запуска"));
  const UpdateAttempt attempt = TARNELL_TRY(read_update_attempt(backup));

  const std::string token = random_hex_secret();
  auto child = start_launcher(folder, token);
  if (!child) {
    (void)core::write_file_atomically(backup, kStartErrorFile, child.error().message);
    if (swap_back(folder, attempt.version)) (void)start_launcher(folder, std::nullopt);
    return fail(child.error());
  }
  (void)core::write_file_atomically(backup, kCheckedLauncherFile, std::to_string(child->pid()));
  Status waited = wait_startup_receipt(*child, receipt, token, attempt.version, options.timing);
  if (waited) {
    refresh_desktop_entries(folder);
    remove_downloaded_package(attempt.package);
    fs::remove_all(previous, ec);
    return {};
  }

  Error failure = waited.error();
  auto state = child->try_wait();
  if (state && !*state) {
    if (auto killed = child->send_signal(SIGKILL); !killed) {
      failure = Error::wrap("Не удалось закрыть проверяемую новую версию", killed.error());
    } else {
      (void)child->wait();
    }
  }
  (void)core::write_file_atomically(backup, kStartErrorFile, failure.message);
  if (swap_back(folder, attempt.version)) (void)start_launcher(folder, std::nullopt);
  return fail(std::move(failure));
}

Result<bool> recover_unconfirmed_update(const fs::path& folder, std::string_view running_version) {
  const fs::path backup = folder / kUpdateBackupFolder;
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::lstat((backup / kReceiptFile).c_str(), &st) == 0) return false;
  const fs::path previous = update_sibling_folder(folder);
  if (!is_plain_folder(previous)) return false;
  auto lock = lock_start_check(backup);
  if (!lock) return false;  // a check runs (or the lock cannot be had): it decides
  std::string failed(running_version);
  if (auto attempt = read_update_attempt(backup)) failed = attempt->version;
  // The new launcher that the ended check started may still be waiting for its page.
  if (auto pid = process_running(backup / kCheckedLauncherFile, folder / kLauncherProgramName))
    (void)::kill(*pid, SIGKILL);
  (void)core::write_file_atomically(backup, kStartErrorFile, std::string(kCheckInterruptedText));
  return swap_back(folder, failed);
}

std::optional<LauncherUpdateFailure> read_launcher_update_failure(const fs::path& launcher_folder) {
  const fs::path note = launcher_folder / kUpdateFailedFile;
  auto text = core::read_file_limited(note, kUpdateFailedCap);
  if (!text) return std::nullopt;
  const std::string version(ascii_trim(*text));
  if (!parse_application_version(version)) return std::nullopt;
  std::error_code ec;
  if (!fs::remove(note, ec) || ec) return std::nullopt;
  return LauncherUpdateFailure{version,
                               "Обновление " + version + " не запустилось. Восстановлена предыдущая версия лаунчера."};
}

}  // namespace tarnell::release
