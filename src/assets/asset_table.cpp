/*
 * Finds packed files by path and decompresses them on request. The first use turns the packed rows
 * into a list of entries that point into one shared blob, and later calls read that same list.
 * Nothing decompressed is kept, so each load does the work again.
 */
#include "assets/asset_table.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "assets/brotli.hpp"
#include "assets/packed_assets.hpp"
#include "core/report.hpp"

namespace ot::assets {
namespace {

std::vector<AssetEntry> make_entries() {
  const auto blob = packed::blob();
  std::vector<AssetEntry> entries;
  entries.reserve(packed::rows().size());
  for (const auto& row : packed::rows()) {
    entries.push_back({row.path, blob.subspan(row.offset, row.compressed_size), row.size});
  }
  return entries;
}

}  // namespace

std::span<const AssetEntry> asset_table() {
  // Built on the first call; the language makes other threads wait until it is complete.
  static const std::vector<AssetEntry> entries = make_entries();
  return entries;
}

const AssetEntry* find_asset(std::string_view path) {
  const auto table = asset_table();
  // The search needs the rows sorted by path, an order make_entries keeps. It lands on the first
  // path not below the one asked for, so "/b" may land on "/c"; hence the equality test.
  const auto it = std::ranges::lower_bound(table, path, {}, &AssetEntry::path);
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> load_asset(std::string_view path) {
  const AssetEntry* entry = find_asset(path);
  if (!entry) return std::nullopt;
  auto bytes = brotli_decompress(entry->compressed, entry->size);
  if (!bytes) {
    core::report("assets", fmt::format("{}: {}", path, bytes.error()));
    return std::nullopt;
  }
  if (bytes->size() != entry->size) {
    core::report("assets", fmt::format("{}: decompressed to {} bytes, the table says {}", path,
                                       bytes->size(), entry->size));
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace ot::assets
