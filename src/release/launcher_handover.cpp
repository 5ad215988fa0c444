// The package hand-over: re-check, unpack, version check, folder exchange and the start of the
// check mode of the new launcher.

#include "release/launcher_handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/process.hpp"
#include "release/launcher_archive.hpp"
#include "release/launcher_start_check.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Size and SHA-256 of the open file, read from its start.
Result<std::pair<std::uint64_t, std::string>> size_and_digest(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_os(errno);
  Sha256 hash;
  std::string buffer(1 << 20, '\0');
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  const Sha256Digest digest = hash.finish();
  return std::pair{size, to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()))};
}

// The installer's record of `from`, when it holds one, copied into `to`.
Status carry_install_record(const fs::path& from, const fs::path& to) {
  struct stat st {};
  const fs::path record = from / kInstallRecordFile;
  if (::lstat(record.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail_os(errno, record.string());
  if (!S_ISREG(st.st_mode)) return {};
  std::error_code ec;
  fs::copy_file(record, to / kInstallRecordFile, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail_os(ec.value(), (to / kInstallRecordFile).string());
  return {};
}

}  // namespace

Result<std::string> installed_program_version(const fs::path& program) {
  platform::ProcessRequest request;
  request.program = program;
  request.arguments = {"installation-info"};
  request.environment = platform::current_environment();
  request.working_folder = program.parent_path();
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::pipe;
  request.stderr_mode = platform::StreamMode::null;
  auto child = TARNELL_TRY(platform::spawn_process(request));
  const auto deadline = std::chrono::steady_clock::now() + kInstallationInfoLimit;
  std::string out;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{child.stdout_pipe().native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char chunk[4096];
    auto got = child.stdout_pipe().read(std::span<char>(chunk, sizeof chunk));
    if (!got || *got == 0) break;
    out.append(chunk, *got);
    if (out.size() > 4096) break;
  }
  if (timed_out) (void)child.send_signal(SIGKILL);
  auto ended = child.wait();
  if (timed_out || !ended || !ended->success() || out.size() > 4096) return fail(std::string(kWrongPackageText));
  auto info = nlohmann::json::parse(out, nullptr, false);
  if (!info.is_object() || !info.contains("version") || !info["version"].is_string())
    return fail(std::string(kWrongPackageText));
  return info["version"].get<std::string>();
}

Result<int> apply_launcher_package(LauncherUpdateChannel& handle, const Application& application,
                                   const fs::path& launcher_folder) {
  const fs::path package = TARNELL_TRY(launcher_package_path(handle.folder, application));
  Fd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(core::with_file_path(Error::from_os(errno), package));
  auto pending = pending_launcher_package(handle);
  if (!pending || *pending != application) return fail(std::string(kNoLongerCurrentText));
  auto [size, digest] = TARNELL_TRY(size_and_digest(fd.get()));
  if (size != application.size || digest != application.sha256) return fail(std::string(kPackageChangedText));

  TARNELL_TRY(core::write_file_atomically(handle.folder, kInstallAttemptFile, application.version));

  // A folder left by an earlier update (the previous launcher after a good start, or a half
  // unpacked archive after a kill) is removed first; the launcher folder itself is never touched
  // before the exchange.
  const fs::path sibling = update_sibling_folder(launcher_folder);
  std::error_code ec;
  fs::remove_all(sibling, ec);
  if (ec) return fail_os(ec.value(), sibling.string());
  auto unpacked = unpack_launcher_archive(fd.get(), sibling);
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(sibling, ignored);
  };
  if (!unpacked) {
    discard();
    return fail(unpacked.error());
  }
  auto version = installed_program_version(sibling / kLauncherProgramName);
  if (!version || *version != application.version) {
    discard();
    return fail(std::string(kWrongPackageText));
  }
  if (auto carried = carry_install_record(launcher_folder, sibling); !carried) {
    discard();
    return fail(carried.error());
  }
  const fs::path backup = sibling / kUpdateBackupFolder;
  if (::mkdir(backup.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    discard();
    return fail_os(err, backup.string());
  }
  // The check lock is held from before the exchange until the check ends (the check takes over
  // this descriptor), so that no start in between takes the exchange for one that was abandoned.
  Status noted = write_update_attempt(backup, UpdateAttempt{application.version, package});
  auto lock = noted ? lock_start_check(backup) : Result<platform::FileHandle>(fail(noted.error()));
  if (!lock) {
    discard();
    return fail(lock.error());
  }
  TARNELL_TRY(exchange_folders(launcher_folder, sibling));

  // The check runs as the previous launcher, now in the sibling folder: the program under test
  // has no say in whether it is kept.
  platform::ProcessRequest check;
  check.program = sibling / kLauncherProgramName;
  check.arguments = {"check-installed-launcher", launcher_folder.string()};
  check.environment = platform::current_environment();
  platform::set_environment_variable(check.environment, kCheckLockVariable, "3");
  check.working_folder = launcher_folder;
  check.stdin_mode = check.stdout_mode = check.stderr_mode = platform::StreamMode::null;
  check.inherited_descriptor = lock->get();
  auto started = platform::spawn_process(check);
  if (!started) {
    (void)exchange_folders(launcher_folder, sibling);
    discard();
    return fail(started.error());
  }
  return started->pid();
}

}  // namespace tarnell::release
