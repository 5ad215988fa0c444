#pragma once
// Release blocks for tests: content made from a seed, blocks stored raw, as a zstd frame or as a
// Brotli stream, and their routes on an HTTP double at <base>/client/chunks/<xx>/<hash>, where a
// release source <base>/client/latest.json finds them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "doubles/http_double.hpp"
#include "release/release_manifest.hpp"

namespace tarnell::test {

// `size` bytes from `seed`: text-like (compresses well) or random-looking.
std::string seeded_bytes(std::size_t size, std::uint32_t seed, bool compressible = true);

// One Brotli stream of `bytes`.
std::string brotli_stream(std::string_view bytes, int quality = 5);

// A block as the release server stores it: its record and its stored bytes.
struct StoredBlock {
  release::Chunk chunk;
  std::string stored;
};
StoredBlock store_block(std::string_view bytes, release::Codec codec);

// "/client/chunks/<hash[0..2]>/<hash>".
std::string block_route(std::string_view hash);
// Serves the block's stored bytes (replacing an earlier route of it).
void serve_block(HttpDouble& server, const StoredBlock& block);
// Requests the server received for the block so far.
std::size_t block_requests(const HttpDouble& server, std::string_view hash);

}  // namespace tarnell::test
