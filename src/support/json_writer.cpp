/*
 * Appends text as a quoted JSON string in one pass over its bytes, after a UTF-8 check.
 */
#include "support/json_writer.hpp"

#include <cassert>

#include "support/unicode.hpp"

namespace tarnell::json {

void append_string(std::string& out, std::string_view text) {
  // Outlives the `if` below because `text` may view it throughout the loop.
  std::string repaired;
  const bool valid = is_valid_utf8(text);
  assert(valid && "JSON text must be UTF-8");
  if (!valid) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace tarnell::json
