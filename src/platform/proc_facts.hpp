// Facts about other processes, read from the system's process table: program name, working
// folder, argument list and the fields of its stat line. Any thread; nothing is cached. Callers:
// the terminal registry's busy checks and terminal info, the control socket's peer identity and
// the audit helper's process table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

// The process's program name as the kernel keeps it (at most 15 bytes); none when the process
// is gone or can't be looked at.
std::optional<std::string> process_comm(pid_t pid);

// The process's working folder; none when it can't be read or the folder has been deleted.
std::optional<std::string> process_cwd(pid_t pid);

// The process's argument list, the program first; none when it can't be read.
std::optional<std::vector<std::string>> process_arguments(pid_t pid);

// A whole file of the process table (or any small system file), read to its end; none when it
// can't be opened or read.
std::optional<std::string> read_process_file(const std::string& path);

// The same for a file of the process table that the kernel writes a page of whole lines at a
// time (a stat line, a children list, a socket table): a read that leaves room for another line
// was its last, so the read that would only find the end is saved. Some tables walk all their
// sockets again for that read.
std::optional<std::string> read_process_lines(const std::string& path);

// What this program reads of a process's stat line: the short name, the state letter, the
// parent, the number of threads and the start in clock ticks since boot; none when the process
// is gone or the line is not understood.
struct ProcessStat {
  std::string comm;
  char state = '?';
  int ppid = 0;
  int threads = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<ProcessStat> process_stat(pid_t pid);
// The same from the text of a stat line already read.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The path of this program's own executable, or the system's sentence.
std::expected<std::string, std::string> own_executable();

// The executable file `name` in the folder of `program`, when there is one: an installed program
// runs its helper tools from beside itself.
std::optional<std::string> program_beside(const std::string& program, std::string_view name);

}  // namespace ot::platform
