// Fuzz target of the signed envelope: the envelope reader, the whole opening with the build's
// release key (cap, format, Base64, signature) and, past the signature that random bytes never
// carry, the frame-header check and the bounded decompression of the decoded payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_support.hpp"
#include "release/release_envelope.hpp"
#include "release/release_key.hpp"
#include "support/base64.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)release::open_signed_text(text, release::built_in_release_key(), release::kChannelDocument);
  auto envelope = release::read_envelope(text);
  // The raw bytes as a frame too, so that the decompression is reached without Base64.
  std::span<const std::uint8_t> frame(data, size);
  std::vector<std::uint8_t> decoded;
  if (envelope) {
    auto payload = base64_decode(envelope->payload);
    if (!payload) return 0;
    decoded = std::move(*payload);
    frame = decoded;
  }
  auto declared = release::declared_document_size(frame);
  if (!declared) return 0;
  // A frame may declare up to 64 MiB; the fuzzer's inputs stay small, so larger claims stop here.
  if (*declared > (1u << 20)) return 0;
  auto document = release::decompress_document(frame, *declared);
  if (document) fuzz::require(document->size() == *declared, "decompressed size differs from the declared one");
  return 0;
}
