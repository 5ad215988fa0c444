#pragma once
// The launcher context: the folders of this run, the configuration, the release key, the
// channel's settings file, the two run flags, and the three shared records through which every
// copy sees the same running state.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "context/launcher_state.hpp"
#include "support/error.hpp"

namespace tarnell::context {

struct Host {
  std::filesystem::path data_folder;             // absolute; created by the load
  std::filesystem::path launcher_folder;         // the folder of the running program
  std::filesystem::path config_folder;           // the folder of --config, else launcher_folder
  core::Config config;                           // checked; launchVerification normalised
  std::string release_key;                       // PEM of the built-in release key, never the configuration's
  std::string settings_file;                     // "settings.json" or "settings.pts.json"
  std::shared_ptr<StateLock> state;              // LauncherState behind the state lock
  std::shared_ptr<std::atomic<bool>> demo_stop;  // stops a simulated operation
  std::shared_ptr<SessionServices> services;     // the session controller's shared record
  bool demo = false;                             // --demo on the command line
  bool pts_available = false;                    // "launcher.pts.json" lies in config_folder
};

// What the load takes from the process: its arguments (the program's path first) and the path
// of the running program.
struct ProcessInputs {
  std::vector<std::string> arguments;
  std::filesystem::path program_path;
};

// The arguments and program path of this process (/proc/self, read once).
const ProcessInputs& current_process_inputs();

// Builds the context once at start from the chosen data folder and this process's command line.
// Every error is returned unchanged or with the texts of its own checks; start-up ends with exit
// code 2 on any of them.
Result<Host> load_host(const std::filesystem::path& data_folder);
Result<Host> load_host(const std::filesystem::path& data_folder, const ProcessInputs& process);

// A copy for one command or task: the running state, the demonstration stop flag and the
// session services are shared, every other field is copied.
Host clone_host(const Host& host);

// The launcher context as the settings functions see it.
class HostSettings final : public core::SettingsHost {
 public:
  explicit HostSettings(const Host& host) : host_(host) {}
  const std::filesystem::path& data_folder() const override;
  const std::string& settings_file() const override;
  bool demo() const override;
  const core::Config& config() const override;
  Status with_locked_settings(const std::function<Status(const core::Settings&)>& use) const override;

 private:
  const Host& host_;
};

// The settings functions on the launcher context itself.
Status write_settings(const Host& host, const core::Settings& settings);
Status save_settings(const Host& host);
Status check_game_folder(const Host& host, const std::filesystem::path& folder);

}  // namespace tarnell::context
