// The interface host's test fixtures.

#include "webhost/interface_host_helpers.hpp"

#include <fstream>
#include <stdexcept>

#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "release/interface_zips.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "context/launcher_state.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {

namespace fs = std::filesystem;

namespace {
// Makes the parent folders and replaces an existing file. A failed open leaves the stream in its
// error state, so the one check after the write covers that case too.
void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}
}  // namespace

// Throws when the default configuration cannot be parsed, so a test never runs on a half-filled
// context. The program folder serves as the configuration folder as well.
context::Host interface_host(const fs::path& folder, bool with_channel) {
  fs::create_directories(folder / "data");
  fs::create_directories(folder / "program");
  context::Host host;
  host.data_folder = folder / "data";
  host.launcher_folder = folder / "program";
  host.config_folder = host.launcher_folder;
  auto config = core::parse_default_config();
  if (!config) throw std::runtime_error("no default configuration");
  host.config = *config;
  host.config.launcherUpdatesUrl = with_channel ? "https://127.0.0.1:1/channel.json" : "";
  host.release_key = release_public_key();
  host.settings_file = "settings.json";
  context::LauncherState state;
  state.settings = core::default_settings();
  host.state = std::make_shared<context::StateLock>(std::move(state));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  // Comes after data_folder is set, since updates_folder builds its path from it. Without a
  // channel the slot stays empty and the address above is an empty string.
  if (with_channel) host.services->launcher_update_channel_slot.set(channel_handle(updates_folder(host)));
  return host;
}

fs::path updates_folder(const context::Host& host) { return host.data_folder / "launcher-updates"; }

// The file is named after the SHA-256 of its own bytes, so packages with different content lie
// side by side. Nothing refers to the new zip until store_channel_naming is called with the
// returned digest.
std::string write_interface_package(const context::Host& host, const std::string& index, const std::string& launcher,
                                    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<ZipEntry> entries{{"index.html", index}, {"launcher.js", launcher}};
  for (auto& [name, data] : extra) entries.push_back({name, data});
  std::string zip = make_zip(entries);
  std::string digest = sha256_hex(zip);
  write_bytes(updates_folder(host) / (digest + ".zip"), zip);
  return digest;
}

// Needs the zip in place, because file_size throws when it is missing. The revision goes into both
// the document and its interface entry, and an earlier channel.json is overwritten.
void store_channel_naming(const context::Host& host, const std::string& digest, std::uint64_t revision) {
  auto zip_size = fs::file_size(updates_folder(host) / (digest + ".zip"));
  nlohmann::json doc = channel_document(revision);
  doc["interface"] = channel_interface(zip_size, digest, revision);
  write_bytes(updates_folder(host) / "channel.json", sealed_channel(doc));
}

// Label and event name are ignored; the payload must be valid JSON, or parse throws. The lock lets
// other threads send while a test reads.
void RecordingPage::emit_to(std::string_view, std::string_view, std::string payload_json) const {
  std::lock_guard lock(mu_);
  messages_.push_back(nlohmann::json::parse(payload_json));
}

std::vector<nlohmann::json> RecordingPage::of_type(std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (auto& m : messages_)
    if (m.value("type", "") == type) out.push_back(m["data"]);
  return out;
}

}  // namespace tarnell::test
