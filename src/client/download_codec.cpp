#include "client/download_codec.hpp"

#include <brotli/decode.h>
#include <zstd.h>

#include <memory>

namespace tarnell::client {
namespace {

struct ZstdFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct BrotliFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

Error zstd_error(std::string_view reason) {
  return Error("Не удалось распаковать блок zstd: " + std::string(reason));
}
Error brotli_error(std::string_view reason) {
  return Error("Не удалось распаковать блок Brotli: " + std::string(reason));
}
std::string trailing(std::size_t n) { return "после конца данных есть ещё " + std::to_string(n) + " байт"; }

Result<std::string> decode_zstd(std::string_view stored, std::size_t limit) {
  std::unique_ptr<ZSTD_DCtx, ZstdFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(zstd_error("нет памяти"));
  std::string out(limit, '\0');
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  for (;;) {
    const std::size_t rc = ZSTD_decompressStream(ctx.get(), &to, &in);
    if (ZSTD_isError(rc)) return fail(zstd_error(ZSTD_getErrorName(rc)));
    if (rc == 0) {  // the frame is complete
      if (in.pos != in.size) return fail(zstd_error(trailing(in.size - in.pos)));
      break;
    }
    if (to.pos == to.size) break;  // the bound is reached: the block is too long
    // With room left in the output, a call flushes everything its input allows: a frame that
    // still wants more once the input is used up is cut short.
    if (in.pos == in.size) return fail(zstd_error("данные обрываются"));
  }
  out.resize(to.pos);
  return out;
}

Result<std::string> decode_brotli(std::string_view stored, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, BrotliFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail(brotli_error("нет памяти"));
  std::string out(limit, '\0');
  std::size_t avail_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const BrotliDecoderResult rc =
      BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  switch (rc) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      if (avail_in != 0) return fail(brotli_error(trailing(avail_in)));
      break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      break;  // the bound is reached: the block is too long
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return fail(brotli_error("данные обрываются"));
    case BROTLI_DECODER_RESULT_ERROR:
    default:
      return fail(brotli_error(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
  out.resize(out.size() - avail_out);
  return out;
}

}  // namespace

Result<std::string> decode_block(release::Codec codec, std::string stored, std::uint64_t size) {
  const std::size_t limit = static_cast<std::size_t>(size) + 1;
  switch (codec) {
    case release::Codec::raw:
      return stored;
    case release::Codec::zstd:
      return decode_zstd(stored, limit);
    case release::Codec::br:
      return decode_brotli(stored, limit);
    case release::Codec::other:
      break;
  }
  return fail(std::string(kUnknownCodec));
}

}  // namespace tarnell::client
