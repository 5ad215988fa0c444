#pragma once
// Decoding of a stored release block (raw, one zstd frame or one Brotli stream) into its bytes,
// with the output bounded so that no block can expand beyond its declared size plus one byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "release/release_manifest.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::string_view kUnknownCodec = "Неизвестное сжатие";

// The decoded bytes of `stored`: `raw` as they are (the same buffer); `zstd` as exactly one zstd frame; `br` as
// one Brotli stream (RFC 7932). The decoders stop after `size` + 1 bytes of output, so a longer
// block comes back `size` + 1 bytes long and fails the caller's length check. A broken or
// truncated stream, or bytes after its end, is an error naming the decoder's reason; a codec
// other than the three is "Неизвестное сжатие".
Result<std::string> decode_block(release::Codec codec, std::string stored, std::uint64_t size);

}  // namespace tarnell::client
