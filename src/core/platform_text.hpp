// The words that differ between the systems the product runs on: every text a person or an agent
// reads that names a system's place, program or key comes from its system's table here. Plain
// constant data; any thread, any module.
#pragma once

#include <span>
#include <string_view>

namespace ot::core {

// A text's stable key. Texts with fmt "{}" fields take the same arguments on every system.
enum class Text {
  LocalNetworkBlocked,
  LocalNetworkAsk,     // empty where nothing asks: the row says what the probes found instead
  LocalNetworkHidden,  // empty where nothing hides the network: as above
  FullDiskRegrant,
  FullDiskApproval,
  CollectorUnsupported,
  CollectorNeedsApproval,
  CollectorNotRunning,
  CollectorRegrant,
  AuditorUnsigned,
  AuditorRegisterFailed,  // {} auditor name, {} reason, {} code
  HelperNoEvents,
  HotkeyNeedsModifier,
  HotkeyReserved,     // {} the reserved entry's "why"
  HotkeyRefused,      // {} the system's reason
  RevealFailed,       // {} the reason
  KeybindingsAbout,   // {} the Key Bindings command's key, where the text doesn't spell it
  SocketPathTooLong,  // {} length, {} limit, {} path
  AppDescription,
  McpInstructions,
  McpSandbox,
  McpKeychain,
  McpClose,
  AgentAccessKey,      // the Agent Access command's default key, as this system writes it
  UpdateReadOnlyCopy,  // a copy that can't update itself: it runs from a read-only place
  MenuZoomWindow,      // the Window menu's item that zooms or maximizes the window
};

struct PlatformText {
  Text key;
  std::string_view text;
};

// The text on this build's system. A key that system's table leaves out belongs to a row that can
// never show there, and reads as on macOS.
std::string_view platform_text(Text key);

// The same for a named system ("mac", "linux"); an unknown name reads the macOS table.
std::string_view platform_text(Text key, std::string_view platform);

// A system's own table, without the macOS fallback; empty for an unknown name.
std::span<const PlatformText> platform_table(std::string_view platform);

}  // namespace ot::core
