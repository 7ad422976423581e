// What the windowed test programs share: pages read from a folder of their own and served in
// place of the product's page, the application configured with the product's policy and page
// grant, page requests answered by the host's own commands before the product's table, and the
// verdict line their drivers read.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/commands.hpp"
#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"

namespace ot::test {

// Every file of the folder by its page path ("/<file name>").
inline std::map<std::string, std::string> read_pages(const std::filesystem::path& folder) {
  std::map<std::string, std::string> pages;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    pages["/" + entry.path().filename().string()] = text.str();
  }
  return pages;
}

// The product's policy and grant; /index.html, where the product opens its windows, answers
// with the test's own page.
inline shell::Config host_config(std::string product, std::string identifier,
                                 const std::map<std::string, std::string>& pages,
                                 std::string index_page) {
  shell::Config config;
  config.product_name = std::move(product);
  config.version = "0";
  config.identifier = std::move(identifier);
  config.csp = std::string(app::kContentSecurityPolicy);
  config.grant = app::page_grant();
  config.assets = [&pages, index_page = std::move(index_page)](
                      std::string_view path) -> std::optional<std::string> {
    auto it = pages.find(path == "/index.html" ? index_page : std::string(path));
    if (it == pages.end()) return std::nullopt;
    return it->second;
  };
  return config;
}

// The host's own commands first, then the product's.
inline std::function<bool(shell::App&, shell::Request&)> host_ipc(
    std::span<const ipc::Command> host) {
  return [host](shell::App& app, shell::Request& request) {
    return ipc::invoke_handler(host, app, request) ||
           ipc::invoke_handler(app::command_table(), app, request);
  };
}

// Where host_ipc runs a command of that name.
inline std::function<bool(std::string_view)> host_runs_aside(std::span<const ipc::Command> host) {
  return [host](std::string_view name) {
    return ipc::find_command(host, name) ? ipc::runs_aside(host, name)
                                         : ipc::runs_aside(app::command_table(), name);
  };
}

// The app's exit code, or 2 when it could not be built.
inline int build_and_run(shell::Config config, shell::Hooks hooks) {
  auto app = shell::App::build(std::move(config), std::move(hooks));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  return (*app)->run();
}

// The page's verdict as "RESULT pass|fail <detail>" on standard output; the exit code follows it.
inline std::expected<nlohmann::json, std::string> print_verdict(const ipc::Call& call) {
  const bool ok = call.request.args.value("ok", false);
  std::printf("RESULT %s %s\n", ok ? "pass" : "fail",
              call.request.args.value("detail", nlohmann::json()).dump().c_str());
  std::fflush(stdout);
  call.app.exit(ok ? 0 : 1);
  return nullptr;
}

}  // namespace ot::test
