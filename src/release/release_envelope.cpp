#include "release/release_envelope.hpp"

#include <zstd.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "support/base64.hpp"

namespace tarnell::release {
namespace {

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::uint64_t> declared_document_size(std::span<const std::uint8_t> frame) {
  // A data frame, not a skippable one (which declares nothing) and not a cut-short header.
  const bool data_frame =
      frame.size() >= 4 && (std::uint32_t{frame[0]} | std::uint32_t{frame[1]} << 8 | std::uint32_t{frame[2]} << 16 |
                            std::uint32_t{frame[3]} << 24) == ZSTD_MAGICNUMBER;
  const unsigned long long size =
      data_frame ? ZSTD_getFrameContentSize(frame.data(), frame.size()) : ZSTD_CONTENTSIZE_ERROR;
  if (size == ZSTD_CONTENTSIZE_ERROR) return fail("Некорректный zstd");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return fail("Не указан размер zstd");
  if (size == 0 || size > kMaxSignedDocumentBytes) return fail("Некорректный размер документа");
  return static_cast<std::uint64_t>(size);
}

Result<std::string> decompress_document(std::span<const std::uint8_t> frame, std::uint64_t declared) {
  static const std::string kFailed = "Не удалось распаковать zstd";
  // One frame and nothing after it: a second frame (even an empty or skippable one) would be
  // bytes the document's declared size does not account for.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size)) return fail(Error::wrap(kFailed, Error(ZSTD_getErrorName(frame_size))));
  if (frame_size != frame.size())
    return fail(Error::wrap(kFailed,
                            Error("после кадра zstd есть ещё " + std::to_string(frame.size() - frame_size) + " байт")));
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(Error::wrap(kFailed, Error("нет памяти")));
  // Room for one byte more than declared, so that a frame producing more shows as a mismatch
  // instead of growing the buffer.
  std::string out(declared + 1, '\0');
  const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return fail(Error::wrap(kFailed, Error(ZSTD_getErrorName(n))));
  if (n != declared) return fail("Размер документа не совпадает");
  out.resize(n);
  return out;
}

Result<std::string> open_signed_text(std::string_view envelope_text, std::string_view key_pem,
                                     const SignedDocumentKind& kind) {
  if (envelope_text.size() > kind.envelope_cap) return fail(std::string(kind.too_large_message));
  auto envelope = TARNELL_TRY(read_envelope(envelope_text));
  if (envelope.format != kEnvelopeFormat) return fail("Неподдерживаемый конверт выпуска");
  auto frame = TARNELL_TRY(base64_decode(envelope.payload));
  auto signature = TARNELL_TRY(base64_decode(envelope.signature));
  auto key = TARNELL_TRY(read_public_key_pem(key_pem));
  TARNELL_TRY(verify_release_signature(key, frame, signature));
  const auto declared = TARNELL_TRY(declared_document_size(frame));
  return decompress_document(frame, declared);
}

Result<std::string> compact_json_text(const nlohmann::json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::wrap("Документ не записывается как JSON", Error(e.what())));
  }
}

Result<std::string> write_envelope(const nlohmann::json& document, const RsaKey& private_key) {
  const std::string text = TARNELL_TRY(compact_json_text(document));
  return write_envelope_text(text, private_key);
}

Result<std::string> write_envelope_text(std::string_view text, const RsaKey& private_key) {
  if (text.size() > kMaxSignedDocumentBytes) return fail("Документ слишком большой для подписи");
  if (text.empty()) return fail("Документ не записывается как JSON");

  // ZSTD_compress works in one pass over the whole input and records the content size.
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 9);
  if (ZSTD_isError(n)) return fail(Error::wrap("Не удалось сжать документ", Error(ZSTD_getErrorName(n))));
  frame.resize(n);

  auto signature = TARNELL_TRY(sign_release_signature(private_key, bytes_of(frame)));
  nlohmann::json envelope = nlohmann::json::object();
  envelope["format"] = kEnvelopeFormat;
  envelope["payload"] = base64_encode(frame);
  envelope["signature"] = base64_encode(signature);
  return envelope.dump();  // keys in byte order: format, payload, signature
}

}  // namespace tarnell::release
