// Resident memory of the desktop run at idle: starts the built launcher in demonstration mode with
// a fresh profile, waits until its page has settled, and prints the memory of the launcher and of
// each web view helper process, with the sums, over a few runs.
//
//   launcher_memory_bench [runs] [launcher]   (default 3 runs of build/<kind>/Tarnell.Launcher;
//                                              starts its own virtual X server when needed)
//
// The page has settled when the web process's resident memory has changed by less than 1 MiB for
// three seconds in a row (it reaches that a few seconds after the page's first `ready`); the run
// then waits three more seconds of idle and reads /proc. RSS counts a shared library's pages once
// in every process that touched them; PSS divides them among their users, so its sum is the
// memory the set really takes. Goal: RSS sum at most 350 MB.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

long field_kib(const std::string& file, const char* field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

struct Sample {
  std::string name;
  long rss = 0, pss = 0;
};

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (field_kib("/proc/" + name + "/status", "PPid:") == pid) out.push_back(std::stoi(name));
  }
  return out;
}

Sample sample(int pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  Sample s;
  std::ifstream comm(dir + "/comm");
  std::getline(comm, s.name);
  s.rss = field_kib(dir + "/status", "VmRSS:");
  s.pss = field_kib(dir + "/smaps_rollup", "Pss:");
  return s;
}

// The web process among the launcher's children (the one whose name says so).
int web_process(int launcher) {
  for (int pid : children_of(launcher))
    if (sample(pid).name.find("WebProces") != std::string::npos) return pid;
  return -1;
}

std::vector<std::string> environment_with(const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  return env;
}

// One run: the samples of the launcher and its helpers, and the seconds until the page settled;
// empty when the page never settled within a minute.
std::vector<Sample> run_once(const std::string& launcher, double& settled_s) {
  tarnell::test::TempDir home;
  std::filesystem::create_directories(home.path() / "data");
  std::vector<std::string> env = environment_with(home.path());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* args[] = {launcher.c_str(), "--demo", nullptr};
  pid_t pid = -1;
  auto start = std::chrono::steady_clock::now();
  int spawned = posix_spawn(&pid, launcher.c_str(), &actions, nullptr, const_cast<char**>(args), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};

  std::vector<Sample> out;
  long last = -1;
  int steady = 0;
  while (std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(500ms);
    if (waitpid(pid, nullptr, WNOHANG) == pid) return {};
    int web = web_process(pid);
    long rss = web > 0 ? sample(web).rss : -1;
    steady = rss > 0 && last > 0 && std::labs(rss - last) < 1024 ? steady + 1 : 0;
    last = rss;
    if (steady >= 6) break;
  }
  if (steady >= 6) {
    settled_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(3s);
    out.push_back(sample(pid));
    for (int child : children_of(pid)) out.push_back(sample(child));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string launcher = argc > 2 ? argv[2] : std::string(TARNELL_BINARY_DIR) + "/Tarnell.Launcher";
  if (!std::getenv("DISPLAY")) {
    if (auto why = tarnell::test::ensure_display(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
  }
  std::vector<double> sums_mib;
  for (int i = 0; i < runs; ++i) {
    double settled = 0;
    std::vector<Sample> samples = run_once(launcher, settled);
    if (samples.empty()) {
      std::fprintf(stderr, "run %d: the launcher's page did not settle\n", i + 1);
      return 1;
    }
    long rss = 0, pss = 0;
    std::printf("run %d (settled after %.1f s):", i + 1, settled);
    for (const Sample& s : samples) {
      std::printf(" %s %ld MiB;", s.name.c_str(), s.rss / 1024);
      rss += s.rss;
      pss += s.pss;
    }
    std::printf(" RSS sum %ld MiB, PSS sum %ld MiB\n", rss / 1024, pss / 1024);
    std::fflush(stdout);
    sums_mib.push_back(static_cast<double>(rss) / 1024);
  }
  const double median = tarnell::bench::median(sums_mib);
  std::printf("launcher memory at idle: RSS sum median %.0f MiB over %d runs; goal <= 350 MiB: %s\n", median, runs,
              median <= 350 ? "met" : "missed");
  return 0;
}
