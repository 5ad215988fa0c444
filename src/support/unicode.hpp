#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnell {

// Decodes one UTF-8 sequence at `pos`; none for a malformed, overlong or surrogate sequence.
// On success `pos` moves past it.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Length of the text in UTF-16 code units (a character above U+FFFF counts 2); none when the
// text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// The text with every malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t cp);

// Lower-cases with the full Unicode mapping of the root locale (one character may become
// several); malformed sequences become U+FFFD first.
std::string unicode_lower(std::string_view text);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t cp);

// The text in double quotes as error messages show it: '"' and '\\' escaped with a backslash,
// \0 \t \r \n, and as \u{hex} (lower case, no leading zeros) every character that would not be
// seen (controls, format characters, separators other than the space, surrogates, private use,
// unassigned) or that combines with the one before it (Grapheme_Extend). Malformed sequences
// show as U+FFFD.
std::string quote_for_message(std::string_view text);

}  // namespace tarnell
