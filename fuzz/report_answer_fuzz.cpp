// Fuzz target of the report receiver's answers: the input holds an answer body, a Retry-After
// value and a stored "retry.json" (parts separated by lines "====="); the body goes through the
// JSON answer reader, the value through the wait it sets, and the file through the retry gate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "diagnostics/diagnostics_upload.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  (void)core::parse_json_reply(parts[0]);
  const std::int64_t now = 1'800'000'000;
  const std::uint64_t wait = diagnostics::retry_after_seconds(parts[1], now);
  fuzz::require(wait >= 1 && wait <= 86'400, "a wait out of bounds");
  const auto& root = fuzz::scratch_folder();
  fuzz::write_file(root / "retry.json", parts[2]);
  diagnostics::ReportTarget target;
  target.report_folder = root;
  target.receiver_address = "https://reports.example.test/v1/reports";
  (void)diagnostics::retry_gate_active(target, static_cast<std::uint64_t>(now));
  return 0;
}
