// Brotli (RFC 7932) in one call each way, over whole buffers held in memory.
// Pure functions with no shared state: any thread may call them. Used by the asset table at
// run time and by the asset_pack build tool.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace ot::assets {

// The decompressed bytes, or a sentence saying why the input is not one whole Brotli stream
// (corrupt, cut short, or followed by stray bytes). `expected_size_hint` only sizes the first
// allocation; a wrong hint costs a reallocation, never a wrong result.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> input,
                                                          std::size_t expected_size_hint = 0);

// `quality` runs from 0 (fastest) to 11 (smallest); values outside are clamped.
std::string brotli_compress(std::string_view input, int quality = 11);

}  // namespace ot::assets
