// Pieces the benchmarks share: CPU and load figures, medians and their rows, and the HTTP
// double as a process of its own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnell::bench {

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
// User and system seconds of RUSAGE_SELF or RUSAGE_CHILDREN so far.
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}
inline double system_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return seconds_of(u.ru_stime);
}

// The one-minute load average; 0 where it cannot be read.
inline double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// The middle value, or the mean of the two middle ones; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "  name  min …  median …  max … unit", the name padded to `width`.
inline void print_row(const char* name, const std::vector<double>& v, const char* unit, int width = 28) {
  std::printf("  %-*s min %7.3f  median %7.3f  max %7.3f %s\n", width, name, *std::min_element(v.begin(), v.end()),
              median(v), *std::max_element(v.begin(), v.end()), unit);
}

// The test HTTP double (tests/http_double) started with `args`, so that the sides of a
// benchmark meet the same outside server; it serves until it is destroyed.
class DoubleProcess {
 public:
  explicit DoubleProcess(std::vector<std::string> args) {
    const std::string program = TARNELL_BINARY_DIR "/tests/http_double";
    args.insert(args.begin(), program);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn http_double");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    FILE* f = fdopen(out[0], "r");
    unsigned p = 0;
    if (std::fscanf(f, "port %u", &p) != 1) {
      std::fprintf(stderr, "the double did not start\n");
      std::exit(1);
    }
    port_ = static_cast<std::uint16_t>(p);
    std::fclose(f);
  }
  DoubleProcess(const DoubleProcess&) = delete;
  DoubleProcess& operator=(const DoubleProcess&) = delete;
  ~DoubleProcess() {
    close(stdin_fd_);  // the double ends when its standard input does
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

// One stage of a shell-less pipeline: `args` found on PATH, standard input from `in` (unless
// negative) and standard output to `out`; -1 when it cannot start.
inline pid_t spawn_stage(std::vector<std::string> args, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tarnell::bench
