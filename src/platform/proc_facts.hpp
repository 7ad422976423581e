// Facts about other processes of the person's account, read from the system's process table:
// program name, working folder and argument list. Any thread; nothing is cached. Callers: the
// terminal registry's busy checks and terminal info.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ot::platform {

// The process's program name as the kernel keeps it (at most 15 bytes); none when the process
// is gone or can't be looked at.
std::optional<std::string> process_comm(pid_t pid);

// The process's working folder; none when it can't be read or the folder has been deleted.
std::optional<std::string> process_cwd(pid_t pid);

// The process's argument list, the program first; none when it can't be read.
std::optional<std::vector<std::string>> process_arguments(pid_t pid);

// The path of this program's own executable, or the system's sentence.
std::expected<std::string, std::string> own_executable();

}  // namespace ot::platform
