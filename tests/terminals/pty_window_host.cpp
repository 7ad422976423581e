// The terminal commands from a real page on the real desktop shell: the page spawns a shell
// through the bridge, reads its output from a paced channel and gets its exit code from the
// other. Usage: pty_window_host <page>. The page's verdict is the exit code.
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "app/app_config.hpp"
#include "app/commands.hpp"
#include "app/window_terminals.hpp"
#include "app/windows.hpp"
#include "ipc/dispatch.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "terminals/ptys.hpp"
#include "terms/terms_flag.hpp"

namespace {

using nlohmann::json;

std::map<std::string, std::string> pages;

std::expected<json, std::string> test_done(const ot::ipc::Call& call) {
  const bool ok = call.request.args.value("ok", false);
  std::printf("RESULT %s %s\n", ok ? "pass" : "fail",
              call.request.args.value("detail", json()).dump().c_str());
  std::fflush(stdout);
  call.app.exit(ok ? 0 : 1);
  return nullptr;
}

const ot::ipc::Command kHostCommands[] = {
    {"test_done", ot::ipc::Runs::Main, "test", test_done},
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
  for (const auto& entry : std::filesystem::directory_iterator(OT_PTY_TEST_PAGES)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    pages["/" + entry.path().filename().string()] = text.str();
  }
  // The shell starts in a home of its own, without the person's start-up files.
  std::string home = (std::filesystem::temp_directory_path() / "ot-pty-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 2;
  ::setenv("HOME", home.c_str(), 1);

  ot::shell::Config config;
  config.product_name = "Terminal test";
  config.version = "0";
  config.identifier = "com.vantrel.ombrelterminal.ptytest";
  config.csp = std::string(ot::app::kContentSecurityPolicy);
  config.grant = ot::app::page_grant();
  const std::string page = "/" + std::string(argv[1]) + ".html";
  config.assets = [page](std::string_view path) -> std::optional<std::string> {
    auto it = pages.find(path == "/index.html" ? page : std::string(path));
    if (it == pages.end()) return std::nullopt;
    return it->second;
  };
  ot::shell::Hooks hooks;
  hooks.ipc = [](ot::shell::App& app, ot::shell::Request& request) {
    return ot::ipc::invoke_handler(kHostCommands, app, request) ||
           ot::ipc::invoke_handler(ot::app::command_table(), app, request);
  };
  hooks.setup = setup;
  hooks.window_event = ot::app::on_window_event;
  auto app = ot::shell::App::build(std::move(config), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  const int code = (*app)->run();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  ot::platform::exit_now(code);
}
