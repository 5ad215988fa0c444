/*
 * Builds the lower-cased path keys in one buffer, each recorded as a start and length.
 */
#include "release/release_path_table.hpp"

#include "support/ascii.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {

PathKeys::PathKeys(std::span<const std::string_view> paths) {
  std::size_t total = 0;
  for (std::string_view p : paths) total += p.size();
  buffer_.reserve(total);
  spans_.reserve(paths.size());
  ascii_.reserve(paths.size());
  for (std::string_view p : paths) {
    const std::size_t start = buffer_.size();
    const bool plain = is_ascii(p);
    if (plain) {
      buffer_.resize(start + p.size());
      char* out = buffer_.data() + start;
      for (std::size_t i = 0; i < p.size(); ++i) out[i] = ascii_lower(p[i]);
    } else {
      // Lower-casing can change the byte count, so the key's length is measured from the buffer
      // afterwards, not taken from the path.
      buffer_ += unicode_lower(p);
    }
    spans_.emplace_back(start, buffer_.size() - start);
    ascii_.push_back(plain);
  }
}

}  // namespace tarnell::release
