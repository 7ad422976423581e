// The program's entry. The application is a library in a folder beside the program: with the
// toolkit and the web engine it maps about 190 libraries, a quarter of a second before it runs a
// line. A second windowed start only asks the running instance for a window, so it asks here,
// before loading any of that, and ends; every other start loads the library and runs it.
#include <dlfcn.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_entry.hpp"
#include "app/instance_claim.hpp"
#include "app/modes.hpp"
#include "core/report.hpp"

namespace {

int run_app_library(int argc, char** argv) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto library =
      program.parent_path() / ot::app::kAppLibraryFolder / ot::app::kAppLibraryName;
  // Global, as the program's own libraries were: modules of the toolkit and the engine, loaded
  // later, find there what they expect.
  void* handle = ec ? nullptr : ::dlopen(library.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  void* entry = handle ? ::dlsym(handle, ot::app::kAppEntryName) : nullptr;
  if (!entry) {
    // The loader's own words name the file.
    const char* why = ec ? nullptr : ::dlerror();
    ot::core::report_line(
        fmt::format("Ombrel Terminal: couldn't load the application: {}",
                    ec    ? "its program's own path is unknown (" + ec.message() + ")"
                    : why ? std::string(why)
                          : library.string() + " has no entry point"));
    return 1;
  }
  return reinterpret_cast<ot::app::AppEntry*>(entry)(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (ot::app::choose_mode(args).mode == ot::app::Mode::Windowed) {
    // A lock taken here goes with `start`: the application claims the folder again for its run,
    // and says what this claim would have said.
    const ot::app::StartDecision start = ot::app::claim_data_folder();
    if (start.outcome == ot::app::StartOutcome::HandedOver) return 0;
    if (start.outcome == ot::app::StartOutcome::Refused) {
      ot::core::report_line(start.message);
      return 1;
    }
  }
  return run_app_library(argc, argv);
}
