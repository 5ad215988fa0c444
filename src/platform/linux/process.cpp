/*
 * Starts programs with posix_spawn or replaces the running process through execve, and edits the
 * "NAME=value" lists that serve as their environments. Both ways resolve the program with
 * find_program against the PATH of the request's own environment, then build null-terminated
 * pointer arrays over local copies of the strings. A started child comes back as a ChildProcess
 * holding its pid and the parent's ends of the pipes; wait or try_wait collects its status once
 * and stores it, and later calls answer from that copy. Names set through
 * set_own_environment_variable are remembered under a mutex so that current_environment can leave
 * them out.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/fd_write.hpp"

extern char** environ;

namespace tarnell::platform {

namespace {

// The descriptor becomes -1 after closing, so a second call does nothing and cannot close a number
// the system has since given to another file. close is not retried, because Linux frees the
// descriptor even when the call is interrupted.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Both ends of a fresh pipe, close-on-exec; the child's end is moved onto its standard stream by
// the spawn file actions (dup2 clears close-on-exec on the copy).
Status make_pipe(int fds[2]) {
  // fds[0] is the reading end and fds[1] the writing end. A failed pipe2 leaves both at the
  // caller's -1, which close_fd skips.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os(errno);
  return {};
}

// Only one of the two fields is filled: an exit with 3 sets code to 3, a death by signal 9 sets
// signal to 9, and the other keeps its default.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because X_OK also succeeds on a folder that may be searched.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Holds spawn attributes and file actions so every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag is set only after its init call succeeded; destroying an object that was never
  // initialised is undefined.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// The old descriptor is closed before the new one is taken over. Without the self check, an object
// assigned to itself would close its own descriptor.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void PipeEnd::close() { close_fd(fd_); }

// Returns as soon as some bytes are there, so a short count is normal; 0 for a non-empty buffer
// means every writing end is closed. A read interrupted by a signal is started again.
Result<std::size_t> PipeEnd::read(std::span<char> buffer) {
  if (fd_ < 0) return fail_os(EBADF);
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_os(errno);
  }
}

Status PipeEnd::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail_os(EBADF);
  return linux_impl::write_all_fd(fd_, bytes);
}

// Blocks until the other side closes its end. The cap is tested before appending: with a cap of
// 20000, a first chunk of 16384 is kept, a second of 4096 would make 20480, and the call fails
// without giving back the part already read.
Result<std::string> PipeEnd::read_to_end(std::size_t cap) {
  std::string out;
  char chunk[16384];
  for (;;) {
    std::size_t n = TARNELL_TRY(read(chunk));
    if (n == 0) return out;
    if (out.size() + n > cap) return fail("Слишком большой вывод процесса");
    out.append(chunk, n);
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  // Moving an optional leaves the source filled, so it is reset by hand. With pid -1 and no
  // status, the source answers wait with ECHILD and ignores send_signal.
  other.pid_ = -1;
  other.status_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

// A child can be collected only once, and its pid may then be reused, so a stored status is
// returned without asking the system again.
Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail_os(ECHILD);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail_os(errno);
  }
  status_ = decode_status(status);
  return *status_;
}

// The outer result tells of errors, the inner optional of the child: empty means it is still
// running, and nothing is stored, so the call can be repeated.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail_os(ECHILD);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means the child exists but has not ended.
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail_os(errno);
  }
  status_ = decode_status(status);
  return status_;
}

// Once the status is stored the pid may belong to some other process, so no signal is sent. A
// process that is already gone (ESRCH) counts as success.
Status ChildProcess::send_signal(int signal) {
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return fail_os(errno);
  return {};
}

Result<std::filesystem::path> find_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& environment) {
  const std::string& name = program.native();
  if (name.empty()) return fail_os(ENOENT);
  // A name with a slash skips the search and is not checked here. If it is relative, it is
  // resolved after the change to the working folder, in both spawn_process and exec_process.
  if (name.find('/') != std::string::npos) return program;
  std::string path_list = find_environment_variable(environment, "PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  // The list "/usr/bin::bin:/opt/x" splits into "/usr/bin", "", "bin" and "/opt/x"; only the first
  // and last are searched, and the first match wins. The last entry has no colon after it, so the
  // loop ends after handling it.
  for (;;) {
    std::size_t end = path_list.find(':', start);
    std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only absolute PATH entries: an empty or relative entry would search the current folder.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail_os(ENOENT, name);
}

Result<ChildProcess> spawn_process(const ProcessRequest& request) {
  std::filesystem::path program = TARNELL_TRY(find_program(request.program, request.environment));

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Closes whatever is still in the three pairs on every return, the successful one included. An
  // end that must outlive the function is taken out by setting its slot to -1.
  struct PipeGuard {
    int* fds[3];
    ~PipeGuard() {
      for (int* p : fds) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
    }
  } guard{{in_pipe, out_pipe, err_pipe}};

  if (request.stdin_mode == StreamMode::pipe) TARNELL_TRY(make_pipe(in_pipe));
  if (request.stdout_mode == StreamMode::pipe) TARNELL_TRY(make_pipe(out_pipe));
  if (request.stderr_mode == StreamMode::pipe) TARNELL_TRY(make_pipe(err_pipe));

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail_os(rc);
  setup.actions_ok = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail_os(rc);
  setup.attr_ok = true;

  // Adds the action for one standard stream; nothing is opened or copied until posix_spawn runs
  // the list in the child. Inherit needs no action, since the child starts with the parent's
  // descriptor.
  auto wire = [&](StreamMode mode, int target, int child_end) -> Status {
    int rc = 0;
    switch (mode) {
      case StreamMode::inherit: return {};
      case StreamMode::null:
        rc =
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StreamMode::pipe: rc = posix_spawn_file_actions_adddup2(&setup.actions, child_end, target); break;
    }
    if (rc != 0) return fail_os(rc);
    return {};
  };
  TARNELL_TRY(wire(request.stdin_mode, 0, in_pipe[0]));
  TARNELL_TRY(wire(request.stdout_mode, 1, out_pipe[1]));
  TARNELL_TRY(wire(request.stderr_mode, 2, err_pipe[1]));
  if (request.working_folder) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_folder->c_str()); rc != 0)
      return fail_os(rc);
  }
  // Nothing but the three standard streams (and the descriptor handed over) reaches the child, even
  // a descriptor some library opened without close-on-exec.
  if (request.inherited_descriptor >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, request.inherited_descriptor, 3); rc != 0)
      return fail_os(rc);
  }
  // Actions run in the order they were added, so this one comes after the copies: earlier, it
  // would close the pipe ends and the inherited descriptor before they were duplicated. With a
  // descriptor handed over, 3 stays open and closing starts at 4.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, request.inherited_descriptor >= 0 ? 4 : 3);
      rc != 0)
    return fail_os(rc);

  // The child starts with every signal at its default action and none blocked, whatever the
  // launcher ignores or blocks itself (SIGPIPE, the interrupt watch).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // Without these flags posix_spawn ignores the two signal sets stored above.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args;
  args.reserve(request.arguments.size() + 1);
  args.push_back(request.argv0 ? *request.argv0 : request.program.native());
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change from here until
  // posix_spawn returns. The same holds for env_copy and envp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = request.environment;
  // The one-time start token of a launcher update reaches only the launcher it is meant for.
  if (!request.pass_update_token) remove_environment_variable(env_copy, kUpdateTokenVariable);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return fail_os(rc, program.native());

  ChildProcess child;
  child.pid_ = pid;
  // The parent's ends move into the child object and leave the guard. The child's ends stay in the
  // guard and are closed on return; if the parent kept the writing end of stdout, read_to_end
  // would never see the end of the stream.
  if (request.stdin_mode == StreamMode::pipe) {
    child.stdin_ = PipeEnd(in_pipe[1]);
    in_pipe[1] = -1;
  }
  if (request.stdout_mode == StreamMode::pipe) {
    child.stdout_ = PipeEnd(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (request.stderr_mode == StreamMode::pipe) {
    child.stderr_ = PipeEnd(err_pipe[0]);
    err_pipe[0] = -1;
  }
  return child;
}

// Comes back only on failure, and by then the working folder, descriptor 3, the close-on-exec
// flags and the signal mask may already have changed.
Status exec_process(const ProcessRequest& request) {
  std::filesystem::path program = TARNELL_TRY(find_program(request.program, request.environment));
  std::vector<std::string> args;
  args.push_back(request.argv0 ? *request.argv0 : request.program.native());
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = request.environment;
  if (!request.pass_update_token) remove_environment_variable(env_copy, kUpdateTokenVariable);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (request.working_folder && ::chdir(request.working_folder->c_str()) != 0)
    return fail_os(errno, request.working_folder->native());
  if (request.inherited_descriptor >= 0 && request.inherited_descriptor != 3 &&
      ::dup2(request.inherited_descriptor, 3) < 0)
    return fail_os(errno);
  // Every other descriptor ends with the exec, as it would in a started child.
  const unsigned first = request.inherited_descriptor >= 0 ? 4 : 3;
  // Marks the descriptors close-on-exec instead of closing them, so they still work in this
  // process if execve fails.
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return fail_os(errno);
  // dup2 clears close-on-exec on its copy, but a descriptor that already was 3 is not copied and
  // could still carry the flag, which would close it at the exec.
  if (request.inherited_descriptor >= 0 && ::fcntl(3, F_SETFD, 0) != 0) return fail_os(errno);
  // The signal mask survives an exec, so it is emptied here, or the new program would start with
  // this thread's signals blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  return fail_os(errno, program.native());
}

namespace {

// "PATH" matches "PATH=" and "PATH=/bin", but not "PATHX=1" or a bare "PATH". The size test comes
// first and keeps the index of the '=' inside the entry.
bool entry_has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

// The names the launcher set for itself, kept out of the environments of the programs it starts.
std::mutex own_variables_mu;
// Guarded by own_variables_mu. Holds names only, each added after setenv succeeded.
std::vector<std::string> own_variables;

}  // namespace

// Walks environ under the lock that set_own_environment_variable holds around setenv, so that call
// cannot replace the array during the walk.
std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  std::lock_guard lock(own_variables_mu);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (std::ranges::any_of(own_variables, [&](const std::string& n) { return entry_has_name(entry, n); })) continue;
    out.emplace_back(entry);
  }
  return out;
}

// Refuses an empty name, a name with '=' and a name already set, so a value from outside wins and
// is still passed on to children.
bool set_own_environment_variable(const std::string& name, const std::string& value) {
  std::lock_guard lock(own_variables_mu);
  if (name.empty() || name.find('=') != std::string::npos || ::getenv(name.c_str()) != nullptr) return false;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
  own_variables.push_back(name);
  return true;
}

// Older entries go first, so the name ends up in the list once, at the end. Neither view may point
// into `environment`, because the removal happens before they are copied.
void set_environment_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  remove_environment_variable(environment, name);
  std::string entry(name);
  entry += '=';
  entry += value;
  environment.push_back(std::move(entry));
}

void remove_environment_variable(std::vector<std::string>& environment, std::string_view name) {
  std::erase_if(environment, [&](const std::string& e) { return entry_has_name(e, name); });
}

// The first match wins. "A=" gives an empty string, while a missing name gives no value.
std::optional<std::string> find_environment_variable(const std::vector<std::string>& environment,
                                                     std::string_view name) {
  for (const auto& e : environment)
    if (entry_has_name(e, name)) return e.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace tarnell::platform
