// The product's embedded table against the files it was built from: ui/, the vendored copies
// and the npm packages they come from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"

namespace ot::assets {
namespace {

namespace fs = std::filesystem;

// The build passes in the source folder. kModules is computed from this constant, so it has to
// stay below it.
const fs::path kUiDir = OT_UI_DIR;
const fs::path kModules = kUiDir / "node_modules";

// A file that cannot be opened is recorded as a test failure and read as empty, so the caller goes
// on to its own comparison.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each vendored page name and the npm file it must be, stated here on its own so that a slip
// in the build's mapping (a wrong weight, the .mjs build) shows up as a mismatch.
const std::map<std::string, std::string> kVendored = {
    {"/vendor/xterm/xterm.js", "@xterm/xterm/lib/xterm.js"},
    {"/vendor/xterm/xterm.css", "@xterm/xterm/css/xterm.css"},
    {"/vendor/xterm/addon-fit.js", "@xterm/addon-fit/lib/addon-fit.js"},
    {"/vendor/xterm/addon-webgl.js", "@xterm/addon-webgl/lib/addon-webgl.js"},
    {"/vendor/xterm/addon-web-links.js", "@xterm/addon-web-links/lib/addon-web-links.js"},
    {"/vendor/xterm/addon-unicode11.js", "@xterm/addon-unicode11/lib/addon-unicode11.js"},
    {"/vendor/xterm/addon-search.js", "@xterm/addon-search/lib/addon-search.js"},
    {"/vendor/xterm/addon-serialize.js", "@xterm/addon-serialize/lib/addon-serialize.js"},
    {"/vendor/fonts/JetBrainsMono-Regular.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2"},
    {"/vendor/fonts/JetBrainsMono-Italic.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-italic.woff2"},
    {"/vendor/fonts/JetBrainsMono-Medium.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2"},
    {"/vendor/fonts/JetBrainsMono-SemiBold.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-600-normal.woff2"},
    {"/vendor/fonts/JetBrainsMono-Bold.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2"},
    {"/vendor/fonts/JetBrainsMono-BoldItalic.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-italic.woff2"},
    {"/vendor/fonts/JetBrainsMono-ExtraBold.woff2",
     "@fontsource/jetbrains-mono/files/jetbrains-mono-latin-800-normal.woff2"},
    {"/vendor/fonts/inter-latin-400-normal.woff2",
     "@fontsource/inter/files/inter-latin-400-normal.woff2"},
    {"/vendor/fonts/inter-latin-500-normal.woff2",
     "@fontsource/inter/files/inter-latin-500-normal.woff2"},
    {"/vendor/fonts/inter-latin-600-normal.woff2",
     "@fontsource/inter/files/inter-latin-600-normal.woff2"},
    {"/vendor/fonts/chakra-petch-latin-500-normal.woff2",
     "@fontsource/chakra-petch/files/chakra-petch-latin-500-normal.woff2"},
    {"/vendor/fonts/chakra-petch-latin-600-normal.woff2",
     "@fontsource/chakra-petch/files/chakra-petch-latin-600-normal.woff2"},
    {"/vendor/fonts/chakra-petch-latin-700-normal.woff2",
     "@fontsource/chakra-petch/files/chakra-petch-latin-700-normal.woff2"},
    {"/vendor/licenses/jetbrains-mono.OFL.txt", "@fontsource/jetbrains-mono/LICENSE"},
    {"/vendor/licenses/inter.OFL.txt", "@fontsource/inter/LICENSE"},
    {"/vendor/licenses/chakra-petch.OFL.txt", "@fontsource/chakra-petch/LICENSE"},
    {"/vendor/licenses/xterm.LICENSE", "@xterm/xterm/LICENSE"},
};

// Kept apart from kVendored because these are checked by their wording, not byte for byte against
// an npm file.
const std::vector<std::string> kAddonLicenses = {
    "/vendor/licenses/xterm-addon-fit.LICENSE",
    "/vendor/licenses/xterm-addon-webgl.LICENSE",
    "/vendor/licenses/xterm-addon-web-links.LICENSE",
    "/vendor/licenses/xterm-addon-unicode11.LICENSE",
    "/vendor/licenses/xterm-addon-search.LICENSE",
    "/vendor/licenses/xterm-addon-serialize.LICENSE",
};

// Only the presence of these is checked from this list; the font checksums get a test of their own
// further down.
const std::vector<std::string> kNotes = {
    "/README.md",
    "/ARCHITECTURE.md",
    "/vendor/README.md",
    "/vendor/ARCHITECTURE.md",
    "/vendor/fonts/README.md",
    "/vendor/fonts/ARCHITECTURE.md",
    "/vendor/xterm/README.md",
    "/vendor/xterm/ARCHITECTURE.md",
    "/vendor/licenses/README.md",
    "/vendor/licenses/ARCHITECTURE.md",
    "/vendor/fonts/SHA256SUMS",
};

TEST(AssetTable, VendoredFilesAreTheRightNpmFiles) {
  for (const auto& [path, origin] : kVendored) {
    SCOPED_TRACE(path);
    const auto bytes = load_asset(path);
    ASSERT_TRUE(bytes.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch names the file instead of printing two whole
    // scripts or fonts.
    EXPECT_TRUE(*bytes == read_bytes(kModules / origin)) << "differs from " << origin;
    // Equality alone would pass if the npm file itself were not a font, so the WOFF2 signature is
    // checked too.
    if (path.ends_with(".woff2")) {
      EXPECT_TRUE(bytes->starts_with("wOF2"));
    }
  }
}

TEST(AssetTable, AddOnLicencesAreXtermLicences) {
  const std::string xterm_licence = read_bytes(kModules / "@xterm/xterm/LICENSE");
  for (const auto& path : kAddonLicenses) {
    SCOPED_TRACE(path);
    const auto text = load_asset(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("The xterm.js authors"), std::string::npos);
    EXPECT_NE(text->find("Permission is hereby granted, free of charge"), std::string::npos);
  }
  // This add-on is published without a licence file, so its text is the project's licence.
  const auto serialize = load_asset("/vendor/licenses/xterm-addon-serialize.LICENSE");
  ASSERT_TRUE(serialize.has_value());
  // Only the end has to match, which leaves room for a note in front of the licence text.
  EXPECT_TRUE(serialize->ends_with(xterm_licence));
  EXPECT_NE(serialize->find("\"MIT\""), std::string::npos);
}

TEST(AssetTable, NotesAndEveryFileOfTheUiFolderAreServed) {
  for (const auto& path : kNotes) EXPECT_NE(find_asset(path), nullptr) << path;

  // Walks ui/ itself rather than trusting the build's list of it.
  int page_files = 0;
  for (auto it = fs::recursive_directory_iterator(kUiDir); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = fs::relative(it->path(), kUiDir);
    const std::string name = it->path().filename().string();
    // True only for names directly in ui/: "package.json" equals its own filename,
    // "vendor/package.json" does not. The names below are thus skipped at the top level only,
    // while dot files are skipped at any depth.
    const bool top = relative == relative.filename();
    if (name.starts_with(".") || (top && (name == "node_modules" || name == "package.json" ||
                                          name == "package-lock.json" || name == "src"))) {
      // Skipping the entry alone would still let the iterator go down into the folder, so
      // node_modules would be walked file by file.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Folders end here too, but their contents are still visited.
    if (!it->is_regular_file()) continue;
    const std::string path = "/" + relative.generic_string();
    SCOPED_TRACE(path);
    const auto bytes = load_asset(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == read_bytes(it->path()));
    ++page_files;
  }
  EXPECT_GE(page_files, 10);  // at least the notes: the walk really looked at ui/
}

TEST(AssetTable, ModuleSourceIsServedOnlyAsItsBundles) {
  // Each entry module under ui/src/ is one plain script of the same name, built by the bundler.
  int entries = 0;
  // Not recursive: a module in a subfolder of src is no entry and needs no script of its own.
  for (const auto& entry : fs::directory_iterator(kUiDir / "src")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    const std::string path = "/" + entry.path().filename().string();
    SCOPED_TRACE(path);
    const auto bundle = load_asset(path);
    ASSERT_TRUE(bundle.has_value());
    EXPECT_TRUE(bundle->starts_with("\"use strict\";\n(() => {")) << "not one strict IIFE";
    // A build that copied the module instead of bundling it would serve its source under the right
    // name.
    EXPECT_FALSE(*bundle == read_bytes(entry.path())) << "the module itself, not its bundle";
    EXPECT_EQ(bundle->find("sourceMappingURL"), std::string::npos);
    // Neither a reference to a source map nor the map itself may be shipped.
    EXPECT_EQ(find_asset(path + ".map"), nullptr);
    ++entries;
  }
  // Without this floor an empty src folder would pass with nothing checked.
  EXPECT_GE(entries, 1);
  for (const auto& entry : asset_table()) {
    EXPECT_FALSE(entry.path.starts_with("/src/")) << entry.path;
  }
}

// Works in both directions: each manifest line must be found in the table with its source's bytes,
// then the table's paths must equal the listed ones, which catches a row that no line asked for.
TEST(AssetTable, EveryEntryIsItsManifestFileAndNothingElse) {
  std::ifstream manifest(OT_ASSET_MANIFEST);
  ASSERT_TRUE(manifest) << OT_ASSET_MANIFEST;
  std::set<std::string> listed;
  std::string line;
  while (std::getline(manifest, line)) {
    // A line is the page path, a tab and the source file. One without a tab, even a blank one,
    // stops the test.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string path = line.substr(0, tab);
    const std::string source = read_bytes(line.substr(tab + 1));
    SCOPED_TRACE(path);
    listed.insert(path);
    const AssetEntry* entry = find_asset(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, path);
    // The size in the row is that of the source file, as load_asset returns it, whatever form the
    // bytes are stored in.
    EXPECT_EQ(entry->size, source.size());
    const auto bytes = load_asset(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == source);
  }
  // A set drops duplicates, so the sizes are compared as well.
  std::set<std::string> in_table;
  for (const auto& entry : asset_table()) in_table.insert(std::string(entry.path));
  EXPECT_EQ(in_table, listed);
  EXPECT_EQ(asset_table().size(), listed.size());  // no path twice
}

TEST(AssetTable, FontChecksumsListEachFontWithItsHash) {
  const auto sums = load_asset("/vendor/fonts/SHA256SUMS");
  ASSERT_TRUE(sums.has_value());

  // coreutils computes the expected hashes, independent of the build's own hashing.
  std::string command = "sha256sum";
  std::map<std::string, std::string> origin_by_name;
  for (const auto& [path, origin] : kVendored) {
    if (!path.ends_with(".woff2")) continue;
    // The checksum list names bare files, so "/vendor/fonts/inter-latin-400-normal.woff2" is
    // looked up as "inter-latin-400-normal.woff2".
    const std::string name = path.substr(path.rfind('/') + 1);
    origin_by_name[name] = origin;
    command += " '" + (kModules / origin).string() + "'";
  }
  std::map<std::string, std::string> hash_by_origin;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::string out(buffer);
    if (out.ends_with('\n')) out.pop_back();
    // Each output line is 64 hex digits, two separator characters and then the path as given on
    // the command line, which starts at index 66.
    hash_by_origin[fs::path(out.substr(66)).string()] = out.substr(0, 64);
  }
  // sha256sum exits with a nonzero status if it could not read one of the files, so the hashes are
  // used only when the whole run succeeded.
  ASSERT_EQ(pclose(pipe), 0);

  std::vector<std::string> names;
  std::istringstream lines(*sums);
  std::string line;
  while (std::getline(lines, line)) {
    // Ensures a name of at least one character and keeps the substr calls below in range.
    ASSERT_GT(line.size(), 66u) << line;
    ASSERT_EQ(line.substr(64, 2), "  ") << line;
    const std::string hash = line.substr(0, 64);
    const std::string name = line.substr(66);
    // Has to stop the test, because operator[] in the next line would add an empty entry for an
    // unknown name and spoil the count at the end.
    ASSERT_TRUE(origin_by_name.contains(name)) << "unexpected " << name;
    EXPECT_EQ(hash, hash_by_origin[(kModules / origin_by_name[name]).string()]) << name;
    names.push_back(name);
  }
  EXPECT_TRUE(sums->ends_with('\n'));
  // The loop sees only the fonts that are listed; a font left out shows up here as a smaller
  // count.
  EXPECT_EQ(names.size(), origin_by_name.size());
  // Byte order, so capitals come first: "JetBrainsMono-Bold.woff2" stands before
  // "chakra-petch-latin-500-normal.woff2".
  EXPECT_TRUE(std::ranges::is_sorted(names));
}

// Lookup is by exact path, with no case folding, slash merging or ".." resolving. "xterm.j" and
// "xterm.jsx" are near misses on either side of a real key, and the empty path sorts before all
// others.
TEST(AssetTable, PathsOutsideTheTableGiveNone) {
  for (const std::string_view path : {
           "",
           "/",
           "index.html",
           "README.md",  // no leading slash
           "/vendor",
           "/vendor/xterm/",
           "/vendor/xterm/xterm.js/",
           "/vendor/xterm/xterm.j",
           "/vendor/xterm/xterm.jsx",
           "/vendor/xterm/xterm.mjs",
           "/VENDOR/fonts/SHA256SUMS",
           "/vendor//fonts/SHA256SUMS",
           "/vendor/fonts/../fonts/SHA256SUMS",
           "/package.json",
           "/package-lock.json",
           "/node_modules/@xterm/xterm/lib/xterm.js",
           "/zzzz",
       }) {
    EXPECT_EQ(find_asset(path), nullptr) << path;
    // Loading must agree with finding: an unknown path gives no value, not an empty file.
    EXPECT_FALSE(load_asset(path).has_value()) << path;
  }
}

}  // namespace
}  // namespace ot::assets
