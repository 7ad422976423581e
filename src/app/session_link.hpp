// What windows and the quit need of the saved session: staging a saved window for its page,
// noting frames, forgetting closed windows, the quitting flag and the write of session.json.
// The session store implements it; until then a store that keeps nothing stands in, with a
// real quitting flag. Main thread, except quitting(), which any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/state_read.hpp"
#include "platform/shell.hpp"

namespace ot::app {

class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Keeps a saved window's state for the window about to open under label.
  virtual void stage_window(const std::string& label, const core::SavedWindow& saved) = 0;
  // Records a window's frame under its number (nothing once quitting).
  virtual void note_frame(std::uint32_t number, const shell::Frame& frame) = 0;
  // Drops a closed window's staged state and entry; writes session.json when it had an entry.
  virtual void forget_window(std::uint32_t number, const std::string& label) = 0;
  // Writes session.json (a failure is the store's to report).
  virtual void write() = 0;
  bool quitting() const { return quitting_.load(); }
  void set_quitting() { quitting_.store(true); }

 private:
  std::atomic<bool> quitting_{false};
};

// Stands in until the session store is built: keeps no state and writes nothing.
class NoSession final : public SessionLink {
 public:
  void stage_window(const std::string&, const core::SavedWindow&) override {}
  void note_frame(std::uint32_t, const shell::Frame&) override {}
  void forget_window(std::uint32_t, const std::string&) override {}
  void write() override {}
};

// The registered link (the set-up registers one before any window opens).
std::shared_ptr<SessionLink> session_link(shell::App& app);

// The number of a window label term-<n>; none for any other text.
std::optional<std::uint32_t> window_number(const std::string& label);

}  // namespace ot::app
