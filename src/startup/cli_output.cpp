/*
 * Progress and result records share record_line for their format and part only at the stream they
 * are written to, while LastProgressSlot holds a report back unformatted until its owner takes it.
 */
#include "startup/cli_output.hpp"

#include "platform/console.hpp"

namespace tarnell::startup {

std::string record_line(const nlohmann::json& record) {
  // nlohmann::json keeps object members in a std::map: ascending byte order of the names.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // With indent -1 the dump has no line breaks, and those inside strings are escaped, so this feed
  // alone ends the record.
  line += '\n';
  return line;
}

void write_record(const nlohmann::json& record) { platform::write_standard_output(record_line(record)); }

nlohmann::json success_record() { return nlohmann::json{{"verified", true}}; }

nlohmann::json check_result_record(std::uint64_t write, std::uint64_t remove, std::uint64_t download_bytes) {
  return nlohmann::json{{"delete", remove}, {"downloadBytes", download_bytes}, {"verified", false}, {"write", write}};
}

std::string progress_line(const client::TransferProgress& progress) {
  nlohmann::json record{{"done", progress.done}, {"phase", progress.phase}, {"total", progress.total}};
  // Set in both cases, so a report without a file still carries the member, as null.
  record["file"] = progress.file ? nlohmann::json(*progress.file) : nlohmann::json(nullptr);
  return record_line(record);
}

void print_progress_line(const client::TransferProgress& progress) {
  platform::write_standard_error(progress_line(progress));
}

void LastProgressSlot::store(const client::TransferProgress& progress) {
  std::lock_guard lock(mutex_);
  last_ = progress;
}

std::optional<client::TransferProgress> LastProgressSlot::take() {
  std::lock_guard lock(mutex_);
  // A plain move would leave the optional engaged; the exchange empties it, so a second take
  // without a new store returns nothing.
  return std::exchange(last_, std::nullopt);
}

client::ProgressSink store_last_progress(std::shared_ptr<LastProgressSlot> slot) {
  // The sink shares ownership, so the slot lives as long as any copy of it.
  return [slot = std::move(slot)](const client::TransferProgress& progress) { slot->store(progress); };
}

}  // namespace tarnell::startup
