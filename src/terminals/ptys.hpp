// The terminal registry: every running terminal by id, behind one mutex, with the operations
// other modules use (lookup, busy check, children, send) and the window-checked page commands.
// Made once by the program's entry and shared until the process ends; any thread. The lock is
// held only to find entries; writes, /proc reads and waits happen after it is released.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_terminals.hpp"
#include "platform/pty.hpp"
#include "terminals/output_tail.hpp"
#include "terminals/pty_io.hpp"
#include "terminals/pty_link.hpp"

namespace ot::terminals {

struct Pty {
  std::string window;         // label of the window whose page started it
  std::string program;        // the configured shell's path; "bash" for VM terminals
  std::shared_ptr<PtyIo> io;  // master, writer and child
  std::shared_ptr<OutputTail> tail;
  bool sandboxed = false;
  bool vm_terminal = false;
  bool integrated = false;
  std::string pane;               // the page's name for the pane that shows it; may be empty
  std::shared_ptr<PtyLink> link;  // the page's channels, replaced when the page reloads
};

// A terminal a reloaded page can show again.
struct PtyAttachable {
  std::uint32_t id = 0;
  std::string pane;
};

// A copy of a terminal's record; holding it keeps nothing locked.
struct PtyRecord {
  std::string window;
  std::string program;
  std::shared_ptr<OutputTail> tail;
  bool sandboxed = false;
  bool vm_terminal = false;
  bool integrated = false;
};

struct PtyChild {
  std::uint32_t id = 0;
  std::string window;
  std::uint32_t pid = 0;
};

// What the reader thread finds when it asks after its ended terminal.
struct PtyEnd {
  enum class State { Gone, Running, Ended } state = State::Gone;
  int code = 0;
};

class Ptys final : public app::WindowTerminals {
 public:
  Ptys() = default;
  Ptys(const Ptys&) = delete;
  Ptys& operator=(const Ptys&) = delete;

  // The next terminal id: 1, 2, 3 ... for the life of the process, never reused.
  std::uint32_t take_id();
  void insert(std::uint32_t id, Pty pty);

  // The page's commands: silent when the terminal is missing or belongs to another window.
  void write_from(const std::string& window, std::uint32_t id, std::string_view data);
  void kill_from(const std::string& window, std::uint32_t id);
  void resize_from(const std::string& window, std::uint32_t id, platform::PtySize size);

  // A reloaded page's terminals: every terminal of the window, in id order.
  std::vector<PtyAttachable> attachable(const std::string& window) const;
  // Hands a terminal of the window to a reloaded page's channels (its reader sends what the
  // terminal showed first) at the page's size; false when there is no such terminal.
  bool attach_from(const std::string& window, std::uint32_t id, PtyLink::Channels channels,
                   platform::PtySize size);

  // The reader thread, once its output ended: removes the entry when the child has ended.
  PtyEnd check_end(std::uint32_t id);

  // pty_info: the pid to look at (the foreground group's leader, else the child), for a
  // terminal of this window.
  std::optional<pid_t> inspection_pid(const std::string& window, std::uint32_t id) const;

  // Before the process image is replaced: every terminal hung up and its child reaped here, the
  // kill grace and a short bound at most. The new image couldn't reap children it never started.
  void end_all_and_reap();

  // app::WindowTerminals
  void end_window(const std::string& label) override;
  std::vector<std::string> busy_programs() override;

 private:
  friend std::optional<PtyRecord> pty_lookup(const Ptys& ptys, std::uint32_t id);
  friend std::vector<std::string> ptys_busy(const Ptys& ptys,
                                            const std::optional<std::string>& window,
                                            const std::optional<std::vector<std::uint32_t>>& ids);
  friend std::vector<PtyChild> ptys_children(const Ptys& ptys);
  friend bool pty_send(Ptys& ptys, std::uint32_t id, std::string_view bytes);

  // The terminal's I/O when it exists and belongs to window.
  std::shared_ptr<PtyIo> io_for(const std::string& window, std::uint32_t id) const;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Pty> terminals_;
  std::atomic<std::uint32_t> id_counter_{0};
};

std::optional<PtyRecord> pty_lookup(const Ptys& ptys, std::uint32_t id);

// The programs in the foreground of busy terminals (those whose foreground group is not the
// shell's own), in id order, duplicates kept; VM terminals never count. A window and an id list
// narrow the terminals looked at.
std::vector<std::string> ptys_busy(const Ptys& ptys, const std::optional<std::string>& window,
                                   const std::optional<std::vector<std::uint32_t>>& ids);

std::vector<PtyChild> ptys_children(const Ptys& ptys);

// Queues bytes for a terminal of any window; false when it doesn't exist or takes no more.
bool pty_send(Ptys& ptys, std::uint32_t id, std::string_view bytes);

// The program name of a process, without folders and a login shell's leading dashes.
std::optional<std::string> process_name(pid_t pid);

}  // namespace ot::terminals
