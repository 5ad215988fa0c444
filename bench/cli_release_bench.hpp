// The real program against a signed release on loopback, for the command-line comparisons: the
// release written as files that the HTTP double serves, the launcher copied beside its
// configuration, and timed runs of it and of the peer commands (wall and CPU time of each).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "release/release_server_helpers.hpp"

namespace tarnell::bench {

namespace fs = std::filesystem;

inline void write_whole_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Signs `manifest` with the repository's test key (the key the test builds trust) and writes
// its pointer and manifest below `store`/client, where the double serves them at /client.
inline void publish_release(const fs::path& store, const release::Manifest& manifest) {
  test::Publication p;
  p.manifest = manifest;
  p.pointer.format = 2;
  p.pointer.created = test::time_from_now(-86'400);
  p.pointer.expires = test::time_from_now(30 * 86'400);
  p.pointer.sequence = 1;
  p.pointer.purpose = "tarnell-client";
  test::seal_manifest(p);
  write_whole_file(store / "client" / "latest.json", p.pointer_text);
  write_whole_file(store / "client" / p.pointer.manifest, p.manifest_text);
}

struct Timed {
  double wall = -1;  // seconds; negative when the program failed
  double cpu = 0;    // user + system seconds of the program and every child it waited for
};

// Runs `argv` (found on PATH) with `environment` added to this process's, its output to `log`,
// and waits for it.
inline Timed run_timed(std::vector<std::string> argv, const std::vector<std::string>& environment,
                       const fs::path& log) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> env_ptrs, arg_ptrs;
  for (auto& e : env_text) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  for (auto& a : argv) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  Timed t;
  if (spawned != 0) return t;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return t;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) t.wall = wall;
  return t;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A copy of the built launcher (or of TARNELL_BENCH_LAUNCHER) in `folder`/app with launcher.json beside it (the game
// executable system/L2.exe, `source` as the release address), its own data and home folders.
class LauncherBox {
 public:
  LauncherBox(const fs::path& folder, const std::string& source) : folder_(folder) {
    fs::create_directories(folder / "app");
    program_ = folder / "app" / "Tarnell.Launcher";
    // TARNELL_BENCH_LAUNCHER names another build of the program, to time two builds alike.
    const char* other = std::getenv("TARNELL_BENCH_LAUNCHER");
    fs::copy_file(other && *other ? fs::path(other) : fs::path(TARNELL_BINARY_DIR "/Tarnell.Launcher"), program_,
                  fs::copy_options::overwrite_existing);
    write_whole_file(folder / "app" / "launcher.json",
                     "{\"gameExecutable\":\"system/L2.exe\",\"releaseUrl\":\"" + source + "\"}");
  }

  // `command` (verify, update) on `game`; the progress lines go to `log`.
  Timed run(const std::string& command, const fs::path& game, const fs::path& log) const {
    return run_timed({program_.string(), command, "--game-dir", game.string()},
                     {"HOME=" + (folder_ / "home").string(), "TARNELL_NATIVE_DATA=" + (folder_ / "data").string()},
                     log);
  }

 private:
  fs::path folder_;
  fs::path program_;
};

}  // namespace tarnell::bench
