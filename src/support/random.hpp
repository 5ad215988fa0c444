#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace tarnell {

// Fills `out` from the kernel's cryptographic random source (getrandom). A failing source ends
// the program: nothing the launcher does is safe with predictable tokens.
void random_bytes(std::span<std::uint8_t> out);

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string random_hex_token();

// 32 random bytes as 64 lowercase hexadecimal characters, for secrets (pairing keys, stream
// tokens of launched games); the raw bytes are wiped.
std::string random_hex_secret();

}  // namespace tarnell
