#pragma once
// Wiping secrets (passwords, session tokens, keys) from memory once they are used.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnell {

// Zeroes memory in a way the compiler may not drop.
void wipe_memory(void* data, std::size_t size);

// Zeroes the text's bytes, then empties it.
void wipe_secret(std::string& secret);

// Wipes the text when the scope ends, however it ends.
struct ScopedWipe {
  std::string& secret;
  ~ScopedWipe() { wipe_secret(secret); }
};

// Compares two secrets of the same length in constant time: every byte pair is compared, the
// differences are combined without an early exit and read through an optimisation barrier.
// Different lengths are unequal (the length itself is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tarnell
