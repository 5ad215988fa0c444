/*
 * Builds repeatable block content, stores it raw, as zstd or as Brotli, and serves it from an HTTP
 * double. A block is recorded and routed under the hash of its plain bytes, which also lets its
 * requests be counted afterwards.
 */
#include "block_server_helpers.hpp"

#include <brotli/encode.h>

#include <stdexcept>

#include "release/release_test_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {

std::string seeded_bytes(std::size_t size, std::uint32_t seed, bool compressible) {
  std::string out(size, '\0');
  // A xorshift state of zero would stay zero for ever. The 32-bit seed cannot clear the upper half
  // of the constant, so x never starts at zero.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  static constexpr std::string_view kWords[] = {"sword ", "shield ", "elven ", "castle ", "siege ",
                                                "giran ", "aden ",   "oren ",  "dion ",   "heine "};
  std::size_t i = 0;
  while (i < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (compressible) {
      for (char c : kWords[x % 10])
        if (i < size) out[i++] = c;
    } else {
      // Each step yields up to 8 bytes, lowest first; a size of 10 takes 8 from one step and 2
      // from the next.
      for (int b = 0; b < 8 && i < size; ++b) out[i++] = static_cast<char>(x >> (8 * b));
    }
  }
  return out;
}

std::string brotli_stream(std::string_view bytes, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // A bound of 0 means that no maximum could be computed, so the input size plus 1024 is tried
  // instead.
  std::string out(size == 0 ? bytes.size() + 1024 : size, '\0');
  // Capacity on the way in, compressed length on the way out.
  size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli_stream: compression failed");
  out.resize(size);
  return out;
}

StoredBlock store_block(std::string_view bytes, release::Codec codec) {
  StoredBlock block;
  switch (codec) {
    case release::Codec::zstd: block.stored = zstd_frame(bytes, 3); break;
    case release::Codec::br: block.stored = brotli_stream(bytes); break;
    default: block.stored = std::string(bytes); break;
  }
  // The hash covers the plain bytes, so the same content has the same route under each codec; the
  // two sizes are plain first, then stored.
  block.chunk = {sha256_hex(bytes), bytes.size(), block.stored.size(), codec};
  return block;
}

std::string block_route(std::string_view hash) {
  return "/client/chunks/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

void serve_block(HttpDouble& server, const StoredBlock& block) {
  Response response;
  response.body = block.stored;
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  server.route("GET", block_route(block.chunk.hash.view()), std::move(response));
}

std::size_t block_requests(const HttpDouble& server, std::string_view hash) {
  const std::string route = block_route(hash);
  std::size_t n = 0;
  for (const auto& request : server.requests())
    if (request.path == route) ++n;
  return n;
}

}  // namespace tarnell::test
