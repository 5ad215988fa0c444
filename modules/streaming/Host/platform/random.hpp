#pragma once
// The system's random source for the stream host.

#include <cstddef>

namespace zep::platform {

// Fills the buffer from the kernel's random source; false when it fails.
bool fill_random(void* data, std::size_t size);

}  // namespace zep::platform
