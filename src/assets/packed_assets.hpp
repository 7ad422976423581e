// The seam between the asset table and the source file that asset_pack generates at build time:
// the packed rows and the blob they point into. Constant data, readable from any thread.
// Only asset_table.cpp and the generated file include this; everyone else uses asset_table.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ot::assets::packed {

// One file of the page: its bytes are blob()[offset, offset + compressed_size), which
// decompress to `size` bytes. Rows come sorted by path, with no path twice.
struct PackedAsset {
  std::string_view path;
  std::size_t offset;
  std::size_t compressed_size;
  std::size_t size;
};

std::span<const PackedAsset> rows();
std::span<const unsigned char> blob();

}  // namespace ot::assets::packed
