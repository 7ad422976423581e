/*
 * Keeps the table of running terminals and answers for them to the pages and the reader threads
 * under one mutex. Calls made for a page pass its window, and another window's terminal is treated
 * like an unknown one. Where a terminal is acted on, its shared_ptr is often copied out under the
 * lock and used after it, so an entry erased meanwhile doesn't take the PtyIo away. Entries leave
 * through check_end once the child is done, or through end_window and end_all_and_reap.
 */
#include "terminals/ptys.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/proc_facts.hpp"

namespace ot::terminals {

namespace {

using namespace std::chrono_literals;

// After a hang-up's grace and the kill that follows it, how long a child is still waited for.
constexpr auto kReapBound = 1s;
// Also bounds how late a due kill is sent, as the loop looks for one before each wait.
constexpr auto kReapPoll = 50ms;

}  // namespace

// fetch_add returns the old value, so a counter at 0 gives id 1. Relaxed order is enough: ids must
// differ, and no other data is published through them.
std::uint32_t Ptys::take_id() {
  return id_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Ptys::insert(std::uint32_t id, Pty pty) {
  std::lock_guard lock(mutex_);
  terminals_.insert_or_assign(id, std::move(pty));
}

// Null for an unknown id and for another window's alike, so the caller can't tell them apart.
std::shared_ptr<PtyIo> Ptys::io_for(const std::string& window, std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(id);
  if (it == terminals_.end() || it->second.window != window) return nullptr;
  return it->second.io;
}

void Ptys::write_from(const std::string& window, std::uint32_t id, std::string_view data) {
  // Written after the lock is released: the queue never blocks, and a terminal that doesn't
  // read must not hold up every other user of the registry.
  if (auto io = io_for(window, id)) (void)io->write(data);
}

// Starts the end without waiting for it: the entry stays until the reader's check_end finds the
// child gone.
void Ptys::kill_from(const std::string& window, std::uint32_t id) {
  if (auto io = io_for(window, id)) io->hang_up();
}

void Ptys::resize_from(const std::string& window, std::uint32_t id, platform::PtySize size) {
  if (auto io = io_for(window, id)) (void)io->master().resize(size);
}

std::vector<PtyAttachable> Ptys::attachable(const std::string& window) const {
  std::lock_guard lock(mutex_);
  std::vector<PtyAttachable> found;
  for (const auto& [id, pty] : terminals_) {
    // A terminal without a link can't take new channels; attach_from refuses it by the same test.
    if (pty.window == window && pty.link) found.push_back({id, pty.pane});
  }
  return found;
}

// False means nothing was touched. True means the offer was placed, not that the reader has taken
// it up yet.
bool Ptys::attach_from(const std::string& window, std::uint32_t id, PtyLink::Channels channels,
                       platform::PtySize size) {
  std::shared_ptr<PtyIo> io;
  std::shared_ptr<PtyLink> link;
  {
    std::lock_guard lock(mutex_);
    auto it = terminals_.find(id);
    if (it == terminals_.end() || it->second.window != window || !it->second.link) return false;
    io = it->second.io;
    link = it->second.link;
  }
  // The size first: the program redraws for it after the text the page is sent.
  (void)io->master().resize(size);
  link->offer(std::move(channels));
  // Comes after the offer: a reader woken earlier could look, find nothing and go back to waiting.
  io->wakeup().notify();
  return true;
}

// The reader repeats this while the answer is Running. Seeing the end and erasing the entry happen
// under one lock, so the exit code is given out once.
PtyEnd Ptys::check_end(std::uint32_t id) {
  std::optional<Pty> removed;  // destroyed after the lock is released
  PtyEnd end;
  {
    std::lock_guard lock(mutex_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return end;
    auto exited = it->second.io->child().try_wait();
    if (exited && !*exited) {
      end.state = PtyEnd::State::Running;
      return end;
    }
    end.state = PtyEnd::State::Ended;
    // A child whose state can't be had counts as ended with code 0, or its reader would keep
    // polling.
    end.code = exited ? **exited : 0;
    removed = std::move(it->second);
    terminals_.erase(it);
  }
  return end;
}

std::optional<pid_t> Ptys::inspection_pid(const std::string& window, std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(id);
  if (it == terminals_.end() || it->second.window != window) return std::nullopt;
  // The foreground leader comes first, such as an editor started from the shell; the child is the
  // fallback.
  if (auto leader = it->second.io->master().foreground_leader()) return leader;
  const pid_t pid = it->second.io->child().pid();
  if (pid > 0) return pid;
  return std::nullopt;
}

// Doesn't wait for the children: each reader sees that its terminal is forgotten, leaves its loop
// and reaps the child itself.
void Ptys::end_window(const std::string& label) {
  // Outlives the lock below, so the entries are destroyed with the mutex free.
  std::vector<Pty> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = terminals_.begin(); it != terminals_.end();) {
      if (it->second.window != label) {
        ++it;
        continue;
      }
      it->second.io->hang_up();
      it->second.io->forget();
      removed.push_back(std::move(it->second));
      it = terminals_.erase(it);
    }
  }
}

void Ptys::end_all_and_reap() {
  std::vector<Pty> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, pty] : terminals_) {
      pty.io->hang_up();
      pty.io->forget();
      removed.push_back(std::move(pty));
    }
    terminals_.clear();
  }
  // One deadline for all terminals together. Each was hung up before the first wait, so their
  // graces run side by side, and ten stubborn children cost about one grace plus one second, not
  // ten.
  const auto limit = std::chrono::steady_clock::now() + PtyIo::kKillGrace + kReapBound;
  for (auto& pty : removed) {
    while (std::chrono::steady_clock::now() < limit) {
      auto exited = pty.io->child().try_wait();
      if (!exited || *exited) break;
      (void)pty.io->kill_when_due();
      pty.io->child().wait_for_exit(kReapPoll);
    }
  }
}

