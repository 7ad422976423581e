// The installed families, read through a fontconfig configuration of the test's own over a
// folder holding real fonts from the system's packages: a monospaced one, a proportional one and
// the bundled family.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fonts/font_list.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const fs::path kJetBrains = "/usr/share/fonts/truetype/jetbrains-mono";

class FontList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& f : {kDejaVu / "DejaVuSansMono.ttf", kDejaVu / "DejaVuSans.ttf",
                          kJetBrains / "JetBrainsMono-Regular.ttf"})
      if (!fs::is_regular_file(f)) GTEST_SKIP() << f << " is missing (scripts/deps installs it)";
    fonts_ = dir_.path() / "fonts";
    fs::create_directories(fonts_);
    // No cache folder: every call scans the folder, as a fresh configuration must.
    std::ofstream(dir_.path() / "fonts.conf")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
        << "<fontconfig><dir>" << fonts_.string() << "</dir></fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", (dir_.path() / "fonts.conf").c_str(), 1);
  }
  void add(const fs::path& font) { fs::copy_file(font, fonts_ / font.filename()); }

  ot::test::TempDir dir_;
  fs::path fonts_;
};

TEST_F(FontList, ListsMonospacedFamiliesOnlyAndSeesANewFont) {
  add(kDejaVu / "DejaVuSans.ttf");
  add(kJetBrains / "JetBrainsMono-Regular.ttf");
  EXPECT_EQ(ot::fonts::list_monospace_fonts(), std::vector<std::string>{});
  add(kDejaVu / "DejaVuSansMono.ttf");
  EXPECT_EQ(ot::fonts::list_monospace_fonts(), std::vector<std::string>{"DejaVu Sans Mono"});
  const auto reply = ot::fonts::fonts_list_reply();
  EXPECT_EQ(reply.dump(), R"({"bundled":"JetBrains Mono","installed":["DejaVu Sans Mono"]})");
}

TEST(FontFamilies, FilteredOnceEachAndSortedIgnoringCase) {
  const std::vector<std::string> faces = {
      "Zed Mono",     "iA Writer Mono", "JetBrains Mono", "Ubuntu Mono", "zed Mono", "Zed Mono",
      ".Hidden Mono", "Bad\"Name",      "Ahem",           "ubuntu Mono", ""};
  EXPECT_EQ(ot::fonts::monospace_families(faces),
            (std::vector<std::string>{"Ahem", "iA Writer Mono", "Ubuntu Mono", "ubuntu Mono",
                                      "Zed Mono", "zed Mono"}));
}

}  // namespace
