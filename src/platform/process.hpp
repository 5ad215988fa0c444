#pragma once
// Child processes: started with an explicit argument list and environment (never through a
// shell), an optional working folder, and each standard stream inherited, discarded or piped.
// The child receives only its three standard streams; every other descriptor is closed in it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnell::platform {

// What one standard stream of the child is connected to.
enum class StreamMode {
  inherit,  // the launcher's own stream
  null,     // /dev/null
  pipe,     // a pipe whose other end the launcher holds
};

// The one-time token that the start check of a launcher update gives to the launcher it starts.
inline constexpr std::string_view kUpdateTokenVariable = "TARNELL_WINDOWS_UPDATE_TOKEN";
// Set in the environment of a launcher started in place of a running one that is ending (a
// channel change, a launcher update's roll-back): it waits for the lock of that launcher instead
// of handing over to it.
inline constexpr std::string_view kRestartHandoverVariable = "TARNELL_RESTART_HANDOVER";

struct ProcessRequest {
  // Absolute path of the program, or a bare name looked up in the PATH of `environment`.
  std::filesystem::path program;
  // Arguments after the program name; argv[0] is `argv0` when set, else `program` as given.
  std::vector<std::string> arguments;
  std::optional<std::string> argv0;
  // The child's whole environment, "NAME=value" each. Nothing is inherited implicitly.
  std::vector<std::string> environment;
  // Working folder of the child; the launcher's own when unset.
  std::optional<std::filesystem::path> working_folder;
  StreamMode stdin_mode = StreamMode::inherit;
  StreamMode stdout_mode = StreamMode::inherit;
  StreamMode stderr_mode = StreamMode::inherit;

  // ---- Launcher update start check ----
  // kUpdateTokenVariable is removed from every child's environment unless this is set: only the
  // start check gives it to the launcher it starts.
  bool pass_update_token = false;
  // A descriptor of the launcher's that the child receives as its descriptor 3 (the start check
  // takes over the lock of the update it checks this way); -1: none.
  int inherited_descriptor = -1;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // non-zero when a signal ended the process
  bool success() const { return signal == 0 && code == 0; }
};

// One end of a pipe to a child. Closing it (or destroying it) is how the child sees end of input.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return fd_ >= 0; }
  // The descriptor, for an event loop that watches it (it stays owned by this object).
  int native_handle() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // Blocking reads and writes; a read of 0 bytes means the child closed its end.
  Result<std::size_t> read(std::span<char> buffer);
  Status write_all(std::string_view bytes);
  // Reads until the child closes its end; more than `cap` bytes is an error.
  Result<std::string> read_to_end(std::size_t cap);

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never waited for is left running, not killed; reaping it is the caller's
  // job through wait().
  ~ChildProcess() = default;

  int pid() const { return pid_; }
  // The launcher's ends of the pipes that ProcessRequest asked for (closed otherwise).
  PipeEnd& stdin_pipe() { return stdin_; }
  PipeEnd& stdout_pipe() { return stdout_; }
  PipeEnd& stderr_pipe() { return stderr_; }

  // Blocks until the child ends. Waiting twice returns the first result again.
  Result<ExitStatus> wait();
  // The status when the child has ended, none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Sends a signal (SIGTERM, SIGKILL, ...) unless the child was already reaped.
  Status send_signal(int signal);

 private:
  friend Result<ChildProcess> spawn_process(const ProcessRequest& request);
  int pid_ = -1;
  std::optional<ExitStatus> status_;
  PipeEnd stdin_, stdout_, stderr_;
};

// Starts the program. Errors: the program cannot be found or started (the operating-system
// error), the working folder does not exist, a pipe cannot be made.
Result<ChildProcess> spawn_process(const ProcessRequest& request);

// Replaces this process with the program (the same rules as spawn_process: explicit environment,
// only the standard streams and `inherited_descriptor` kept; the streams are always the
// process's own). Returns only on failure.
Status exec_process(const ProcessRequest& request);

// The launcher's own environment as "NAME=value" entries, for a caller that starts from it and
// removes or adds variables. Variables the launcher set for itself with
// set_own_environment_variable are left out: the programs it starts get the user's environment.
std::vector<std::string> current_environment();

// Sets NAME=value in this process's environment unless NAME is set already (the user's value
// wins), for libraries that read it and the helper processes they start themselves; it stays out
// of current_environment(). Returns whether it was set. Call it before the reading library starts
// (and before other threads read the environment).
bool set_own_environment_variable(const std::string& name, const std::string& value);

// Sets (or replaces) NAME in an environment list, or removes it.
void set_environment_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value);
void remove_environment_variable(std::vector<std::string>& environment, std::string_view name);
std::optional<std::string> find_environment_variable(const std::vector<std::string>& environment,
                                                     std::string_view name);

// Finds a bare program name in the PATH of `environment` (an executable regular file); a name
// with a slash is returned unchanged.
Result<std::filesystem::path> find_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& environment);

}  // namespace tarnell::platform
