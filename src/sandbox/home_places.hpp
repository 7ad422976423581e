// The places of a home folder that matter to walls and to the audit log: the shells' startup
// files, which a sandbox may never change, and the secret places, which it may not read unless
// the person lets it. Constant data, relative to the home folder; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace ot::sandbox {

inline constexpr std::array<std::string_view, 36> kHomeStartupFiles = {
    ".zshenv",
    ".zprofile",
    ".zshrc",
    ".zlogin",
    ".zlogout",
    ".bashrc",
    ".bash_profile",
    ".bash_login",
    ".bash_logout",
    ".profile",
    ".inputrc",
    ".kshrc",
    ".mkshrc",
    ".yashrc",
    ".yash_profile",
    ".config/yash",
    ".config/fish",
    ".local/share/fish",
    ".tcshrc",
    ".cshrc",
    ".login",
    ".logout",
    ".config/nushell",
    ".local/share/nushell",
    "Library/Application Support/nushell",
    ".config/elvish",
    ".elvish",
    ".local/share/elvish",
    ".xonshrc",
    ".config/xonsh",
    ".local/share/xonsh",
    ".config/powershell",
    ".local/share/powershell",
    ".gitconfig",
    ".config/git",
    "Library/LaunchAgents",
};

inline constexpr std::array<std::string_view, 30> kHomeSecrets = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".kube",
    ".docker",
    ".config/gh",
    ".config/gcloud",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".git-credentials",
    ".config/git/credentials",
    ".password-store",
    "Library/Keychains",
    "Library/Cookies",
    "Library/Safari",
    "Library/Mail",
    "Library/Messages",
    "Library/Containers/com.apple.Safari",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Firefox",
    "Library/Application Support/Arc",
    "Library/Application Support/com.apple.TCC",
    "Library/Group Containers/group.com.apple.notes",
    ".claude/.credentials.json",
    ".config/op",
    "Library/Application Support/1Password",
};

// A sandbox hides the secret places before this index; the rest only the audit log names.
inline constexpr std::size_t kSandboxHiddenSecrets = 27;

// The same kinds of secret where a Linux desktop keeps them: its keyrings, mail, messages and
// browser profiles live outside Library. A sandbox hides these too, and the audit log names them.
inline constexpr std::array<std::string_view, 13> kLinuxHiddenSecrets = {
    ".local/share/keyrings",  ".local/share/kwalletd",
    ".thunderbird",           ".icedove",
    ".local/share/evolution", ".config/evolution",
    ".config/Signal",         ".mozilla",
    ".config/google-chrome",  ".config/chromium",
    ".config/BraveSoftware",  ".config/microsoft-edge",
    ".config/vivaldi",
};
// ...and one the audit log alone names.
inline constexpr std::array<std::string_view, 1> kLinuxNamedSecrets = {".config/1Password"};

#if defined(__APPLE__)
inline constexpr std::span<const std::string_view> kPlatformHiddenSecrets{};
inline constexpr std::span<const std::string_view> kPlatformNamedSecrets{};
#else
inline constexpr std::span<const std::string_view> kPlatformHiddenSecrets{kLinuxHiddenSecrets};
inline constexpr std::span<const std::string_view> kPlatformNamedSecrets{kLinuxNamedSecrets};
#endif

}  // namespace ot::sandbox
