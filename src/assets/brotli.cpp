#include "assets/brotli.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace ot::assets {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

constexpr std::size_t kMinChunk = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> input,
                                                          std::size_t expected_size_hint) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected("Could not start the Brotli decoder (out of memory).");

  // The streaming API, because the one-shot call needs the exact output size up front and a
  // hint is all a caller can promise.
  std::string output;
  output.resize(std::max(expected_size_hint, kMinChunk));
  std::size_t produced = 0;
  const std::uint8_t* next_in = input.data();
  std::size_t avail_in = input.size();

  for (;;) {
    std::size_t avail_out = output.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(output.data() + produced);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = output.size() - avail_out;

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) {
          return std::unexpected("The Brotli data has stray bytes after its end.");
        }
        output.resize(produced);
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        output.resize(output.size() + std::max(output.size(), kMinChunk));
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("The Brotli data ends before its stream does.");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::unexpected(std::string("The Brotli data is corrupt (") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())) +
                               ").");
    }
  }
}

std::string brotli_compress(std::string_view input, int quality) {
  quality = std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
  std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  // The bound is zero only when it would overflow; no buffer held in memory gets there.
  std::size_t size = output.size();
  const bool ok =
      BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                            reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                            reinterpret_cast<std::uint8_t*>(output.data()));
  if (!ok) std::abort();  // only on a buffer too small, which the bound above rules out
  output.resize(size);
  return output;
}

}  // namespace ot::assets
