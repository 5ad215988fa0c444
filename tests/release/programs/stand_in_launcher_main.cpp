// A stand-in for the launcher program in the update hand-over tests, built once per version
// (TARNELL_STAND_IN_VERSION). It answers `installation-info` and runs the real start-check mode
// (with the receipt deadline of $TARNELL_STAND_IN_DEADLINE_MS when set); started plainly it notes
// its start in $TARNELL_STAND_IN_LOG and, when it holds a start token, writes its start receipt
// and keeps running (TARNELL_STAND_IN_BROKEN: it exits with code 3 instead, as a launcher whose
// interface never comes up). The stand-in of the version named by $TARNELL_STAND_IN_DEAD exits
// with code 1 in every mode but `installation-info`, the start check included; the one named by
// $TARNELL_STAND_IN_HANG, started with a token, hangs without a receipt.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "release/launcher_start_check.hpp"

namespace {
std::string receipt(const std::string& token) {
  return "{\"token\":\"" + token +
         "\",\"version\":\"" TARNELL_STAND_IN_VERSION "\",\"pid\":" + std::to_string(::getpid()) + "}";
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "installation-info") {
    std::printf("{\"version\":\"%s\"}\n", TARNELL_STAND_IN_VERSION);
    return 0;
  }
  auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string(value) == TARNELL_STAND_IN_VERSION;
  };
  if (named("TARNELL_STAND_IN_DEAD")) return 1;
  if (!args.empty() && args[0] == "check-installed-launcher") {
    tarnell::release::StartCheckOptions options;
    options.running_program = "/proc/self/exe";
    if (const char* ms = std::getenv("TARNELL_STAND_IN_DEADLINE_MS"))
      options.timing.deadline = std::chrono::milliseconds(std::atoi(ms));
    auto checked = tarnell::release::run_installed_launcher_check(std::span(args).subspan(1), options);
    return checked ? 0 : 1;
  }
  const char* token = std::getenv("TARNELL_WINDOWS_UPDATE_TOKEN");
  if (const char* log = std::getenv("TARNELL_STAND_IN_LOG")) {
    std::ofstream(log, std::ios::app) << TARNELL_STAND_IN_VERSION << (token ? " token" : "") << "\n";
  }
#ifdef TARNELL_STAND_IN_BROKEN
  return 3;
#endif
  if (token && named("TARNELL_STAND_IN_HANG")) std::this_thread::sleep_for(std::chrono::hours(1));
  if (token) {
    auto folder = std::filesystem::canonical("/proc/self/exe").parent_path();
    (void)tarnell::core::write_file_atomically(folder / ".launcher-update-backup", "startup-ready.json",
                                               receipt(token));
    std::this_thread::sleep_for(std::chrono::seconds(8));
  }
  return 0;
}
