#include "terminals/pty_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "platform/thread.hpp"

namespace ot::terminals {
namespace {

using namespace std::chrono_literals;

constexpr auto kEndPoll = 50ms;
// After the grace of a hang-up and the kill that follows it, how long an ended terminal's child
// is waited for before it is left to the reaper.
constexpr auto kReapLimit = 5s;
// How long the output that follows the child's end is read at the most.
constexpr auto kRestLimit = 500ms;

// Takes up the channels a reloaded page offered, sending it what the terminal showed so far
// before anything newer: the page's screen picks up where the terminal is. The tail is appended
// to on this thread only, so nothing falls between the two or comes twice.
void take_offer(ReaderInputs& in) {
  if (!in.link) return;
  auto offered = in.link->take();
  if (!offered) return;
  in.on_data = std::move(offered->data);
  in.on_exit = std::move(offered->exit);
  const OutputTail::Copy shown = in.tail->copy_since(0);
  if (!in.on_data->send(std::as_bytes(std::span(shown.bytes))).has_value()) in.on_data.reset();
}

// Hands one chunk on; false when the page's channel is gone.
bool deliver(ReaderInputs& in, std::span<const std::byte> chunk) {
  take_offer(in);
  in.tail->append(chunk);
  if (in.log) {
    in.log->scan(in.id, chunk);
    if (in.vm_terminal && in.log->take_vm_unreachable(in.id) && in.vm_unreachable) {
      in.vm_unreachable(in.id);
    }
  }
  if (in.on_data && in.on_data->send(chunk).has_value()) return true;
  in.on_data.reset();
  return false;
}

// Once the child has ended, what it wrote last may still be on its way through the terminal, and
// a job it left in the background may hold the terminal open for as long as that job runs: read
// until the terminal closes or stays quiet for a poll period, and never longer than a bound, so
// that neither a quiet nor a chatty job holds up the terminal's end.
void read_rest(ReaderInputs& in, std::span<std::byte> buffer) {
  PtyIo& io = *in.io;
  const auto until = std::chrono::steady_clock::now() + kRestLimit;
  while (!io.forgotten()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    const platform::IoResult r = io.master().read(buffer);
    if (r.status == platform::IoStatus::Closed) return;
    if (r.status == platform::IoStatus::Ok) {
      if (!deliver(in, buffer.first(r.bytes))) return;
      continue;
    }
    const platform::Readiness ready =
        platform::wait_for_pty(io.master(), false, io.wakeup(), std::min(left, kEndPoll));
    if (ready.timed_out) return;
    if (ready.woken) io.wakeup().clear();
  }
}

void read_until_end(ReaderInputs& in) {
  std::vector<std::byte> buffer(kReadChunk);
  PtyIo& io = *in.io;
  auto next_end_check = std::chrono::steady_clock::now() + kEndPoll;
  while (!io.forgotten()) {
    take_offer(in);
    if (!in.on_data) return;
    const platform::IoResult r = io.master().read(buffer);
    if (r.status == platform::IoStatus::Closed) return;
    if (r.status == platform::IoStatus::Ok) {
      if (!deliver(in, std::span(buffer).first(r.bytes))) return;
      if (io.wants_write()) io.drain();
      (void)io.kill_when_due();
      // A job left in the background may keep the output coming after the child has ended.
      if (const auto now = std::chrono::steady_clock::now(); now >= next_end_check) {
        if (io.child().has_ended()) {
          read_rest(in, buffer);
          return;
        }
        next_end_check = now + kEndPoll;
      }
      continue;
    }
    // Nothing to read: wait for output, room for queued input, a wake-up, a due kill or the
    // child's end.
    const auto kill_in = io.kill_when_due();
    const platform::Readiness ready =
        platform::wait_for_pty(io.master(), io.wants_write(), io.wakeup(), io.child(), kill_in);
    if (ready.woken) io.wakeup().clear();
    if (ready.writable) io.drain();
    if (ready.child_ended) {
      read_rest(in, buffer);
      return;
    }
  }
}

// While the page is gone nothing is read, so the program is paused by the kernel as behind a
// page that doesn't draw, and its output waits in the terminal for the reloaded page. True once
// a reloaded page took the terminal up; false when it ended or its window closed first.
bool await_page(ReaderInputs& in) {
  PtyIo& io = *in.io;
  while (!io.forgotten() && !io.child().has_ended()) {
    take_offer(in);
    if (in.on_data) return true;
    (void)io.kill_when_due();
    io.child().wait_for_exit(kEndPoll);
  }
  return false;
}

// The child of a terminal whose window went away: reaped here within a bound.
void reap_forgotten(PtyIo& io) {
  const auto limit = std::chrono::steady_clock::now() + PtyIo::kKillGrace + kReapLimit;
  while (std::chrono::steady_clock::now() < limit) {
    auto exited = io.child().try_wait();
    if (!exited || *exited) return;
    (void)io.kill_when_due();
    io.child().wait_for_exit(kEndPoll);
  }
}

int wait_for_end(const ReaderInputs& in) {
  for (;;) {
    const PtyEnd end = in.registry->check_end(in.id);
    switch (end.state) {
      case PtyEnd::State::Gone:
        reap_forgotten(*in.io);
        return 0;
      case PtyEnd::State::Ended:
        return end.code;
      case PtyEnd::State::Running:
        break;
    }
    (void)in.io->kill_when_due();
    // Instead of a blind sleep: back as soon as the child ends, or after the poll period.
    in.io->child().wait_for_exit(kEndPoll);
  }
}

}  // namespace

void run_pty_reader(ReaderInputs in) {
  do {
    read_until_end(in);
  } while (!in.on_data && await_page(in));
  const int code = wait_for_end(in);
  in.token_file.reset();
  if (in.log) in.log->terminal_ended(in.id);
  take_offer(in);
  if (in.on_exit) (void)in.on_exit->send_json(code);
}

std::expected<void, std::string> start_pty_reader(ReaderInputs inputs) {
  const std::string name = fmt::format("pty-{}", inputs.id);
  return platform::start_named_thread(
      name, [in = std::move(inputs)]() mutable { run_pty_reader(std::move(in)); });
}

}  // namespace ot::terminals
