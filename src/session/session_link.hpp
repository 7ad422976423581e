// What windows and the quit need of the saved session: staging a saved window for its page,
// noting frames, forgetting closed windows, the quitting flag and the write of session.json.
// `Session` implements it; the set-up registers one before any window opens. Main thread,
// except quitting() and write(), which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state_read.hpp"
#include "platform/shell.hpp"

namespace ot::session {

class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Keeps a saved window's state for the window about to open under label.
  virtual void stage_window(const std::string& label, const core::SavedWindow& saved) = 0;
  // Stages the window's last saved state again for its page, which is loading afresh after its
  // web process ended; nothing when the window saved none.
  virtual void restage_window(const std::string& /*label*/) {}
  // Records a window's frame under its number (nothing once quitting, without an entry, or
  // when the frame couldn't be read).
  virtual void note_frame(std::uint32_t number, const std::optional<core::WindowFrame>& frame) = 0;
  // Drops a closed window's staged state and entry; writes session.json when it had an entry.
  virtual void forget_window(std::uint32_t number, const std::string& label) = 0;
  // Writes session.json (a failure is the store's to report).
  virtual void write() = 0;
  bool quitting() const { return quitting_.load(); }
  void set_quitting() { quitting_.store(true); }

 private:
  std::atomic<bool> quitting_{false};
};

// What windows opened without a set-up (tests that open windows directly) talk to: keeps no
// state and writes nothing.
class NoSession final : public SessionLink {
 public:
  void stage_window(const std::string&, const core::SavedWindow&) override {}
  void note_frame(std::uint32_t, const std::optional<core::WindowFrame>&) override {}
  void forget_window(std::uint32_t, const std::string&) override {}
  void write() override {}
};

// The registered link, else a NoSession.
std::shared_ptr<SessionLink> session_link(shell::App& app);

// The decimal number after the last "-" of a window label (one optional leading "+", digits
// only, fitting 32 bits); 0 for anything else, "main" included.
std::uint32_t window_number(std::string_view label);

// The window's frame in points, or none when its position or size can't be read.
std::optional<core::WindowFrame> window_frame(const shell::Window& window);

}  // namespace ot::session
