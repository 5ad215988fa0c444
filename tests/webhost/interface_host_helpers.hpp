#pragma once
// The interface host's test fixtures: a launcher context over a temporary data folder with a
// launcher-update channel, interface packages written into its folder and named by a signed
// channel, and a page that records the messages it is sent.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event_sink.hpp"
#include "context/launcher_context.hpp"

namespace tarnell::test {

// The context: data folder `folder`/data, program folder `folder`/program, the channel address
// set (the channel handle of the test key made at once) unless `with_channel` is false.
context::Host interface_host(const std::filesystem::path& folder, bool with_channel = true);

// The launcher-updates folder of the context.
std::filesystem::path updates_folder(const context::Host& host);

// Writes a package zip of `index` and `launcher` (and `extra` files) into the folder; returns
// its digest.
std::string write_interface_package(const context::Host& host, const std::string& index, const std::string& launcher,
                                    const std::vector<std::pair<std::string, std::string>>& extra = {});
// Stores channel.json naming the package of `digest` (revision `revision`), with the default
// launcher entry (2.1.22, newer than the running launcher).
void store_channel_naming(const context::Host& host, const std::string& digest, std::uint64_t revision = 1);

// Messages sent to the page, as {type, data}.
class RecordingPage final : public platform::EventSink {
 public:
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) const override;
  std::vector<nlohmann::json> of_type(std::string_view type) const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<nlohmann::json> messages_;
};

}  // namespace tarnell::test
