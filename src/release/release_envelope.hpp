#pragma once
// The signed container of every document of the release distribution: a zstd frame of the
// document's JSON text, in Base64, and an RSASSA-PSS signature over exactly those frame bytes.
// The signature is checked before a single byte of the payload is decompressed or parsed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "release/release_signature.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::uint32_t kEnvelopeFormat = 2;
// Largest document text a payload frame may declare, and the envelope cap of most kinds.
inline constexpr std::uint64_t kMaxSignedDocumentBytes = 67'108'864;

struct Envelope {
  std::uint32_t format = 0;
  std::string payload;    // Base64 of one zstd frame
  std::string signature;  // Base64 of the signature over the decoded payload

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// What tells the kinds of signed document apart when they are opened: the cap on the envelope
// text and the message for a text above it.
struct SignedDocumentKind {
  std::uint64_t envelope_cap;
  std::string_view too_large_message;
};
inline constexpr SignedDocumentKind kPointerDocument{kMaxSignedDocumentBytes, "Превышен размер подписанного документа"};
inline constexpr SignedDocumentKind kManifestDocument{kMaxSignedDocumentBytes,
                                                      "Превышен размер подписанного документа"};
inline constexpr SignedDocumentKind kChannelDocument{65'536, "Канал слишком большой"};
inline constexpr SignedDocumentKind kBundleManifestDocument{kMaxSignedDocumentBytes,
                                                            "Превышен размер подписанного документа"};

// Reads an envelope: an object {format, payload, signature} (unknown members skipped) or an array
// of exactly those three values in that order. Fails with the JSON reader's error.
Result<Envelope> read_envelope(std::string_view text);

// Checks the payload frame's header: one zstd frame declaring a content size of 1 byte to
// 64 MiB. Returns the declared size. Errors: "Не указан размер zstd", "Некорректный zstd",
// "Некорректный размер документа".
Result<std::uint64_t> declared_document_size(std::span<const std::uint8_t> frame);

// Decompresses a frame whose header declared `declared` bytes into one buffer of that size plus
// one byte. Errors: "Не удалось распаковать zstd" (the library's reason, or bytes after the
// frame, as the cause), "Размер документа не совпадает".
Result<std::string> decompress_document(std::span<const std::uint8_t> frame, std::uint64_t declared);

// Every step of opening up to the document's text: the cap, the envelope, its format, both
// Base64 texts, the key, the signature over the frame, the frame header and the decompression.
// The text returned has been vouched for by the key; reading it as a type is the caller's.
Result<std::string> open_signed_text(std::string_view envelope_text, std::string_view key_pem,
                                     const SignedDocumentKind& kind);

// Opens a signed document of one kind: open_signed_text, then `read` (a function from the text
// to Result<T>) over the whole decompressed text.
template <class Read>
auto open_signed_document(std::string_view envelope_text, std::string_view key_pem, const SignedDocumentKind& kind,
                          Read&& read) -> decltype(read(std::string_view{})) {
  auto text = open_signed_text(envelope_text, key_pem, kind);
  if (!text) return std::unexpected(std::move(text).error());
  return std::forward<Read>(read)(std::string_view(*text));
}

// Seals a document: compact JSON (keys in byte order), one zstd frame at level 9 that declares
// its size, a PSS signature with a fresh salt, and the envelope as compact JSON
// {"format":2,"payload":...,"signature":...}. A document text above 64 MiB, or one that is not
// valid UTF-8, is refused with "Документ слишком большой для подписи" or
// "Документ не записывается как JSON".
Result<std::string> write_envelope(const nlohmann::json& document, const RsaKey& private_key);

// The document as write_envelope writes it: compact JSON, keys in byte order. Fails with
// "Документ не записывается как JSON" (text that is not valid UTF-8).
Result<std::string> compact_json_text(const nlohmann::json& document);

// write_envelope's steps after the text: for a caller that judged the compact text first.
Result<std::string> write_envelope_text(std::string_view text, const RsaKey& private_key);

}  // namespace tarnell::release
