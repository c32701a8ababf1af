/*
 * Packs a buffer into one ZSTD or LZ4 frame and unpacks it again, turning library error codes into
 * IPC errors that name the codec. Compression allocates for the worst case and trims afterwards.
 * Decompression fills a span sized by the caller and succeeds only if exactly that many bytes come
 * out. ZSTD does this in one call, while LZ4 loops over a decompression context until the frame
 * ends.
 */
#include "platform/arrow/ipc/codec.h"

#include <lz4frame.h>
#include <zstd.h>

#include <memory>
#include <string>

namespace arrow::ipc {

const char* codec_name(Codec c) { return c == Codec::Zstd ? "ZSTD" : "LZ4_FRAME"; }

namespace {

Error codec_error(Codec c, const std::string& what) {
  return Error::ipc(std::string(codec_name(c)) + " " + what);
}

constexpr int kZstdLevel = 1;

}  // namespace

Result<std::vector<uint8_t>> compress(Codec codec, std::span<const uint8_t> input) {
  std::vector<uint8_t> out;
  if (codec == Codec::Zstd) {
    out.resize(ZSTD_compressBound(input.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), kZstdLevel);
    if (ZSTD_isError(n)) return std::unexpected(codec_error(codec, std::string("compression failed: ") + ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  }
  LZ4F_preferences_t prefs{};
  // The frame header then states the decoded length. LZ4 treats 0 as unknown, so an empty input
  // gets no stated length.
  prefs.frameInfo.contentSize = input.size();
  // The bound depends on the frame settings, so it must be given the same preferences as the
  // compression call.
  out.resize(LZ4F_compressFrameBound(input.size(), &prefs));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), input.data(), input.size(), &prefs);
  if (LZ4F_isError(n)) return std::unexpected(codec_error(codec, std::string("compression failed: ") + LZ4F_getErrorName(n)));
  out.resize(n);
  return out;
}

Result<void> decompress(Codec codec, std::span<const uint8_t> input, std::span<uint8_t> out) {
  if (codec == Codec::Zstd) {
    // A wrong declared size is refused before any decoding. A frame may leave its size out, which
    // is why the decoded count is checked again afterwards.
    unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(codec_error(codec, "data is not a valid frame"));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != out.size()) {
      return std::unexpected(codec_error(codec, "frame holds " + std::to_string(declared) + " bytes, expected " +
                                                    std::to_string(out.size())));
    }
    size_t n = ZSTD_decompress(out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(n)) return std::unexpected(codec_error(codec, std::string("decompression failed: ") + ZSTD_getErrorName(n)));
    if (n != out.size()) {
      return std::unexpected(
          codec_error(codec, "frame decoded to " + std::to_string(n) + " bytes, expected " + std::to_string(out.size())));
    }
    return {};
  }
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return std::unexpected(codec_error(codec, "cannot create a decompression context"));
  }
  // Owning the context here frees it on each of the returns below.
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, LZ4F_freeDecompressionContext);
  size_t in_pos = 0, out_pos = 0;
  while (true) {
    size_t in_n = input.size() - in_pos;
    size_t out_n = out.size() - out_pos;
    // A zero-capacity output still lets the decoder finish the frame's end mark.
    uint8_t scratch = 0;
    uint8_t* dst = out_n == 0 ? &scratch : out.data() + out_pos;
    size_t dst_cap = out_n == 0 ? 0 : out_n;
    // The call overwrites in_n with the bytes consumed and dst_cap with the bytes produced. It
    // returns 0 once the frame is complete, otherwise a hint about the input it wants next.
    size_t hint = LZ4F_decompress(ctx.get(), dst, &dst_cap, input.data() + in_pos, &in_n, nullptr);
    if (LZ4F_isError(hint)) return std::unexpected(codec_error(codec, std::string("decompression failed: ") + LZ4F_getErrorName(hint)));
    in_pos += in_n;
    out_pos += dst_cap;
    if (hint == 0) break;  // frame complete
    // Without progress another call would do the same, so this test keeps the loop from running
    // forever. Used-up input means the frame was cut short; input left over means the output has
    // no room.
    if (in_n == 0 && dst_cap == 0) {
      if (in_pos >= input.size()) return std::unexpected(codec_error(codec, "frame is truncated"));
      return std::unexpected(codec_error(codec, "frame decodes to more than " + std::to_string(out.size()) + " bytes"));
    }
  }
  if (out_pos != out.size()) {
    return std::unexpected(codec_error(
        codec, "frame decoded to " + std::to_string(out_pos) + " bytes, expected " + std::to_string(out.size())));
  }
  return {};
}

}  // namespace arrow::ipc
