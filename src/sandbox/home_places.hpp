// The places of a home folder that matter to walls and to the audit log: the shells' startup
// files, which a sandbox may never change, and the secret places, which it may not read unless
// the person lets it. Constant data, relative to the home folder; any thread.
#pragma once

#include <array>
#include <cstddef>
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

}  // namespace ot::sandbox
