// The terminal commands from a real page on the real desktop shell: the page spawns a shell
// through the bridge, reads its output from a paced channel and gets its exit code from the
// other. Usage: pty_window_host <page>. The page's verdict is the exit code.
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/window_terminals.hpp"
#include "app/windows.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "support/window_test_host.hpp"
#include "terminals/ptys.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;

const ot::ipc::Command kHostCommands[] = {
    {"test_done", ot::ipc::Runs::Main, "test", ot::test::print_verdict},
};

void setup(ot::shell::App& app) {
  auto ptys = std::make_shared<ot::terminals::Ptys>();
  app.state().manage(ptys);
  app.state().manage<ot::app::WindowTerminals>(ptys);
  app.state().manage(
      std::make_shared<ot::settings::Settings>(std::nullopt, json{{"shell", "/usr/bin/bash"}}));
  ot::terms::set_terms_accepted(true);
  if (!ot::app::open_window(app, std::nullopt)) ot::platform::exit_now(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty_window_host <page>\n");
    return 2;
  }
  const auto pages = ot::test::read_pages(OT_PTY_TEST_PAGES);
  // The shell starts in a home of its own, without the person's start-up files.
  std::string home = (std::filesystem::temp_directory_path() / "ot-pty-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 2;
  ::setenv("HOME", home.c_str(), 1);

  ot::shell::Hooks hooks;
  hooks.ipc = ot::test::host_ipc(kHostCommands);
  hooks.setup = setup;
  hooks.window_event = ot::app::on_window_event;
  const int code = ot::test::build_and_run(
      ot::test::host_config("Terminal test", "com.vantrel.ombrelterminal.ptytest", pages,
                            "/" + std::string(argv[1]) + ".html"),
      std::move(hooks));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  ot::platform::exit_now(code);
}
