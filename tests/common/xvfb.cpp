#include "common/xvfb.hpp"

#include "common/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarnell::test {

namespace {

// The runtime folder this process made, removed when it ends (not by a forked child that exits).
std::filesystem::path made_runtime_folder;
pid_t runtime_folder_owner = 0;

void remove_runtime_folder() {
  if (getpid() != runtime_folder_owner) return;
  std::error_code ec;
  std::filesystem::remove_all(made_runtime_folder, ec);
}

std::string start() {
  // A death test's child runs the test program again: it uses the server its parent started.
  // One of its own would outlive the child when it dies (exit handlers do not run) and hold the
  // child's standard error open, and the parent would wait for that forever.
  if (const char* inherited = std::getenv("TARNELL_TEST_XVFB_DISPLAY")) {
    setenv("DISPLAY", inherited, 1);
    return {};
  }
  const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                        "1280x900x24", "-nolisten",  "tcp", "-noreset", nullptr};
  std::string number;
  if (auto failed = start_reporting_daemon(argv, "xvfb", number); !failed.empty()) return failed;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("TARNELL_TEST_XVFB_DISPLAY", (":" + number).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  unsetenv("WAYLAND_DISPLAY");
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    auto dir = std::filesystem::temp_directory_path() / ("tarnell-xdg-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    made_runtime_folder = dir;
    runtime_folder_owner = getpid();
    std::atexit(remove_runtime_folder);
  }
  return {};
}

}  // namespace

std::string ensure_display() {
  static std::once_flag once;
  static std::string result;
  std::call_once(once, [] { result = start(); });
  return result;
}

}  // namespace tarnell::test

// Every program that opens a display links this file. The toolkit, font and script-engine
// libraries keep caches for the life of the process that the leak checker reports at exit; those
// reports are theirs, not ours; so is the certificate that the stream host's DTLS element makes
// with OpenSSL once per process. Every other sanitizer check stays on, and code that never opens a
// display (the protected storage and signature code among it) keeps full leak checking in its own
// test programs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libcairo.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libcrypto.so\n";
}
