#pragma once
// Pieces for writing JSON by hand, for records that keep their declaration order and a compact
// or fixed layout (settings, service files), where a generic value would sort its keys.

#include <string>
#include <string_view>

namespace tarnell::json {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, other
// text as UTF-8. Text must be UTF-8 (debug builds stop on a breach); a malformed sequence is
// written as U+FFFD so that the output is valid JSON in any case.
void append_string(std::string& out, std::string_view text);

}  // namespace tarnell::json
