#pragma once
// Standard Base64 (RFC 4648 alphabet with "=" padding). The decoder accepts only the canonical
// form: no white space, padding exactly as the last group needs, zero bits after the data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnell {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Fails with "Некорректный Base64"; the cause says what is wrong and where.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tarnell
