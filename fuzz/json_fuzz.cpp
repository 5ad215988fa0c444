// Fuzz target of the JSON reader: any input must give a value or an error with a position, never
// a crash, a read outside the input or a hang; and where the reader accepts a document as a plain
// JSON value, nlohmann-json must read the same value.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "support/json.hpp"

namespace {

using namespace tarnell;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The deepest nesting of objects and arrays in a tree (a scalar is 0).
int depth_of(const json::Value& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return v.is_structured() ? deepest + 1 : 0;
}

bool has_infinite_number(const json::Value& v) {
  if (v.is_number_float()) return std::isinf(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v)
      if (has_infinite_number(item)) return true;
  return false;
}

template <class T>
void check_error_form(const Result<T>& r) {
  if (r) return;
  const std::string& m = r.error().message;
  auto at = m.rfind(" at line ");
  require(at != std::string::npos && m.find(" column ", at) != std::string::npos, "error without position");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  check_error_form(core::parse_config_text(text));
  check_error_form(json::parse<core::Settings>(text));

  auto ours = json::parse<json::Value>(text);
  check_error_form(ours);
  // nlohmann-json takes a NUL byte for the end of its input; compare only texts without one.
  if (text.find('\0') != std::string_view::npos) return 0;
  json::Value theirs;
  bool theirs_ok = true;
  try {
    theirs = json::Value::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    theirs_ok = false;
  }
  if (ours) {
    require(theirs_ok, "accepted what nlohmann-json refuses");
    require(*ours == theirs, "read another value than nlohmann-json");
  } else if (theirs_ok) {
    // Only two refusals are ours alone: nesting beyond the limit, and a number too large for a
    // double, which nlohmann-json reads as infinity. A number that rounds to zero is read.
    const std::string& m = ours.error().message;
    const bool too_deep = m.starts_with("recursion limit exceeded") && depth_of(theirs) > json::kMaxDepth;
    const bool too_large = m.starts_with("number out of range") && has_infinite_number(theirs);
    require(too_deep || too_large, "refused what nlohmann-json accepts");
  }
  return 0;
}
