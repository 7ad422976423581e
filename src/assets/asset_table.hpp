// The page's files compiled into the program, each Brotli-compressed, looked up by path.
// The table is built at compile time and never changes: any thread may read it. The app hands
// load_asset to the desktop shell, which serves the page from it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ot::assets {

struct AssetEntry {
  std::string_view path;                      // under the page folder with a leading "/"
  std::span<const unsigned char> compressed;  // one whole Brotli stream
  std::size_t size;                           // bytes once decompressed
};

// Every entry, sorted by path.
std::span<const AssetEntry> asset_table();

// The entry for `path` exactly as it appears in the table ("/index.html"); nullptr when absent.
const AssetEntry* find_asset(std::string_view path);

// The decompressed bytes of `path`; none when it is not in the table. An entry that fails to
// decompress to its recorded size is reported on standard error and treated as absent.
std::optional<std::string> load_asset(std::string_view path);

}  // namespace ot::assets