std::vector<std::string> Ptys::busy_programs() {
  return ptys_busy(*this, std::nullopt, std::nullopt);
}

// Returns a copy, since a reference into the table would dangle once check_end erases the entry.
std::optional<PtyRecord> pty_lookup(const Ptys& ptys, std::uint32_t id) {
  std::lock_guard lock(ptys.mutex_);
  auto it = ptys.terminals_.find(id);
  if (it == ptys.terminals_.end()) return std::nullopt;
  const Pty& pty = it->second;
  return PtyRecord{pty.window,    pty.program,     pty.tail,
                   pty.sandboxed, pty.vm_terminal, pty.integrated};
}

namespace {

// A light sandbox's shell is not the terminal's child: it runs below the walls' own processes
// (the child, become bubblewrap, and the reaper bubblewrap keeps inside), so a foreground
// leader whose way up to the child passes only through them is the shell itself.
bool is_walled_shell(pid_t leader, pid_t child) {
  pid_t at = leader;
  // Take child 100, a bwrap process 101 below it and shell 102. The first round finds parent 101,
  // named bwrap, and moves up; the second finds parent 100 and returns true. An editor 103 started
  // by that shell has parent 102, which isn't bwrap, so the answer is false.
  for (int depth = 0; depth < 2; ++depth) {
    const auto stat = platform::process_stat(at);
    if (!stat) return false;
    if (stat->ppid == child) return true;
    at = stat->ppid;
    const auto between = platform::process_stat(at);
    if (!between || between->comm != "bwrap") return false;
  }
  return false;
}

}  // namespace

// An absent filter lets everything through, while a list of ids that is present but empty matches
// nothing.
std::vector<std::string> ptys_busy(const Ptys& ptys, const std::optional<std::string>& window,
                                   const std::optional<std::vector<std::uint32_t>>& ids) {
  struct Seen {
    pid_t leader;
    pid_t child;
    bool walled;
  };
  std::vector<Seen> seen;
  {
    std::lock_guard lock(ptys.mutex_);
    for (const auto& [id, pty] : ptys.terminals_) {
      if (window && pty.window != *window) continue;
      if (ids && std::find(ids->begin(), ids->end(), id) == ids->end()) continue;
      // The child here is the attach client; the guest's programs aren't in the host's process
      // table.
      if (pty.vm_terminal) continue;
      const auto leader = pty.io->master().foreground_leader();
      const pid_t pid = pty.io->child().pid();
      if (!leader || pid <= 0) continue;
      // At its prompt the shell itself leads the foreground, so leader equals child and the
      // terminal counts as idle.
      if (*leader != pid) seen.push_back({*leader, pid, pty.sandboxed});
    }
  }
  // The process table is read outside the registry's lock.
  std::vector<std::string> names;
  for (const Seen& s : seen) {
    if (s.walled && is_walled_shell(s.leader, s.child)) continue;
    // The leader may have ended since the lock was released; it is then still listed, under the
    // general name.
    names.push_back(process_name(s.leader).value_or("a program"));
  }
  return names;
}

std::vector<PtyChild> ptys_children(const Ptys& ptys) {
  std::lock_guard lock(ptys.mutex_);
  std::vector<PtyChild> children;
  for (const auto& [id, pty] : ptys.terminals_) {
    const pid_t pid = pty.io->child().pid();
    // Tested before the cast, which would turn -1 into 4294967295.
    if (pid > 0) children.push_back({id, pty.window, static_cast<std::uint32_t>(pid)});
  }
  return children;
}

// Takes no window, unlike write_from. False stands for an unknown id as well as for a write that
// PtyIo turned down.
bool pty_send(Ptys& ptys, std::uint32_t id, std::string_view bytes) {
  std::shared_ptr<PtyIo> io;
  {
    std::lock_guard lock(ptys.mutex_);
    auto it = ptys.terminals_.find(id);
    if (it == ptys.terminals_.end()) return false;
    io = it->second.io;
  }
  return io->write(bytes);
}

// "-bash" gives "bash" and "/usr/bin/vim" gives "vim". Space is trimmed first, so that a dash
// behind it is still found at the front.
std::optional<std::string> process_name(pid_t pid) {
  const auto comm = platform::process_comm(pid);
  if (!comm) return std::nullopt;
  std::string_view name = *comm;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = name.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::nullopt;
  name = name.substr(begin, name.find_last_not_of(kSpace) - begin + 1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  // Reached by a name such as "-" or one that ends in a slash.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace ot::terminals
