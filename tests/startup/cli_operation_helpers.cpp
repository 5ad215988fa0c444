/*
 * Prepares a throwaway launcher installation and runs the program in it. The constructor places
 * the copy, configure writes its settings, and run or start launches it with variables collected
 * afresh each time, so a change made between runs takes effect at the next one. run returns the
 * finished run, while start hands the live child to the caller. The free functions plant a signed
 * bundle in the sandbox and split the launcher's error stream into values a test can compare, as
 * GameReport does for a game's report file.
 */
#include "startup/cli_operation_helpers.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "doubles/http_double.hpp"
#include "release/bundle_test_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {

// Only the path of the game folder is formed here; a test that needs the folder creates it.
CliSandbox::CliSandbox(std::string game) : game_(dir_.path() / game) { program_ = copy_launcher_into(dir_ / "app"); }

void CliSandbox::configure(const std::string& source, const nlohmann::json& extra) const {
  nlohmann::json config{{"gameExecutable", "system/L2.exe"}, {"releaseUrl", source}};
  // Assignment by key lets extra win over both defaults, so a releaseUrl given there replaces
  // source.
  for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
  dir_.write("app/launcher.json", config.dump());
}

std::map<std::string, std::string> CliSandbox::environment() const {
  std::map<std::string, std::string> environment{{"HOME", (dir_ / "home").string()},
                                                 {"TARNELL_NATIVE_DATA", data().string()},
                                                 {"SSL_CERT_FILE", TestCa::get().ca_file().string()}};
  // Applied last, so a test can also override HOME or the data folder.
  for (const auto& [name, value] : extra_) environment[name] = value;
  return environment;
}

namespace {
// The setpriv arguments in run spell out the same number; change them together.
constexpr unsigned kNobody = 65534;
}  // namespace

LauncherRun CliSandbox::run(std::vector<std::string> arguments, const std::string& input, bool with_game_dir) const {
  if (with_game_dir) {
    arguments.push_back("--game-dir");
    arguments.push_back(game_.string());
  }
  // Only root can change owners and switch user, so an ordinary user's run is started directly.
  if (!unprivileged_ || ::geteuid() != 0) return run_launcher(program_, arguments, environment(), input);
  // The sandbox lies in a private temporary folder: the user must own what it reads and writes.
  (void)::chown(dir_.path().c_str(), kNobody, kNobody);
  // Repeated before each such run, since the test may have added root-owned files meanwhile.
  // lchown changes a symbolic link itself, not its target.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    (void)::lchown(entry.path().c_str(), kNobody, kNobody);
  // The "--" ends setpriv's own options, so --game-dir and the rest reach the launcher.
  std::vector<std::string> as_user = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program_.string()};
  as_user.insert(as_user.end(), arguments.begin(), arguments.end());
  return run_launcher("/usr/bin/setpriv", as_user, environment(), input);
}

platform::ChildProcess CliSandbox::start(std::vector<std::string> arguments) const {
  arguments.push_back("--game-dir");
  arguments.push_back(game_.string());
  platform::ProcessRequest request;
  request.program = program_;
  request.arguments = std::move(arguments);
  auto environment = this->environment();
  // emplace keeps an existing entry, so a PATH from set_environment wins over this default.
  environment.emplace("PATH", "/usr/bin:/bin");
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) request.environment.push_back(std::string(name) + "=" + v);
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::pipe;
  request.stderr_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(request);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message);
  return std::move(*child);
}

void install_client_bundle(const CliSandbox& box, const std::map<std::string, std::string>& files) {
  release::BundleManifest manifest;
  manifest.format = 1;
  manifest.purpose = "installed-client";
  manifest.version = "1.0.0";
  manifest.executable = "system/L2.exe";
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((box.game() / path).parent_path());
    std::ofstream(box.game() / path, std::ios::binary | std::ios::trunc) << content;
    // Size and hash come from the same string that was written, so the manifest matches the files
    // until a test alters them.
    manifest.files.push_back({path, content.size(), sha256_hex(content), false});
  }
  std::ofstream(box.program().parent_path() / "client.manifest", std::ios::binary | std::ios::trunc)
      << sealed_bundle_manifest(manifest, release_private_key());
}

// A missing file yields an empty list, and each call reads the file again.
std::vector<std::string> GameReport::lines() const {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool GameReport::has(const std::string& line) const {
  const auto all = lines();
  return std::ranges::find(all, line) != all.end();
}

bool GameReport::has_prefix(const std::string& prefix) const {
  return std::ranges::any_of(lines(), [&](const std::string& line) { return line.starts_with(prefix); });
}

std::vector<nlohmann::json> stderr_lines(const std::string& err) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, bad text gives a discarded value, which is no object and so ends up
    // under "line".
    auto value = nlohmann::json::parse(line, nullptr, false);
    lines.push_back(value.is_object() ? value : nlohmann::json{{"line", line}});
  }
  return lines;
}

}  // namespace tarnell::test
