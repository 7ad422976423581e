// A terminal's reader: the only reader of its PTY, run on the thread "pty-<id>". It keeps the
// output tail, hands each chunk to the command log's scanner, forwards it on the page's output
// channel (waiting while that channel's window is full, so a program that writes faster than
// the page draws is paused by the kernel), drains the terminal's write queue, and at the end
// (of the output, or of the child even while a job it left behind holds the terminal) removes
// the terminal and sends its exit code. Started by pty_spawn; never joined.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "terminals/output_tail.hpp"
#include "terminals/pty_io.hpp"
#include "terminals/ptys.hpp"
#include "terminals/terminal_hooks.hpp"
#include "terminals/token_file.hpp"

namespace ot::terminals {

struct ReaderInputs {
  std::uint32_t id = 0;
  std::shared_ptr<PtyIo> io;
  std::shared_ptr<OutputTail> tail;
  std::shared_ptr<shell::Channel> on_data;
  std::shared_ptr<shell::Channel> on_exit;
  std::shared_ptr<Ptys> registry;
  std::shared_ptr<TerminalLog> log;  // none: nothing is scanned
  bool vm_terminal = false;
  // Sends the vm-unreachable event to the terminal's window.
  std::function<void(std::uint32_t id)> vm_unreachable;
  // The command-log token's file, held until the terminal ends in case its shell never took it.
  std::optional<TokenFile> token_file;
  // Channels a reloaded page offers in place of on_data and on_exit; none: never replaced.
  std::shared_ptr<PtyLink> link;
};

// Size of the one buffer each reader reads into.
inline constexpr std::size_t kReadChunk = 65536;

// The reader's whole life, on the calling thread.
void run_pty_reader(ReaderInputs inputs);

// Starts run_pty_reader on the thread "pty-<id>"; the error is the system's sentence.
std::expected<void, std::string> start_pty_reader(ReaderInputs inputs);

}  // namespace ot::terminals
