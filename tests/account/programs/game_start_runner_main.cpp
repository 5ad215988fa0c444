// Starts the fake game the way the launcher does, in a process of its own so that the tests can
// run it as an unprivileged user. The signed release is replaced by a plain list (one
// "loader <path>" line, then "file <path> <size> <sha256> <preserve> <languageMask>" lines);
// the update lock is the real one. Prints "exit <code>" or "error <full text>".
//   game_start_runner CLIENT PROGRAM DIGEST RELEASE [--set N=V] [--unset N] [--arg A]
//                     [--wine W] [--prefix P] [--no-cwd]

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "account/game_start.hpp"
#include "client/launch_release.hpp"

using namespace tarnell;

namespace {

Result<core::LaunchRelease> read_plain_release(std::string_view text) {
  core::LaunchRelease release;
  std::istringstream lines{std::string(text)};
  std::string kind;
  while (lines >> kind) {
    if (kind == "loader") {
      lines >> release.loader;
    } else {
      core::LaunchFileEntry entry;
      lines >> entry.path >> entry.size >> entry.sha256 >> entry.preserve >> entry.language_mask;
      release.files.push_back(std::move(entry));
    }
  }
  return release;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::ifstream file(argv[4]);
  std::stringstream document;
  document << file.rdbuf();
  account::GameCommand command;
  command.program = argv[2];
  command.working_folder = command.program.parent_path();
  for (int i = 5; i + 1 < argc || (i < argc && std::string(argv[i]) == "--no-cwd"); i += 2) {
    std::string option = argv[i];
    if (option == "--no-cwd") {
      command.working_folder.reset();
      --i;
      continue;
    }
    std::string value = argv[i + 1];
    if (option == "--set") {
      auto eq = value.find('=');
      command.environment.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else if (option == "--unset") {
      command.environment.push_back({value, std::nullopt});
    } else if (option == "--arg") {
      command.arguments.push_back(value);
    } else if (option == "--wine") {
      if (!command.runtime) command.runtime.emplace();
      command.runtime->executable = value;
    } else if (option == "--prefix") {
      if (!command.runtime) command.runtime.emplace();
      command.runtime->prefix = value;
    }
  }
  auto services = client::client_launch_services();
  services.open_release = [](std::string_view text, bool) { return read_plain_release(text); };
  auto started = account::start_game_process(std::move(command), argv[3], argv[1], document.str(), false, services);
  if (!started) {
    std::printf("error %s\n", started.error().full_text().c_str());
    return 0;
  }
  Runtime runtime(1, 1);
  auto code = runtime.block_on(account::wait_game_exit(std::move(started->child)));
  if (!code)
    std::printf("error %s\n", code.error().full_text().c_str());
  else
    std::printf("exit %u\n", *code);
  return 0;
}
