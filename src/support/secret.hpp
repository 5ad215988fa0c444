#pragma once
// Wiping secrets (passwords, session tokens, keys) from memory once they are used.

#include <cstddef>
#include <string>

namespace tarnell {

// Zeroes memory in a way the compiler may not drop.
void wipe_memory(void* data, std::size_t size);

// Zeroes the text's bytes, then empties it.
void wipe_secret(std::string& secret);

}  // namespace tarnell
