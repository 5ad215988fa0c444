// Fuzz target of block decoding: any stored bytes under each codec and a declared size chosen by
// the input's first bytes; the output never exceeds the declared size by more than one byte.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/download_codec.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Declared sizes up to 4 MiB, the largest block a manifest may declare.
  const std::uint64_t declared = (std::uint64_t{data[0]} << 8 | data[1]) * 64 + data[2] % 64;
  for (auto codec : {release::Codec::raw, release::Codec::zstd, release::Codec::br, release::Codec::other}) {
    std::string stored(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::string out;
    auto decoded = client::decode_block(codec, stored, declared, out);
    if (decoded && codec != release::Codec::raw)
      fuzz::require(out.size() <= declared + 1, "a block decoded beyond its declared size");
  }
  return 0;
}
