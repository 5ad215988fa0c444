// Starting, draining, watching and stopping the stream host process.

#include "session/live_stream_host.hpp"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/stop_socket.hpp"
#include "support/unicode.hpp"
#include "streaming/stream_errors.hpp"
#include "streaming/stream_files.hpp"
#include "streaming/stream_host_config.hpp"

namespace tarnell::session {
namespace {

using streaming::StreamFailure;

// The buffer of the drain of the host's standard error.
constexpr std::size_t kDrainBuffer = 8192;
// How often the slot's host is looked at while it ends.
constexpr std::chrono::milliseconds kChildPoll{50};
// The host's own lines begin so; the rest of its error stream (the Windows runtime's messages
// of the input relay, which shares it) is not the host's word.
constexpr std::string_view kHostLinePrefix = "Zep Stream: ";
// The host's messages are one short sentence; a longer line is cut.
constexpr std::size_t kHostLineLimit = 300;

// One line of the host's as the page may show it: valid UTF-8 without control characters,
// at most kHostLineLimit bytes and never cut inside a character.
std::string shown_host_line(std::string_view line) {
  std::string text = to_valid_utf8(line);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (text.size() > kHostLineLimit) {
    std::size_t cut = kHostLineLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

// Reads the host's standard error until the host closes it, whatever its bytes: a line that is
// not text does not end the drain, so the host never blocks on a full pipe. The last line of the
// host's own is kept (the one that ended it, when it failed); a line longer than the buffer
// counts by its start.
void drain_host_output(platform::PipeEnd pipe, std::shared_ptr<HostErrorLine> last_error) {
  if (!pipe.is_open()) return;
  std::thread([pipe = std::move(pipe), last_error = std::move(last_error)]() mutable {
    char buffer[kDrainBuffer];
    std::string line;
    auto line_ended = [&] {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(kHostLinePrefix)) last_error->set(shown_host_line(line.substr(kHostLinePrefix.size())));
      line.clear();
    };
    for (;;) {
      auto n = pipe.read(buffer);
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) {
        if (buffer[i] == '\n') {
          line_ended();
        } else if (line.size() < kDrainBuffer) {
          line.push_back(buffer[i]);
        }
      }
    }
    line_ended();
  }).detach();
}

// A child whose handle is given up without stopping it is still reaped when it ends, so that no
// finished host stays behind as a zombie.
void release_without_stopping(std::shared_ptr<StreamHostProcess> process) {
  if (!process) return;
  std::thread([process = std::move(process)] { (void)process->child.wait(); }).detach();
}

bool child_running(StreamHostProcess& process) {
  auto status = process.child.try_wait();
  return !status || !status->has_value();  // a failed query counts as running
}

}  // namespace

std::filesystem::path stream_stop_socket_path(std::uint32_t host_pid) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (host_pid == 0 || dir == nullptr || dir[0] != '/') return {};
  return std::filesystem::path(dir) / ("Zep.Stream.Stop." + std::to_string(host_pid));
}

bool signal_stream_stop(std::uint32_t host_pid) {
  const auto path = stream_stop_socket_path(host_pid);
  return !path.empty() && platform::signal_stop_socket(path, host_pid);
}

bool stream_stop_event_exists(std::uint32_t host_pid) {
  const auto path = stream_stop_socket_path(host_pid);
  return !path.empty() && platform::stop_socket_listening(path, host_pid);
}

