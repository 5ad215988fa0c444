#pragma once
// The tests' FUSE file system (tests/client/programs/flush_only_fs_main.cpp) mounted for one test:
// a copy of a folder, served until it is stopped, that keeps across a stop only what was flushed.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace tarnell::test {

// The file system of the power-cut runs: a copy of `image` served at `mount` until stop(), which
// leaves in `out` what survived.
class FlushOnlyFs {
 public:
  // `program`: the path of the flush_only_fs program, empty when the build has none.
  explicit FlushOnlyFs(std::string program) : program_(std::move(program)) {}
  FlushOnlyFs(const FlushOnlyFs&) = delete;
  FlushOnlyFs& operator=(const FlushOnlyFs&) = delete;

  static bool available(std::string_view program) {
    return !program.empty() && ::access("/dev/fuse", R_OK | W_OK) == 0;
  }

  bool start(const std::filesystem::path& image, const std::filesystem::path& mount, const std::filesystem::path& out) {
    mount_ = mount;
    std::filesystem::create_directories(mount);
    platform::ProcessRequest to_spawn;
    to_spawn.program = program_;
    to_spawn.arguments = {image.string(), mount.string(), out.string()};
    to_spawn.environment = platform::current_environment();
    // libfuse keeps an allocation of its own past the stop signal now and then; the sanitizer
    // build's leak check is not for the file system (a setting here wins over the environment's).
    const char* asan = std::getenv("ASAN_OPTIONS");
    platform::set_environment_variable(to_spawn.environment, "ASAN_OPTIONS",
                                       std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
    to_spawn.stdin_mode = platform::StreamMode::null;
    to_spawn.stdout_mode = platform::StreamMode::pipe;
    auto child = platform::spawn_process(to_spawn);
    if (!child) return false;
    child_ = std::move(*child);
    std::string line;
    char c;
    while (true) {
      auto n = child_.stdout_pipe().read(std::span<char>(&c, 1));
      if (!n || *n == 0 || c == '\n') break;
      line += c;
    }
    running_ = line == "ready";
    if (!running_) (void)child_.wait();
    return running_;
  }

  // The power cut: the file system writes out what was flushed and ends.
  bool stop() {
    if (!running_) return false;
    running_ = false;
    (void)child_.send_signal(SIGTERM);
    auto status = child_.wait();
    return status && status->success();
  }

  ~FlushOnlyFs() {
    if (running_) {
      (void)child_.send_signal(SIGKILL);
      (void)child_.wait();
    }
    if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
  }

 private:
  std::string program_;
  platform::ChildProcess child_;
  std::filesystem::path mount_;
  bool running_ = false;
};

}  // namespace tarnell::test
