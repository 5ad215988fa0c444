// Fuzz target of the crash watch: the input holds the two state files ("crash-contexts.state",
// "zep-cursor.state"), a crash request, its crash log and the hook log's new lines (parts
// separated by lines "====="). The state files are loaded as the report client loads them; then
// a launch is registered and one scan takes the request and the hook log. In the request, the
// text {now} stands for the current time, so that a seed stays within the launch's time window.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "diagnostics/diagnostic_watch.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/diagnostics_clock.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

namespace {

constexpr std::string_view kCorrelation = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kRequestId = "fedcba9876543210fedcba9876543210";

std::string with_time(std::string_view text, std::uint64_t now) {
  std::string out(text);
  const std::string stamp = std::to_string(now);
  for (auto at = out.find("{now}"); at != std::string::npos; at = out.find("{now}", at + stamp.size()))
    out.replace(at, 5, stamp);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 5);
  const auto& root = fuzz::scratch_folder();
  const std::uint64_t now = diagnostics::unix_seconds_now();

  const auto stored = root / "stored";
  fuzz::write_file(stored / diagnostics::kLaunchStateFile, with_time(parts[0], now));
  fuzz::write_file(stored / diagnostics::kCursorStateFile, with_time(parts[1], now));
  auto loaded = diagnostics::load_crash_watch_state(stored, now);
  fuzz::require(loaded.launches.size() <= diagnostics::kMaxWatchedLaunches, "more launches than are watched");

  const auto system = root / "game" / "system";
  fuzz::write_file(system / "L2.exe", "MZ");
  // One report client for the process (building its HTTP client is slow), with a fresh folder
  // and no memory of earlier inputs.
  static auto client = diagnostics::new_report_client(root / "reports", "http://127.0.0.1:9/reports", false);
  fuzz::require(client.has_value(), "cannot make the report client");
  std::filesystem::create_directories(client->report_folder);
  client->recent_reports.clear();
  client->crash_watch = diagnostics::CrashWatchState{};
  client->crash_watch.report_folder = client->report_folder;
  diagnostics::Context context;
  context.correlation = kCorrelation;
  context.launcher = "2.1.21";
  auto correlation = diagnostics::register_game_launch(client->crash_watch, system / "L2.exe", context, now);
  if (!correlation) std::fprintf(stderr, "registration: %s\n", correlation.error().full_text().c_str());
  fuzz::require(correlation.has_value(), "cannot register the launch");
  const auto requests = root / "game" / ".tarnell" / "crash-reports" / std::string(kCorrelation);
  fuzz::write_file(requests / (std::string(kRequestId) + ".json"), with_time(parts[2], now));
  fuzz::write_file(system / "L2_20260101_000000.txt", parts[3]);
  fuzz::write_file(system / diagnostics::kHookLogName, parts[4]);
  (void)diagnostics::collect_crash_and_hook_reports(*client, now);
  return 0;
}
