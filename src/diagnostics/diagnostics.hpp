#pragma once
// Error reports of the launcher and the game: the report sender and the redaction of free texts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/net.hpp"
#include "support/error.hpp"

namespace tarnell::diagnostics {

// What the crash watcher keeps between its scans; filled by the crash watch.
struct CrashWatchState {};

// The report sender: used only under its asynchronous lock.
struct ReportClient {
  std::filesystem::path report_folder;  // absolute, exists
  std::string receiver_address;         // as the caller gave it
  core::ApiClient http;
  bool use_session = false;  // the receiver is the master-account site
  // De-duplication key -> (time of the first recording, Unix seconds; report id).
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> recent_reports;
  CrashWatchState crash_watch;
};

// Checks the folder (absolute, no "..", no links), creates it with its parents and builds the HTTP client.
Result<ReportClient> new_report_client(const std::filesystem::path& report_folder,
                                       std::string receiver_address, bool use_session);

// The first 32,768 characters of `text`, with everything that looks like a secret, an address
// or a personal path replaced by "[redacted]", cut to at most `cap` bytes on a character
// boundary. Malformed UTF-8 is first replaced by U+FFFD.
std::string sanitize_report_text(std::string_view text, std::size_t cap);

// Compiles the redaction patterns once per process (thread-safe); later calls are free.
void init_redaction_patterns();

}  // namespace tarnell::diagnostics
