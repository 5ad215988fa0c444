// Time from process start to the page's first `ready` command, and memory, for the desktop shell
// alone: each run starts this program again as a child that opens a window with a small page;
// the page subscribes to "launcher-message" and dispatches `ready`, and the child then prints its
// memory and ends. Prints the median over the runs against the goal of one second.
//
//   shell_ready_bench [runs]     (default 7; starts its own virtual X server when needed)

#include <brotli/encode.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "platform/shell.hpp"
#include "webhost/app_context.hpp"

// The parent spawns this same binary once per run with its standard output tied to a pipe, and
// stops the clock when one whole line arrives. In the child, the page's script triggers the
// command handler, which prints `ready` and three KiB figures taken from /proc, then ends the app.
// That line is the only data passed between the two, so the handler's printf and the parsing in
// main must change together.
extern char** environ;

namespace {

using namespace tarnell;

// `size` goes in as the room in `out` and comes back as the number of bytes written, so the resize
// cuts off the unused tail.
std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// `field` needs its colon, since the match is on the line's prefix. For "VmRSS:", a line "VmRSS:
// 5120 kB" gives 5120: strtol skips the blanks and stops at the unit. A process that has gone, or
// a field that is absent, gives 0.
long status_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

// Resident memory of the web view's helper processes (children of `pid`).
long children_rss_kib(int pid) {
  long total = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // Direct children only: a helper's own children are not added.
    if (status_kib(std::stoi(name), "PPid:") == pid) total += status_kib(std::stoi(name), "VmRSS:");
  }
  return total;
}

int child() {
  test::TempDir data;
  platform::ShellConfig c;
  // `ready` is dispatched in the `then`, so the subscription has completed before the command goes
  // out.
  const std::string js =
      "window.tarnellShell.listen('launcher-message', () => {}).then(() =>"
      " window.tarnellShell.invoke('dispatch', { message: { command: 'ready', bridgeApi: 1 } }));";
  c.page_files["/index.html"] = brotli("<!doctype html><meta charset=utf-8><p>ready</p><script src=app.js></script>");
  c.page_files["/app.js"] = brotli(js);
  // The digest is taken over the plain script text, not the compressed bytes stored above.
  c.content_security_policy =
      webhost::policy_with_script_digests(webhost::security_policy(), {webhost::script_digest(js)});
  c.permissions = {{std::string(platform::kListenCommand), "main"}, {std::string(platform::kUnlistenCommand), "main"}};
  c.data_directory = data.path() / "webview";
  auto app = platform::AppBuilder(std::move(c))
                 .on_command([](const platform::App& a, platform::Invocation& inv) {
                   if (inv.command() != "dispatch") return false;
                   int pid = getpid();
                   std::printf("ready %ld %ld %ld\n", status_kib(pid, "VmRSS:"), status_kib(pid, "VmHWM:"),
                               children_rss_kib(pid));
                   // Standard output is a pipe here and so fully buffered; without the flush the
                   // line would wait for the process to end and the parent would time that too.
                   std::fflush(stdout);
                   inv.resolve();
                   a.exit(0);
                   return true;
                 })
                 .setup([](const platform::App& a) -> Status {
                   platform::WindowOptions o;
                   o.label = "main";
                   o.size = {1240, 780};
                   auto w = a.create_window(o);
                   if (!w) return std::unexpected(w.error());
                   return {};
                 })
                 .build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  return app->run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child();
  // Text that is not a number parses as 0 and becomes 1, so `ms` is never empty when the median,
  // minimum and maximum are taken.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!std::getenv("DISPLAY")) {
    if (auto why = test::ensure_display(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
  }
  std::vector<double> ms;
  long rss = 0, hwm = 0, helpers = 0;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* args[] = {argv[0], "--child", nullptr};
    // Started before the spawn, so process creation and loading count towards the time.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(args), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end open, a child that died without printing would never
    // give end of file, and the read loop would hang.
    close(fds[1]);
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    auto end = std::chrono::steady_clock::now();
    close(fds[0]);
    int status = 0;
    // Reaped after the clock has stopped, so shutdown is not timed, yet the next run starts only
    // once this child has ended.
    waitpid(pid, &status, 0);
    if (line.rfind("ready ", 0) != 0) {
      std::fprintf(stderr, "run %d: the page did not send ready\n", i + 1);
      return 1;
    }
    // Overwritten on each run, which is why the memory printed is the last run's.
    std::istringstream(line.substr(6)) >> rss >> hwm >> helpers;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  const double median = bench::median(ms);
  std::printf("shell start to first ready: median %.0f ms over %d runs (min %.0f, max %.0f); goal < 1000 ms: %s\n",
              median, runs, *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
              median < 1000 ? "met" : "missed");
  std::printf("memory at ready (last run): shell process %ld KiB resident (peak %ld KiB), web view helpers %ld KiB\n",
              rss, hwm, helpers);
  return 0;
}
