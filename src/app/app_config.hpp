// The fixed configuration the desktop shell starts with: identity, the page's security policy
// and grant, the updater's settings, the window icon and the embedded page files.
// Built once, on its own thread, before the application is built.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace ot::app {

inline constexpr std::string_view kProductName = "Ombrel Terminal";
inline constexpr std::string_view kVersion = "0.1.5";
inline constexpr std::string_view kIdentifier = "com.vantrel.ombrelterminal";
inline constexpr std::string_view kPackageName = "ombrel-terminal";
inline constexpr std::string_view kDescription =
    "A pretty macOS terminal with tabs and tmux-style split panes";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src ipc:";

// The updater's settings: the public key a downloaded update's signature must match (Base64 of
// a two-line minisign public-key file), and that versions must be signed.
struct UpdaterSettings {
  std::string_view pubkey;
  bool require_signed_version = true;
};
inline constexpr UpdaterSettings kUpdater{
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTc3OEE4ODgxMkM1NDkzNgpSV1EyU2NVU2lLaDRW"
    "NFcvcGdjMW44dytub2ZOWEJuTVE1QmJuQjhVbXhCSUtUOXc1UE9PeHBpego=",
    true};

// The page grant: the folder picker, event listening and a few window operations.
shell::Grant page_grant();

// The shell configuration; fails only when something compiled in is broken.
std::expected<shell::Config, std::string> generated_context();

}  // namespace ot::app
