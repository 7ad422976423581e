// The fixed configuration the desktop shell starts with: identity, the page's security policy
// and grant, the window icon and the embedded page files.
// Built once, on its own thread, before the application is built.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/platform_text.hpp"
#include "platform/shell.hpp"

namespace ot::app {

inline constexpr std::string_view kProductName = "Ombrel Terminal";
inline constexpr std::string_view kIdentifier = "com.vantrel.ombrelterminal";
inline constexpr std::string_view kPackageName = "ombrel-terminal";
inline std::string_view app_description() {
  return core::platform_text(core::Text::AppDescription);
}

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src ipc:";

// The page grant: the folder picker, event listening and a few window operations.
shell::Grant page_grant();

// The shell configuration; fails only when something compiled in is broken.
std::expected<shell::Config, std::string> generated_context();

}  // namespace ot::app
