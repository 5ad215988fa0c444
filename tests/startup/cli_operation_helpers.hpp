#pragma once
// The launcher program run for one command-line operation against release-server doubles: its
// own copy beside a launcher.json, a data folder, a game folder, and the environment that makes
// it trust the doubles' test CA.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "platform/process.hpp"
#include "release/release_server_helpers.hpp"
#include "startup/launcher_run_helpers.hpp"

namespace tarnell::test {

class CliSandbox {
 public:
  // The game folder lies at `game` below the sandbox (spaces and Cyrillic by default).
  explicit CliSandbox(std::string game = "Мои игры/Tarnell Client");

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_ / "data"; }
  const std::filesystem::path& game() const { return game_; }
  const std::filesystem::path& program() const { return program_; }

  // Writes launcher.json beside the program: the game executable system/L2.exe and `source` as
  // the release address, with `extra` members added or replacing those.
  void configure(const std::string& source, const nlohmann::json& extra = nlohmann::json::object()) const;

  std::map<std::string, std::string> environment() const;
  // Extra variables of every run from now on (PATH among them).
  void set_environment(const std::string& name, const std::string& value) { extra_[name] = value; }
  void unset_environment(const std::string& name) { extra_.erase(name); }
  // From now on, when the tests run as root, every run is made as an unprivileged user (the
  // launcher starts no game as root), with the whole sandbox handed over to that user first.
  void run_unprivileged() { unprivileged_ = true; }
  // Runs the program with `arguments` (and "--game-dir <game>" unless `with_game_dir` is false).
  LauncherRun run(std::vector<std::string> arguments, const std::string& input = {}, bool with_game_dir = true) const;
  // The same, started and left running with its standard streams piped.
  platform::ChildProcess start(std::vector<std::string> arguments) const;

 private:
  TempDir dir_;
  std::filesystem::path game_;
  std::filesystem::path program_;
  std::map<std::string, std::string> extra_;
  bool unprivileged_ = false;
};

// An installed bundle: `files` (relative path to content) written into the game folder and their
// signed manifest (purpose "installed-client", loader system/L2.exe) as client.manifest beside
// the program.
void install_client_bundle(const CliSandbox& box, const std::map<std::string, std::string>& files);

// The lines that a stand-in game wrote to its report file at its last start; none when it never
// started.
struct GameReport {
  std::filesystem::path file;
  std::vector<std::string> lines() const;
  bool has(const std::string& line) const;
  bool has_prefix(const std::string& prefix) const;
};

// The progress lines of a run's standard error, parsed; a line that is not a JSON object is
// returned as {"line": text}.
std::vector<nlohmann::json> stderr_lines(const std::string& err);

}  // namespace tarnell::test
