#include "client/download_codec.hpp"

#include <brotli/decode.h>
#include <zstd.h>

#include <memory>
#include <optional>

namespace tarnell::client {
namespace {

struct ZstdFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct BrotliFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

Error zstd_error(std::string_view reason) { return Error("Не удалось распаковать блок zstd: " + std::string(reason)); }
Error brotli_error(std::string_view reason) {
  return Error("Не удалось распаковать блок Brotli: " + std::string(reason));
}
std::string trailing(std::size_t n) { return "после конца данных есть ещё " + std::to_string(n) + " байт"; }

Status decode_zstd(std::string_view stored, std::size_t limit, std::string& out) {
  std::unique_ptr<ZSTD_DCtx, ZstdFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(zstd_error("нет памяти"));
  std::optional<Error> error;
  // The output is written straight into the string, without clearing it first. The bound is
  // `limit`, not the size handed to the operation: GCC 12's standard library may hand a grown
  // capacity there, up to twice the string's old one.
  out.resize_and_overwrite(limit, [&](char* data, std::size_t) -> std::size_t {
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    ZSTD_outBuffer to{data, limit, 0};
    for (;;) {
      const std::size_t rc = ZSTD_decompressStream(ctx.get(), &to, &in);
      if (ZSTD_isError(rc)) {
        error = zstd_error(ZSTD_getErrorName(rc));
        return 0;
      }
      if (rc == 0) {  // the frame is complete
        if (in.pos != in.size) error = zstd_error(trailing(in.size - in.pos));
        return to.pos;
      }
      if (to.pos == to.size) return to.pos;  // the bound is reached: the block is too long
      // With room left in the output, a call flushes everything its input allows: a frame that
      // still wants more once the input is used up is cut short.
      if (in.pos == in.size) {
        error = zstd_error("данные обрываются");
        return 0;
      }
    }
  });
  if (error) return fail(std::move(*error));
  return {};
}

Status decode_brotli(std::string_view stored, std::size_t limit, std::string& out) {
  std::unique_ptr<BrotliDecoderState, BrotliFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail(brotli_error("нет памяти"));
  std::optional<Error> error;
  // Bounded by `limit` as the zstd decoder is.
  out.resize_and_overwrite(limit, [&](char* data, std::size_t) -> std::size_t {
    std::size_t avail_in = stored.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t avail_out = limit;
    auto* next_out = reinterpret_cast<std::uint8_t*>(data);
    switch (BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) error = brotli_error(trailing(avail_in));
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;  // the bound is reached: the block is too long
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: error = brotli_error("данные обрываются"); break;
      case BROTLI_DECODER_RESULT_ERROR:
      default: error = brotli_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))); break;
    }
    return limit - avail_out;
  });
  if (error) return fail(std::move(*error));
  return {};
}

}  // namespace

Status decode_block(release::Codec codec, std::string& stored, std::uint64_t size, std::string& out) {
  const std::size_t limit = static_cast<std::size_t>(size) + 1;
  switch (codec) {
    case release::Codec::raw: out.swap(stored); return {};
    case release::Codec::zstd: return decode_zstd(stored, limit, out);
    case release::Codec::br: return decode_brotli(stored, limit, out);
    case release::Codec::other: break;
  }
  return fail(std::string(kUnknownCodec));
}

}  // namespace tarnell::client
