// Plain-text clipboards: the desktop's own selections (GTK, main thread only) and named in-process
// ones that self-test runs use so a test never touches the person's clipboard (any thread).
// App code reaches either through Clipboard; only the shell's set-up decides which one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ot::clipboard {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; none when it holds no text (empty, or only an image).
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;
  // Replaces the clipboard's contents with this text; an empty text is written like any other.
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
};

// The desktop's two selections: CLIPBOARD, which Copy and Paste use, and PRIMARY, which selecting
// text sets and a middle click pastes (Wayland's primary selection where the desktop has one).
enum class Selection { Clipboard, Primary };

// One of the desktop's selections. Main thread, after GTK is initialised; calls fail as values
// when there is no display.
std::unique_ptr<Clipboard> make_system_clipboard(Selection which = Selection::Clipboard);

// An in-memory clipboard shared process-wide by name: every instance made with the same name
// sees the same text, which lives until the process ends. Any thread.
std::unique_ptr<Clipboard> make_private_clipboard(std::string name);

// The names self-test runs use, one for each selection.
inline constexpr const char* kSmokeClipboardName = "com.vantrel.ombrelterminal.smoke";
inline constexpr const char* kSmokePrimaryName = "com.vantrel.ombrelterminal.smoke.primary";

}  // namespace ot::clipboard
