// A refused link and a failed start look alike to the page: both answer null.
#include "app/clipboard_commands.hpp"

#include <mutex>

#include "core/smoke.hpp"
#include "core/utf8.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop.hpp"

namespace ot::app {

namespace {

// Guards link_opener, which set_link_opener replaces and open_url copies.
std::mutex opener_mutex;
// Empty until set_link_opener fills it; while it is empty, open_url uses the desktop's default
// handler.
LinkOpener link_opener;

// Looked up afresh on every call, as the switch decides it.
std::unique_ptr<clipboard::Clipboard> current_clipboard(clipboard::Selection which) {
  const bool primary = which == clipboard::Selection::Primary;
  if (core::is_smoke()) {
    return clipboard::make_private_clipboard(primary ? clipboard::kSmokePrimaryName
                                                     : clipboard::kSmokeClipboardName);
  }
  return clipboard::make_system_clipboard(which);
}

// The selection the call names: the clipboard unless `primary` is true.
std::expected<clipboard::Selection, std::string> selection_of(const ipc::Call& call) {
  auto primary = call.args.optional_boolean("primary");
  if (!primary) return std::unexpected(primary.error());
  return primary->value_or(false) ? clipboard::Selection::Primary : clipboard::Selection::Clipboard;
}

// The first two ranges take in the ASCII controls and space, then DEL, the C1 controls and the
// no-break space; the rest are Unicode's wider spaces and its line and paragraph separators.
bool control_or_space(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool link_allowed(std::string_view url) {
  // Counts bytes, not characters: 4095 pass, 4096 don't.
  if (url.size() >= 4096) return false;
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  // Whole code points, not bytes: "à" is the bytes C3 A0, and a test of each byte would take A0
  // for a no-break space and refuse the link.
  for (char32_t c : core::code_points(url)) {
    if (control_or_space(c)) return false;
  }
  return true;
}

void set_link_opener(LinkOpener opener) {
  std::lock_guard lock(opener_mutex);
  link_opener = std::move(opener);
}

std::expected<nlohmann::json, std::string> clipboard_read(const ipc::Call& call) {
  auto which = selection_of(call);
  if (!which) return std::unexpected(which.error());
  auto text = current_clipboard(*which)->read_text();
  // A failed read and a read that found no text both answer null.
  if (!text || !*text) return nullptr;
  return **text;
}

std::expected<nlohmann::json, std::string> clipboard_write(const ipc::Call& call) {
  auto text = call.args.text("text");
  if (!text) return std::unexpected(text.error());
  // Settled before the write, so a bad `primary` leaves the clipboard untouched.
  auto which = selection_of(call);
  if (!which) return std::unexpected(which.error());
  (void)current_clipboard(*which)->write_text(*text);
  return nullptr;
}

std::expected<nlohmann::json, std::string> open_url(const ipc::Call& call) {
  auto url = call.args.text("url");
  if (!url) return std::unexpected(url.error());
  if (!link_allowed(*url)) return nullptr;
  LinkOpener opener;
  {
    // Copied under the lock and called after its release: an opener that itself calls
    // set_link_opener would otherwise lock the same mutex twice on one thread.
    std::lock_guard lock(opener_mutex);
    opener = link_opener;
  }
  if (opener) {
    opener(*url);
  } else {
    platform::open_with_default_handler(*url);
  }
  return nullptr;
}

}  // namespace ot::app
