/*
 * Decodes, checks, repairs and encodes UTF-8, and builds lower-casing and message quoting on top.
 * One strict decoder underlies the rest: it moves the position only on success, so each caller
 * decides how to go on after a malformed byte. The length count gives up there, while repair and
 * quoting put in U+FFFD and advance one byte. ICU supplies the case mapping and character
 * properties.
 */
#include "support/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/ascii.hpp"

namespace tarnell {

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits tell how many bytes follow and its low bits start the value. `min`
  // is the smallest code point that needs this length.
  if ((b0 & 0xe0) == 0xc0) {
    extra = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed; the check also keeps the loop below in
  // range.
  if (pos + extra >= s.size()) return std::nullopt;
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (b & 0x3f);
  }
  // A value below `min` was written too long, such as C0 80, which decodes to 0.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  pos += extra + 1;
  return cp;
}

// Counting the units decodes the whole text and yields no value at the first malformed sequence.
bool is_valid_utf8(std::string_view text) { return utf16_length(text).has_value(); }

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t pos = 0, units = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // ASCII, by far the most common
      ++pos, ++units;
      continue;
    }
    auto cp = next_code_point(text, pos);
    if (!cp) return std::nullopt;
    units += *cp > 0xffff ? 2 : 1;
  }
  return units;
}

// `cp` must be a valid code point: neither surrogates nor values above 0x10FFFF are caught here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // Runs of ASCII (paths and keys are mostly nothing else) are taken whole.
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    if (pos > start) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    if (auto cp = next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, 0xfffd);
      // Just one byte is given up, since the next may start a valid sequence. E2 82 41 thus
      // becomes two U+FFFD and an "A".
      pos = start + 1;
    }
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Under the root locale ASCII lowers A-Z alone; ICU is for the rest.
  if (is_ascii(text)) return ascii_lower(text);
  // Repair comes before ICU, so the replacements follow this decoder's rule of one per rejected
  // byte.
  std::string valid = to_valid_utf8(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

bool shown_as_is(char32_t c) {
  if (c < 0x20) return false;
  if (c < 0x7f) return true;
  // Asked before the category, because combining marks would otherwise reach the default case and
  // count as visible.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: return false;
    default: return true;
  }
}

}  // namespace

std::string quote_for_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Stands for a malformed byte unless decoding succeeds, and is then printed like any visible
    // character.
    char32_t c = 0xfffd;
    if (auto cp = next_code_point(text, pos)) {
      c = *cp;
    } else {
      pos = start + 1;
    }
    // `continue` goes on with the outer loop, so an escaped character skips the code below;
    // `break` leads to it.
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (shown_as_is(c)) {
      append_utf8(out, c);
      continue;
    }
    out += "\\u{";
    bool digits = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned nibble = (c >> shift) & 0xf;
      if (nibble != 0 || digits || shift == 0) {
        out += kHex[nibble];
        digits = true;
      }
    }
    out += '}';
  }
  return out + "\"";
}

}  // namespace tarnell