Status start_stream_host(const Host& host, const StreamServiceState& state, const std::filesystem::path& game_program,
                         std::uint32_t game_pid, std::string_view stream_token,
                         const std::filesystem::path& host_program, const std::filesystem::path& wine_program) {
  // The line is wiped when it is dropped, on every way out.
  auto line = TARNELL_TRY(streaming::write_host_config(state.context, game_pid, game_program.string(), stream_token,
                                                       wine_program.string()));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host_program, ec))
    return fail(streaming::stream_error(kHostProgramMissing, StreamFailure::HostFailed));

  platform::ProcessRequest request;
  request.program = host_program;
  request.environment = platform::current_environment();
  request.working_folder = host_program.parent_path();
  request.stdin_mode = platform::StreamMode::pipe;
  request.stderr_mode = platform::StreamMode::pipe;
  request.stdout_mode = platform::StreamMode::inherit;
  auto started = platform::spawn_process(request);
  if (!started) return fail(streaming::with_stream_failure(std::move(started).error(), StreamFailure::HostFailed));
  auto process = std::make_shared<StreamHostProcess>();
  process->child = std::move(*started);
  const std::uint32_t host_pid = process->child.pid() > 0 ? static_cast<std::uint32_t>(process->child.pid()) : 0;

  drain_host_output(std::move(process->child.stderr_pipe()), process->last_error);
  if (auto sent = streaming::send_host_config(process->child.stdin_pipe(), line); !sent) {
    // The host ends on its incomplete configuration; it is not stopped here.
    release_without_stopping(std::move(process));
    return fail(streaming::with_stream_failure(std::move(sent).error(), StreamFailure::HostFailed));
  }
  // Without the attachment the host is known through the slot only.
  if (host_pid != 0) (void)streaming::write_host_attachment(host.data_folder, host_pid, game_pid);
  release_without_stopping(std::exchange(host.services->stream_host, std::move(process)));
  return {};
}

HostLiveness stream_host_liveness_locked(const Host& host) {
  HostLiveness out;
  const bool child = host.services->stream_host && child_running(*host.services->stream_host);
  out.running = child;
  if (host.services->stream_host && !child) {
    // Ended by itself: a stop empties the slot.
    auto ended = host.services->stream_host->child.try_wait();
    if (ended && ended->has_value() && !(*ended)->success())
      out.failure = host.services->stream_host->last_error->get();
  }
  if (auto attachment = streaming::read_host_attachment(host.data_folder)) {
    if (!child) out.running = stream_stop_event_exists(attachment->hostPid);
    if (!out.running)
      streaming::remove_host_attachment(host.data_folder);
    else
      out.active_pid = attachment->gamePid;
  }
  return out;
}

Task<Status> stop_stream_host(Host host) {
  auto guard = co_await host.services->stream_host_lock.lock();
  if (auto process = host.services->stream_host) {
    auto& child = process->child;
    auto ended = child.try_wait();
    if (ended && !ended->has_value() && child.pid() > 0)
      (void)signal_stream_stop(static_cast<std::uint32_t>(child.pid()));
    const auto deadline = std::chrono::steady_clock::now() + kHostStopWait;
    for (;;) {
      ended = child.try_wait();
      if (!ended) co_return fail(streaming::with_stream_failure(std::move(ended).error(), StreamFailure::HostFailed));
      if (ended->has_value() || std::chrono::steady_clock::now() >= deadline) break;
      co_await sleep_for(kChildPoll);
    }
    if (!ended->has_value()) {
      // Our own child, not yet reaped: its id cannot belong to another process.
      if (auto killed = child.send_signal(SIGKILL); !killed)
        co_return fail(streaming::with_stream_failure(std::move(killed).error(), StreamFailure::HostFailed));
      // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
      auto reap = [process] { return process->child.wait(); };
      auto waited = co_await run_blocking(reap);
      if (!waited) co_return fail(streaming::with_stream_failure(std::move(waited).error(), StreamFailure::HostFailed));
    }
    host.services->stream_host.reset();
  }
  auto attachment = streaming::read_host_attachment(host.data_folder);
  if (!attachment) co_return Status{};
  if (!stream_stop_event_exists(attachment->hostPid)) {
    streaming::remove_host_attachment(host.data_folder);
    co_return Status{};
  }
  if (!signal_stream_stop(attachment->hostPid))
    co_return fail(streaming::stream_error(kHostStopFailed, StreamFailure::HostFailed));
  bool gone = false;
  for (int probe = 0; probe < kAttachedHostProbes && !gone; ++probe) {
    gone = !stream_stop_event_exists(attachment->hostPid);
    if (!gone) co_await sleep_for(kAttachedHostProbeSleep);
  }
  if (!gone && stream_stop_event_exists(attachment->hostPid))
    co_return fail(streaming::stream_error(kHostStillStopping, StreamFailure::HostFailed));
  streaming::remove_host_attachment(host.data_folder);
  co_return Status{};
}

}  // namespace tarnell::session
