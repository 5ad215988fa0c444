// The relay to a Wine game's input pipe, run as a child process with its standard streams piped.

#include "platform/game_relay.hpp"
#include "platform/linux/fd_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "ascii.hpp"

// Links the host to a Wine game through a helper program that runs under the game's own loader.
// wine_game() reads the loader, prefix and image name from /proc, relay_program() finds the helper
// beside the host's executable, and GameRelay::connect() spawns it and waits for its ready byte.
// After that, send() and receive() move exact byte counts over two non-blocking pipes, each call
// with one deadline. close() ends the child by closing the pipes and reaps it, and connect() calls
// it both before a new start and after a failed one.
extern char** environ;

namespace zep::platform {

namespace {

// The relay's first byte once the game's pipe is open.
constexpr char kRelayReady = 'R';
constexpr int kReadyTimeoutMs = 15000;

// What the relay's exit code before it was ready says (platform/windows/zep_input_relay.c).
RelayStart start_of_exit(int code) {
  switch (code) {
    case 2: return RelayStart::no_game;
    case 3: return RelayStart::pipe_absent_or_busy;
    case 4: return RelayStart::foreign_pipe_server;
    case 5: return RelayStart::pipe_mode_failed;
    case 6: return RelayStart::several_games;
    default: return RelayStart::failed;
  }
}

// The words of /proc/<pid>/<file>, separated by NUL bytes.
std::vector<std::string> proc_words(std::uint32_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> words;
  // A closing NUL adds no empty word: "a\0b\0" gives "a" and "b". A file that cannot be opened
  // gives an empty list.
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

std::string file_name(const std::string& path) {
  // Wine command lines can hold Windows paths, so both separators count: "C:\Games\a.exe" and
  // "/games/a.exe" both give "a.exe".
  auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<WineGame> wine_game(const GameProcess& game, const std::string& program) {
  const std::string name = file_name(program);
  auto image = game.imagePath();
  auto words = proc_words(game.pid(), "cmdline");
  // Under Wine the process image is the loader, so the program is recognised by the first word of
  // its command line, ignoring ASCII case.
  if (name.empty() || !image || words.empty() || !ascii_iequals(file_name(words.front()), name)) return std::nullopt;
  WineGame out{*image, {}, name};
  // The prefix starts after the 11 characters of "WINEPREFIX="; it stays empty when the game has
  // no such variable.
  for (const auto& entry : proc_words(game.pid(), "environ"))
    if (entry.starts_with("WINEPREFIX=")) out.prefix = entry.substr(11);
  // The files were read by pid: they count only when that pid is still the game.
  if (!game.alive()) return std::nullopt;
  return out;
}

std::optional<std::string> relay_program() {
  std::vector<char> buffer(32768);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a completely filled buffer is treated as cut
  // off.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  std::string self(buffer.data(), static_cast<std::size_t>(n));
  // Keeps the directory with its slash: "/opt/zep/host" becomes "/opt/zep/zep-input-relay.exe".
  std::string relay = self.substr(0, self.find_last_of('/') + 1) + "zep-input-relay.exe";
  if (::access(relay.c_str(), R_OK) != 0) return std::nullopt;
  return relay;
}

RelayStart GameRelay::connect(const std::string& relay, const WineGame& game, std::uint32_t pid) {
  close();
  int in[2], out[2];
  // Close-on-exec keeps the host's pipe ends out of the child; only the copies made as descriptors
  // 0 and 1 survive. If the child held the write end of its own input, it would never see end of
  // file when the host closes the link.
  if (::pipe2(in, O_CLOEXEC) != 0) return RelayStart::failed;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return RelayStart::failed;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The host's environment with the game's prefix: Wine's own messages stay out of the records.
  std::vector<std::string> environment;
  // The host's own prefix is dropped so that it can neither compete with the game's nor stand in
  // for a missing one.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("WINEPREFIX=")) environment.emplace_back(*e);
  if (!game.prefix.empty()) environment.push_back("WINEPREFIX=" + game.prefix);
  std::vector<char*> envp;
  // The pointers are taken only once the list is complete, because growing the vector can move the
  // strings.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string loader = game.loader, image = game.image_name, unix_pid = std::to_string(pid), program = relay;
  char* argv[] = {loader.data(), program.data(), image.data(), unix_pid.data(), nullptr};
  pid_t child = -1;
  int spawned = ::posix_spawn(&child, loader.c_str(), &actions, nullptr, argv, envp.data());
  // The child's pipe ends are closed in the host next; while the host kept the output's write end
  // open, a relay that exited would not show up as end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]), ::close(out[0]);
    return RelayStart::failed;
  }
  pid_ = child;
  to_relay_ = in[1];
  from_relay_ = out[0];
  ::fcntl(to_relay_, F_SETFL, O_NONBLOCK);
  ::fcntl(from_relay_, F_SETFL, O_NONBLOCK);
  char ready = 0;
  if (receive(&ready, 1, kReadyTimeoutMs) && ready == kRelayReady) return RelayStart::connected;
  // The relay ended (or never became ready): its exit code tells why.
  ::close(to_relay_), to_relay_ = -1;
  int status = 0;
  pid_t done = 0;
  // Polls for up to 200 * 10 ms = 2 s. With a relay that never answers, connect() can take about
  // 19 s: 15 s for the ready byte, 2 s here and 2 s in close().
  for (int i = 0; i < 200 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == pid_) pid_ = -1;  // reaped here: close() must not wait for it again
  close();
  // A relay that was still running or died from a signal has no exit code to translate, so it
  // counts as a plain failure.
  return done > 0 && WIFEXITED(status) ? start_of_exit(WEXITSTATUS(status)) : RelayStart::failed;
}

void GameRelay::close() {
  if (to_relay_ >= 0) ::close(to_relay_);
  if (from_relay_ >= 0) ::close(from_relay_);
  to_relay_ = from_relay_ = -1;
  if (pid_ <= 0) return;
  int status = 0;
  pid_t done = 0;
  // The closed pipes are the relay's signal to leave. It gets about 2 s before it is killed, and
  // the blocking wait after the kill keeps it from staying a zombie.
  for (int i = 0; i < 200 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool GameRelay::send(const void* data, std::size_t size, int timeout_ms) {
  if (to_relay_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto* bytes = static_cast<const char*>(data);
  std::size_t put = 0;
  // A pipe may accept only part of the data: if 6 of 10 bytes go in, the next write offers the
  // remaining 4. After a false result some bytes may already have been passed on.
  while (put < size) {
    ssize_t n = ::write(to_relay_, bytes + put, size - put);
    if (n > 0) {
      put += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (!wait_for(to_relay_, POLLOUT, deadline)) return false;
  }
  return true;
}

bool GameRelay::receive(void* data, std::size_t size, int timeout_ms) {
  if (from_relay_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  // A pipe keeps no record boundaries, so reading goes on until exactly size bytes have arrived,
  // and it never takes bytes of the next record.
  while (got < size) {
    ssize_t n = ::read(from_relay_, bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the relay ended
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    if (!wait_for(from_relay_, POLLIN, deadline)) return false;
  }
  return true;
}

}  // namespace zep::platform
