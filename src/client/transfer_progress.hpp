#pragma once
// The progress record of a client check, download or apply, as the update subsystem produces it
// and the session sends it to the page (which adds the percentages).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnell::client {

// Members in the order of their JSON keys. Phases: "check", "quickCheck", "prepare", "copy",
// "download", "apply".
struct TransferProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double speed = 0;  // bytes per second
  double eta = 0;    // seconds; -1 when unknown
  std::optional<std::string> file;
  std::uint32_t filesDone = 0;
  std::uint32_t filesTotal = 0;
  std::uint64_t fileDone = 0;
  std::uint64_t fileTotal = 0;
  bool waitingForNetwork = false;
  std::string transferId;
  double elapsedSeconds = 0;
  std::uint64_t networkBytes = 0;
  std::uint64_t diskBytes = 0;
  std::optional<std::uint64_t> downloadDone;
  std::optional<std::uint64_t> downloadTotal;

  bool operator==(const TransferProgress&) const = default;
};

// Where the producers hand every progress event, one at a time, on the producing thread; the
// session thins the stream for the page. Copies share whatever the function captures.
using ProgressSink = std::function<void(const TransferProgress&)>;

}  // namespace tarnell::client
