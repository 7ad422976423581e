// The asset_pack build tool refuses a bad manifest with a message and leaves no output that a
// later build could take for a finished table.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder with two small page files. Tests write a manifest whose rows point
// at those files, run the real tool on it through pack(), then look at its exit status, its output
// and the two files it may have written.
class AssetPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("page/index.html", "<!doctype html>\n");
    write("page/app.js", "'use strict';\n");
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    ot::test::write_file(dir_ / name, text);
  }

  struct Run {
    int status;
    std::string output;
  };
  // The status is -1 if the pipe could not be opened or the command did not exit normally, so it
  // cannot pass for the 0 or 1 the tests expect.
  Run pack(const std::string& manifest) {
    write("manifest", manifest);
    // The tool's path is a string literal from the build, joined to its neighbours by the
    // compiler. The timeout keeps a hung tool from blocking the run, and 2>&1 is needed because
    // popen reads only standard output.
    const std::string command = "timeout 60 '" OT_ASSET_PACK "' '" + (dir_ / "manifest").string() +
                                "' '" + (dir_ / "out.bin").string() + "' '" +
                                (dir_ / "out.cpp").string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    Run run{-1, {}};
    if (!pipe) return run;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    // Closed only after reading to the end, so the tool never writes into a closed pipe.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  std::string source(const std::string& name) { return (dir_ / name).string(); }

  ot::test::TempDir dir_;
};

TEST_F(AssetPackTest, PacksAWellFormedManifest) {
  // The rows are given out of order, and the empty last line must be accepted.
  const auto run = pack("/index.html\t" + source("page/index.html") + "\n/app.js\t" +
                        source("page/app.js") + "\n\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir_ / "out.bin"));
  std::ifstream generated(dir_ / "out.cpp");
  const std::string text{std::istreambuf_iterator<char>(generated), {}};
  // Rows are sorted, which the run-time binary search relies on.
  const auto app = text.find("\"/app.js\"");
  const auto index = text.find("\"/index.html\"");
  ASSERT_NE(app, std::string::npos);
  ASSERT_NE(index, std::string::npos);
  EXPECT_LT(app, index);
}

TEST_F(AssetPackTest, RefusesBadManifests) {
  const struct {
    const char* what;
    std::string manifest;
    std::string message;
  } cases[] = {
      {"no tab", "/index.html " + source("page/index.html") + "\n", "no tab"},
      {"relative path", "index.html\t" + source("page/index.html") + "\n", "must start with"},
      {"bare slash", "/\t" + source("page/index.html") + "\n", "must start with"},
      {"listed twice",
       "/a.js\t" + source("page/app.js") + "\n/a.js\t" + source("page/index.html") + "\n",
       "listed twice"},
      {"missing source", "/gone.js\t" + source("page/gone.js") + "\n", "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so output left by one would fail the later ones too.
    const auto run = pack(c.manifest);
    // Exactly 1 means a refusal; a run stopped by the timeout gives 124.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
  }
}

}  // namespace
