#pragma once
// What the command-line operations write: their result records as single lines of compact JSON
// on standard output (members in byte order of their names), and the progress of checks and
// updates as JSON lines on standard error.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/transfer_progress.hpp"

namespace tarnell::startup {

// One record as its line: compact JSON, members sorted by name, a line feed. Text that is not
// UTF-8 is written as U+FFFD rather than ending the run.
std::string record_line(const nlohmann::json& record);
void write_record(const nlohmann::json& record);

// {"verified":true}
nlohmann::json success_record();
// {"delete":D,"downloadBytes":B,"verified":false,"write":W}
nlohmann::json check_result_record(std::uint64_t write, std::uint64_t remove, std::uint64_t download_bytes);

// The progress line of one report: {"done":..,"file":..|null,"phase":..,"total":..}.
std::string progress_line(const client::TransferProgress& progress);
// The progress receiver of `verify` and `update`: every report becomes one line on standard error.
void print_progress_line(const client::TransferProgress& progress);

// The last progress report of the launch check, written by the check's threads.
class LastProgressSlot {
 public:
  void store(const client::TransferProgress& progress);
  std::optional<client::TransferProgress> take();

 private:
  std::mutex mutex_;
  std::optional<client::TransferProgress> last_;
};

// The progress receiver bound to `slot`: every report replaces the one kept there.
client::ProgressSink store_last_progress(std::shared_ptr<LastProgressSlot> slot);

}  // namespace tarnell::startup
