// Only the command line accepts a theme file's path; the page sends names alone, so a request
// that names a path is refused before anything is looked up.
#include "ghostty/ghostty_commands.hpp"

#include <fmt/format.h>

#include "ghostty/ghostty_import.hpp"
#include "user_themes/themes_folder.hpp"

namespace ot::ghostty {

namespace {

std::string dumped(const nlohmann::ordered_json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::expected<nlohmann::json, std::string> ghostty_info(const ipc::Call&) {
  return nlohmann::json::parse(dumped(ghostty_info_for(ghostty_home())));
}

std::expected<nlohmann::json, std::string> ghostty_import(const ipc::Call& call) {
  auto what = call.args.optional_text("what");
  if (!what) return std::unexpected(what.error());
  if (*what && (*what)->find('/') != std::string::npos)
    return std::unexpected(std::string("a Ghostty theme name, not a path"));
  auto reply = import_ghostty(ghostty_home(), user_themes::themes_dir(), *what);
  if (!reply) return std::unexpected(reply.error());
  // The page's reply keeps the member order the command line prints.
  return nlohmann::json::parse(dumped(*reply));
}

int import_ghostty_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  for (const auto& arg : args)
    if (arg == "-h" || arg == "--help") {
      out << kImportUsage << std::flush;
      return 0;
    }
  std::optional<std::string> theme;
  if (!args.empty()) theme = args.front();
  auto reply = import_ghostty(ghostty_home(), user_themes::themes_dir(), theme);
  if (!reply) {
    err << "ombrel-terminal: " << reply.error() << "\n" << std::flush;
    return 1;
  }
  out << dumped(*reply, 2) << "\n" << std::flush;
  return 0;
}

}  // namespace ot::ghostty
