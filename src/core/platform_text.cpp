// The macOS table is the product's own wording; the Linux table says what the same moment means
// here: the systemd unit instead of Login Items, the file manager, the keyring, the bubblewrap
// sandbox and QEMU. Rows that can't happen on Linux (approval, signing, an old system) stay out of
// its table. An empty text is a sentence this system has no counterpart for.
#include "core/platform_text.hpp"

#include <algorithm>

#include "platform/platform_name.hpp"

namespace ot::core {

namespace {

constexpr PlatformText kMac[] = {
    {Text::LocalNetworkBlocked,
     "macOS is blocking Ombrel from your local network. Turn on Ombrel Terminal under Local "
     "Network."},
    {Text::LocalNetworkAsk, "If macOS asks to find devices on your local network, click Allow."},
    {Text::LocalNetworkHidden,
     "Couldn't test. macOS may be hiding your network from Ombrel: check Local Network."},
    {Text::FullDiskRegrant,
     "Grant it again to Ombrel Terminal Auditor: it now runs from inside Ombrel Terminal, which "
     "macOS treats as a new item."},
    {Text::FullDiskApproval,
     "First allow Ombrel Terminal Auditor in System Settings \u203a General \u203a Login Items & "
     "Extensions (once, no password from Ombrel)."},
    {Text::CollectorUnsupported,
     "Ombrel Terminal Auditor needs macOS 14 or later. Using the default collector."},
    {Text::CollectorNeedsApproval,
     "Allow Ombrel Terminal Auditor in System Settings \u203a General \u203a Login Items & "
     "Extensions to log everything."},
    {Text::CollectorNotRunning,
     "Ombrel Terminal Auditor isn't running. Check that it's switched on in System Settings "
     "\u203a General \u203a Login Items & Extensions. Using the default collector."},
    {Text::CollectorRegrant,
     "Grant Full Disk Access to Ombrel Terminal Auditor again: it now runs from inside Ombrel "
     "Terminal, which macOS treats as a new item. Using the default collector for processes "
     "until then."},
    {Text::AuditorUnsigned,
     "This copy of Ombrel Terminal isn't signed, so macOS won't run its auditor."},
    {Text::AuditorRegisterFailed, "macOS couldn't register {}: {} ({})"},
    {Text::HelperNoEvents, "this macOS has none of these events"},
    {Text::HotkeyNeedsModifier,
     "a global hotkey needs \u2318, \u2303 or \u2325 (or an F-key), or it would take that key "
     "from every app"},
    {Text::HotkeyReserved, "macOS uses it: it {}"},
    {Text::HotkeyRefused, "macOS refused it ({}); another app may use it"},
    {Text::RevealFailed, "Couldn't show it in Finder: {}"},
    {Text::KeybindingsAbout,
     "Your changes to Ombrel Terminal's key bindings; everything else uses the defaults. Edit it "
     "here or in Key Bindings (\u2325\u2318,); Ombrel reloads it when it changes. A command's "
     "list replaces its default bindings ([] removes them). Bindings look like \"Shift+Cmd+D\", "
     "\"Cmd+K Cmd+T\" (a chord), \"Alt+MouseMiddle\" or \"Cmd+WheelUp\". See "
     "docs/keybindings.md."},
    {Text::SocketPathTooLong,
     "socket path too long for macOS ({} bytes, max {}): {}. Use a shorter OT_DATA_DIR / "
     "OT_API_DIR."},
    {Text::AppDescription, "A pretty macOS terminal with tabs and tmux-style split panes"},
    {Text::McpInstructions,
     "Controls the Ombrel Terminal app on this Mac. You may be running inside an Ombrel terminal "
     "yourself: call whoami first. If it reports a home_terminal, that is the terminal you are "
     "running in: never type into it, and work in your own session instead of opening new "
     "sessions. Open helper terminals with create_terminal (no session: it splits your own "
     "session), or just call run_command without terminal and Ombrel uses or opens a helper next "
     "to you. Otherwise call list_sessions to get terminal ids. Use run_command for one-shot shell "
     "commands and send_input/read_terminal for interactive programs. Sandbox sessions are marked; "
     "respect them. Ombrel never opens new windows for you. Closed sessions are kept (until the "
     "person removes them) with the Claude Code conversations that ran in them: "
     "list_recent_sessions shows them, reopen_session brings one back (\"last\" = what was open at "
     "the last quit), and resume_claude_sessions reopens recent Claude conversations (\"resume all "
     "recent claude sessions\")."},
    {Text::McpSandbox, "Make it a sandbox session (macOS sandbox). Omit for a normal session."},
    {Text::McpKeychain, "Allow the Keychain (default false)."},
    {Text::McpClose,
     "Close a terminal or a whole session (ends what's running in it). A Linux VM session (or its "
     "last terminal) keeps its VM by default: the VM is snapshotted and stopped, and "
     "reopen_session (see list_recent_sessions) resumes it exactly where it was. Pass delete_vm: "
     "true to delete the VM and everything inside instead (shared folders on the Mac aren't "
     "touched). Closing one of several terminals in a VM session ends just that terminal."},
    {Text::AgentAccessKey, "\u2318\u2325A"},
    {Text::UpdateReadOnlyCopy,
     "Copy Ombrel Terminal to your Applications folder to get updates: it's running from the disk "
     "image."},
    {Text::MenuZoomWindow, "Zoom"},
};

constexpr PlatformText kLinux[] = {
    {Text::LocalNetworkBlocked,
     "A firewall rule or route on this computer is blocking Ombrel from your local network."},
    {Text::LocalNetworkAsk, ""},
    {Text::LocalNetworkHidden, ""},
    {Text::FullDiskRegrant,
     "Ombrel Terminal Auditor now runs from a new place, and its event tool is refused there: "
     "check what denies it (a container or a security module)."},
    {Text::CollectorNotRunning,
     "Ombrel Terminal Auditor isn't running. Check its systemd unit: systemctl status "
     "com.vantrel.ombrelterminal.auditor.service. Using the default collector."},
    {Text::CollectorRegrant,
     "Ombrel Terminal Auditor now runs from a new place, and its event tool is refused there. "
     "Using the default collector for processes until it is allowed."},
    {Text::AuditorRegisterFailed, "systemctl couldn't enable {}: {} ({})"},
    {Text::HelperNoEvents, "this system has none of these events"},
    {Text::HotkeyNeedsModifier,
     "a global hotkey needs Ctrl, Alt or Super (or an F-key), or it would take that key from "
     "every app"},
    {Text::HotkeyReserved, "the desktop uses it: it {}"},
    {Text::HotkeyRefused, "the desktop refused it ({}); another app may use it"},
    {Text::RevealFailed, "Couldn't show it in the file manager: {}"},
    {Text::KeybindingsAbout,
     "Your changes to Ombrel Terminal's key bindings; everything else uses the defaults. Edit it "
     "here or in Key Bindings ({}); Ombrel reloads it when it changes. A command's list replaces "
     "its default bindings ([] removes them). Bindings look like \"Ctrl+Shift+D\", "
     "\"Ctrl+Shift+K Ctrl+Shift+T\" (a chord), \"Alt+MouseMiddle\" or \"Cmd+WheelUp\" (Cmd is the "
     "Super key). See docs/keybindings.md."},
    {Text::SocketPathTooLong,
     "socket path too long ({} bytes, max {}): {}. Use a shorter OT_DATA_DIR / OT_API_DIR."},
    {Text::AppDescription, "A pretty terminal with tabs and tmux-style split panes"},
    {Text::McpInstructions,
     "Controls the Ombrel Terminal app on this computer. You may be running inside an Ombrel "
     "terminal yourself: call whoami first. If it reports a home_terminal, that is the terminal "
     "you are running in: never type into it, and work in your own session instead of opening "
     "new sessions. Open helper terminals with create_terminal (no session: it splits your own "
     "session), or just call run_command without terminal and Ombrel uses or opens a helper next "
     "to you. Otherwise call list_sessions to get terminal ids. Use run_command for one-shot shell "
     "commands and send_input/read_terminal for interactive programs. Sandbox sessions (bubblewrap "
     "sandboxes) are marked; respect them. Linux VM sessions run in QEMU virtual machines. Ombrel "
     "never opens new windows for you. Closed sessions are kept (until the person removes them) "
     "with the Claude Code conversations that ran in them: list_recent_sessions shows them, "
     "reopen_session brings one back (\"last\" = what was open at the last quit), and "
     "resume_claude_sessions reopens recent Claude conversations (\"resume all recent claude "
     "sessions\")."},
    {Text::McpSandbox,
     "Make it a sandbox session (a bubblewrap sandbox). Omit for a normal session."},
    {Text::McpKeychain, "Allow the keyring, through the Secret Service (default false)."},
    {Text::McpClose,
     "Close a terminal or a whole session (ends what's running in it). A Linux VM session (or its "
     "last terminal) keeps its QEMU VM by default: the VM is snapshotted and stopped, and "
     "reopen_session (see list_recent_sessions) resumes it exactly where it was; a VM with shared "
     "folders is shut down instead and boots afresh. Pass delete_vm: true to delete the VM and "
     "everything inside instead (shared folders on this computer aren't touched). Closing one of "
     "several terminals in a VM session ends just that terminal."},
    {Text::AgentAccessKey, "Ctrl+Shift+G"},
    {Text::UpdateReadOnlyCopy,
     "Ombrel Terminal can't update itself here: its folder is on a read-only file system. Install "
     "the Debian package, or move the folder somewhere you can write, to get updates."},
    {Text::MenuZoomWindow, "Maximize"},
};

const PlatformText* find(std::span<const PlatformText> table, Text key) {
  const auto it = std::ranges::find(table, key, &PlatformText::key);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::span<const PlatformText> platform_table(std::string_view platform) {
  if (platform == "mac") return kMac;
  if (platform == "linux") return kLinux;
  return {};
}

std::string_view platform_text(Text key, std::string_view platform) {
  if (const PlatformText* own = find(platform_table(platform), key)) return own->text;
  // Every key has a macOS text; a missing one is a programming error caught by the tests.
  const PlatformText* mac = find(kMac, key);
  return mac ? mac->text : std::string_view();
}

std::string_view platform_text(Text key) {
  return platform_text(key, platform::kPlatformName);
}

}  // namespace ot::core
