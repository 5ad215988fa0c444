// The test sound server and tone players: pulseaudio and pacat started with posix_spawn, stopped
// with SIGTERM and waited for.

#include "stream_host/sound_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// Runs the audio side of the tests as child processes. A SoundServer starts pulseaudio in a
// temporary folder, points PULSE_SERVER at its socket and polls until pactl gets a reply; players
// and recorders started later inherit that variable through environ. They keep their files in the
// server's folder, so the server has to outlive them. Server, players and recorders each own one
// pid, which the destructor ends and reaps. The functions at the end measure interleaved stereo
// samples.
extern char** environ;

namespace zep::test {

namespace {

// Standard output goes to /dev/null: the tools' reports would mix with the test's.
pid_t spawn(const std::vector<std::string>& args) {
  // The pointers refer to the strings in `args`, which outlive the call; the list must not be
  // empty, since argv[0] names the program.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so callers give full paths. The environment is read at this
  // moment, so overrides in force now reach the child.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  // A failed spawn leaves -1 here, and kill(-1) would signal every process the user may signal; 0
  // would mean the caller's own group. The wait below has no time limit, so the child must end on
  // SIGTERM.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Exit code of a command run to its end.
int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path toneFile(const std::filesystem::path& dir, int seconds) {
  std::filesystem::path path = dir / ("tone-" + std::to_string(seconds) + ".raw");
  // Players with the same length share one file; 30 seconds take 48,000 * 2 * 30 = 2,880,000
  // floats, or 11,520,000 bytes.
  if (std::filesystem::exists(path)) return path;
  std::vector<float> samples(static_cast<std::size_t>(48'000) * 2 * seconds);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48'000.0));
    samples[2 * i] = v;
    samples[2 * i + 1] = v;
  }
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // player opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  return path;
}

}  // namespace

SoundServer::SoundServer() {
  const std::string socket = (dir_.path() / "native").string();
  std::filesystem::create_directories(dir_.path() / "home");
  // These two overrides end with the constructor; the server keeps the copies it was started with.
  // PULSE_SERVER is held in a member instead, because later children need it.
  tarnell::test::EnvGuard home("HOME", (dir_.path() / "home").string());
  tarnell::test::EnvGuard runtime("XDG_RUNTIME_DIR", dir_.path().string());
  // Without daemonizing, pid_ is the server itself and stop() reaches it. The idle time of -1
  // keeps it running while no client is connected.
  pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "--log-target=file:" + (dir_.path() / "server.log").string(), "-L",
                "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                "module-null-sink sink_name=zep_test_sink rate=48000 channels=2"});
  if (pid_ < 0) {
    error_ = "pulseaudio cannot be started (Debian package pulseaudio)";
    return;
  }
  server_ = std::make_unique<tarnell::test::EnvGuard>("PULSE_SERVER", "unix:" + socket);
  // Up to 200 tries 50 ms apart, about 10 seconds plus the time pactl takes. The socket can exist
  // before the server answers, so both are checked.
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(socket) && run({"/usr/bin/pactl", "info"}) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the test sound server did not answer (see " + (dir_.path() / "server.log").string() + ")";
}

SoundServer::~SoundServer() {
  // Members are destroyed after this body, so the server has ended before its folder goes.
  server_.reset();
  stop(pid_);
}

TonePlayer::TonePlayer(const SoundServer& server, bool as_child, int seconds)
    : TonePlayer(server, Tone{.as_child = as_child, .seconds = seconds}) {}

TonePlayer::TonePlayer(const SoundServer& server, const Tone& tone) {
  const std::string file = toneFile(server.dir().path(), tone.seconds).string();
  const std::string play =
      "/usr/bin/pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=40 "
      "--device=" +
      tone.sink + " < '" + file + "'";
  // The shell runs each step as a child it waits for and passes a stop on to; only a last tone
  // of the game process itself is `exec`ed, which makes the shell the player.
  std::string script = "trap 'kill $p 2>/dev/null; exit 0' TERM; ";
  if (tone.delay > 0) script += "sleep " + std::to_string(tone.delay) + " & p=$!; wait $p; ";
  // With times = 2 and as_child false, the script plays once in the background and waits, sleeps a
  // second, then execs the second player. From then on the pid is pacat itself and the trap is
  // gone, so SIGTERM ends the player directly.
  for (int i = 0; i < tone.times; ++i) {
    if (i > 0) script += "sleep 1 & p=$!; wait $p; ";
    const bool last = i + 1 == tone.times;
    script += last && !tone.as_child ? "exec " + play : play + " & p=$!; wait $p; ";
  }
  pid_ = spawn({"/bin/sh", "-c", script});
}

bool SoundServer::addSink(const std::string& name) const {
  return run({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"}) ==
             0 &&
         run({"/usr/bin/pactl", "set-default-sink", "zep_test_sink"}) == 0;
}

SinkRecorder::SinkRecorder(const SoundServer& server, const std::string& sink)
    : path_((server.dir().path() / ("recorded-" + sink + ".raw")).string()) {
  const std::string record =
      "exec /usr/bin/parec --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 "
      "--device=" +
      sink + ".monitor > '" + path_ + "'";
  // `exec` turns the shell into the recorder, so the pid to stop is the one that writes the file.
  pid_ = spawn({"/bin/sh", "-c", record});
}

SinkRecorder::~SinkRecorder() { stop(pid_); }

std::vector<float> SinkRecorder::take() {
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(taken_));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() / 8 * 8);  // whole stereo frames
  // An incomplete frame stays for the next call: of 20 new bytes 16 are returned, taken_ grows by
  // 16 and the last 4 are read again.
  taken_ += bytes.size();
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

TonePlayer::~TonePlayer() { stop(pid_); }

QuietProcess::QuietProcess() : pid_(spawn({"/bin/sleep", "60"})) {}
QuietProcess::~QuietProcess() { stop(pid_); }

bool TonePlayer::waitPlaying() const {
  for (int i = 0; i < 200; ++i) {
    FILE* list = ::popen("/usr/bin/pactl list short sink-inputs", "r");
    char line[512];
    // One listed line is enough, whichever process owns the stream, so another player on the same
    // server counts too.
    bool any = list && std::fgets(line, sizeof line, list) != nullptr;
    if (list) ::pclose(list);
    if (any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double rms(const float* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

double crossingsPerSecond(const float* samples, std::size_t count) {
  std::size_t crossings = 0;
  // `count` covers both channels, so a step of 2 stays on the left one. A 440 Hz sine changes sign
  // twice per period and gives about 880.
  for (std::size_t i = 2; i < count; i += 2) {
    if ((samples[i - 2] < 0) != (samples[i] < 0)) ++crossings;
  }
  double seconds = static_cast<double>(count / 2) / 48'000.0;
  return seconds > 0 ? static_cast<double>(crossings) / seconds : 0.0;
}

double medianCrossingsPerSecond(const float* samples, std::size_t count) {
  std::vector<std::size_t> gaps;
  std::size_t last = 0;
  for (std::size_t i = 2; i < count; i += 2) {
    if ((samples[i - 2] < 0) == (samples[i] < 0)) continue;
    // 0 stands for no crossing yet, which is unambiguous because the loop starts at 2. At 440 Hz
    // the gaps are 54 or 55 frames, so the result is about 889 or 873; one long pause adds a
    // single large gap and hardly moves the median.
    if (last != 0) gaps.push_back((i - last) / 2);
    last = i;
  }
  if (gaps.empty()) return 0.0;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return 48'000.0 / static_cast<double>(gaps[gaps.size() / 2]);
}

}  // namespace zep::test
