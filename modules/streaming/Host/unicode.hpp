#pragma once
// UTF-8 checks of the stream host's texts.

#include <string_view>

namespace zep {

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view text);
// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::size_t utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace zep
