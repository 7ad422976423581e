// asset_pack: compresses the page's files for the embedded asset table.
// Build-time host tool, single run per build, invoked only by the CMake rule in
// src/assets/CMakeLists.txt: asset_pack <manifest> <blob out> <source out>.
//
// The manifest has one line per asset, "<asset path>\t<source file>". Each file is
// Brotli-compressed; the blob gets all compressed bytes back to back, and the generated C++
// source holds the sorted table and pulls the blob into .rodata with .incbin, which keeps the
// compiler from parsing megabytes of array literals.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "assets/brotli.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kQuality = 11;

struct Asset {
  std::string path;
  fs::path source;
  std::size_t size = 0;
  std::string compressed;
};

std::expected<std::string, std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", file.string()));
  return bytes;
}

// Writes beside the target and renames, so an interrupted run never leaves a half file that a
// later build would take as up to date.
std::expected<void, std::string> write_file(const fs::path& file, std::string_view bytes) {
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", temporary.string()));
  }
  std::error_code error;
  fs::rename(temporary, file, error);
  if (error) {
    return std::unexpected(
        fmt::format("cannot rename {}: {}", temporary.string(), error.message()));
  }
  return {};
}

std::expected<std::vector<Asset>, std::string> parse_manifest(const fs::path& manifest) {
  auto text = read_file(manifest);
  if (!text) return std::unexpected(text.error());
  std::vector<Asset> assets;
  std::set<std::string, std::less<>> seen;
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      return std::unexpected(fmt::format("{}:{}: no tab between asset path and source file",
                                         manifest.string(), number));
    }
    std::string path = line.substr(0, tab);
    if (path.size() < 2 || path.front() != '/') {
      return std::unexpected(fmt::format("{}:{}: asset path \"{}\" must start with \"/\"",
                                         manifest.string(), number, path));
    }
    if (!seen.insert(path).second) {
      return std::unexpected(
          fmt::format("{}:{}: asset path \"{}\" is listed twice", manifest.string(), number, path));
    }
    assets.push_back({std::move(path), fs::path(line.substr(tab + 1)), 0, {}});
  }
  // Sorted rows let the run-time lookup use a binary search.
  std::ranges::sort(assets, {}, &Asset::path);
  return assets;
}

std::expected<void, std::string> compress_all(std::vector<Asset>& assets) {
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(assets.size());
  auto work = [&] {
    for (std::size_t i = next++; i < assets.size(); i = next++) {
      auto bytes = read_file(assets[i].source);
      if (!bytes) {
        errors[i] = bytes.error();
        continue;
      }
      assets[i].size = bytes->size();
      assets[i].compressed = ot::assets::brotli_compress(*bytes, kQuality);
    }
  };
  // Quality 11 is slow on the larger scripts; one thread per core keeps a page edit's rebuild
  // short.
  const unsigned count =
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                           static_cast<unsigned>(std::max<std::size_t>(assets.size(), 1)));
  std::vector<std::jthread> threads;
  for (unsigned t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  threads.clear();
  for (const auto& error : errors) {
    if (!error.empty()) return std::unexpected(error);
  }
  return {};
}

// Byte-exact C string literal body: octal escapes keep any byte, and three digits never run
// into a digit that follows.
std::string c_escape(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string generated_source(const std::vector<Asset>& assets, const fs::path& blob,
                             std::size_t blob_size) {
  // The assembler reads its own string escapes, then the C++ literal wraps that again.
  std::string incbin_path;
  for (const char c : fs::absolute(blob).string()) {
    if (c == '"' || c == '\\') incbin_path += '\\';
    incbin_path += c;
  }
  std::string out;
  out += "// Generated by asset_pack from the page manifest. Do not edit.\n";
  out += "#include \"assets/packed_assets.hpp\"\n\n";
  out +=
      "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char "
      "ot_assets_blob[];\n\n";
  out += "__asm__(\n";
  out += "    \".pushsection .rodata.ot_assets_blob,\\\"a\\\",@progbits\\n\"\n";
  out += "    \".balign 16\\n\"\n";
  out += "    \".globl ot_assets_blob\\n\"\n";
  out += "    \".hidden ot_assets_blob\\n\"\n";
  out += "    \".type ot_assets_blob, @object\\n\"\n";
  out += "    \"ot_assets_blob:\\n\"\n";
  out += fmt::format("    \".incbin \\\"{}\\\"\\n\"\n", c_escape(incbin_path));
  out += "    \".size ot_assets_blob, . - ot_assets_blob\\n\"\n";
  out += "    \".popsection\\n\");\n\n";
  out += "namespace ot::assets::packed {\n";
  if (!assets.empty()) {
    out += "namespace {\n\n";
    out += "constexpr PackedAsset kRows[] = {\n";
    std::size_t offset = 0;
    for (const auto& asset : assets) {
      out +=
          fmt::format("    {{std::string_view(\"{}\", {}), {}, {}, {}}},\n", c_escape(asset.path),
                      asset.path.size(), offset, asset.compressed.size(), asset.size);
      offset += asset.compressed.size();
    }
    out += "};\n\n";
    out += "}  // namespace\n\n";
    out += "std::span<const PackedAsset> rows() { return kRows; }\n";
  } else {
    out += "std::span<const PackedAsset> rows() { return {}; }\n";
  }
  out += fmt::format("std::span<const unsigned char> blob() {{ return {{ot_assets_blob, {}}}; }}\n",
                     blob_size);
  out += "}  // namespace ot::assets::packed\n";
  return out;
}

std::expected<void, std::string> run(const fs::path& manifest, const fs::path& blob_file,
                                     const fs::path& source_file) {
  auto assets = parse_manifest(manifest);
  if (!assets) return std::unexpected(assets.error());
  if (auto done = compress_all(*assets); !done) return done;

  std::string blob;
  for (const auto& asset : *assets) blob += asset.compressed;
  if (auto done = write_file(blob_file, blob); !done) return done;
  return write_file(source_file, generated_source(*assets, blob_file, blob.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: asset_pack <manifest> <blob out> <source out>\n");
    return 2;
  }
  if (auto done = run(argv[1], argv[2], argv[3]); !done) {
    fmt::print(stderr, "asset_pack: {}\n", done.error());
    return 1;
  }
  return 0;
}
