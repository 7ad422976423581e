// An installed program finds its helper tools beside its own executable.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/proc_facts.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ProgramBeside, FindsOnlyAnExecutableFileInTheProgramsFolder) {
  const fs::path dir = fs::temp_directory_path() / ("ot-beside-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a-folder");
  const auto make = [&](const char* name, fs::perms perms) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    fs::permissions(dir / name, perms);
  };
  make("tool", fs::perms::owner_all);
  make("plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("tool", dir / "linked");
  const std::string program = (dir / "ombrel-terminal").string();

  EXPECT_EQ(ot::platform::program_beside(program, "tool"), (dir / "tool").string());
  // A link to a tool is as good as the tool (an install may link its programs).
  EXPECT_EQ(ot::platform::program_beside(program, "linked"), (dir / "linked").string());
  struct Case {
    const char* program;
    const char* name;
  };
  const std::string in_dir = program;
  for (const Case& c :
       {Case{in_dir.c_str(), "missing"}, Case{in_dir.c_str(), "plain"},
        Case{in_dir.c_str(), "a-folder"}, Case{in_dir.c_str(), ""},
        Case{in_dir.c_str(), "a-folder/../tool"}, Case{"ombrel-terminal", "tool"}}) {
    EXPECT_EQ(ot::platform::program_beside(c.program, c.name), std::nullopt)
        << c.program << " / " << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
