// Fuzz target of the report records: a stored report file, an event and a context as their
// readers take them; each read and written back by the recorder's writers reads again to the
// same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics_records.hpp"
#include "fuzz_support.hpp"
#include "support/json_writer.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pending = diagnostics::parse_pending_report(text)) {
    const std::string written = diagnostics::pending_report_json(*pending);
    auto again = diagnostics::parse_pending_report(written);
    fuzz::require(again && diagnostics::pending_report_json(*again) == written, "written report read back different");
  }
  if (auto event = diagnostics::parse_event_json(text)) {
    std::string written;
    diagnostics::write_event_json(written, *event);
    auto again = diagnostics::parse_event_json(written);
    std::string rewritten;
    if (again) diagnostics::write_event_json(rewritten, *again);
    fuzz::require(again && rewritten == written, "written event read back different");
  }
  if (auto context = diagnostics::parse_context_json(text)) {
    // The context is written from its record's declaration, as the launch state files write it.
    std::string written;
    json::write(written, *context);
    auto again = diagnostics::parse_context_json(written);
    std::string rewritten;
    if (again) json::write(rewritten, *again);
    fuzz::require(again && rewritten == written, "written context read back different");
  }
  return 0;
}
