// The records the process-event kernel program puts on its ring buffer, shared by the program
// and its reader in the platform layer. Every record starts with the same header; an exec
// carries the executable, working folder and argument vector after it, a fork the executable.
// A path is sent as its names from the leaf up, each ending in NUL, for the reader to reverse.
#pragma once

#include <linux/types.h>

#define OT_PROC_EVENT_FORK 1
#define OT_PROC_EVENT_EXEC 2
#define OT_PROC_EVENT_EXIT 3

// Bytes of argument vector taken at the exec; a longer one is marked truncated.
#define OT_PROC_ARGV_CAP 4096
// Path names: the part kept (a power of two, so an offset can be masked for the verifier) and
// the room one more name may take past it.
#define OT_PROC_PATH_CAP 2048
#define OT_PROC_NAME_CAP 256
#define OT_PROC_PATH_BUF (OT_PROC_PATH_CAP + OT_PROC_NAME_CAP)
// Folders walked up from a path's leaf before it is marked truncated.
#define OT_PROC_PATH_DEPTH 40

#define OT_PROC_ARGV_TRUNCATED 1
#define OT_PROC_CWD_TRUNCATED 2
#define OT_PROC_EXE_TRUNCATED 4
#define OT_PROC_ARGV_UNREAD 8

struct ot_proc_header {
  __u32 kind;
  __u32 pid;     // the process (thread group) id
  __u32 parent;  // its parent's process id
  __u32 ruid, euid, rgid, egid;
  __s32 exit_code;       // exit: the wait status
  __u64 start_boottime;  // nanoseconds since boot, as /proc's start time counts
  __u16 argv_len, cwd_len, exe_len;
  __u16 flags;
};

struct ot_proc_fork {
  struct ot_proc_header h;
  char exe[OT_PROC_PATH_BUF];
};

struct ot_proc_exec {
  struct ot_proc_header h;
  char exe[OT_PROC_PATH_BUF];
  char cwd[OT_PROC_PATH_BUF];
  char argv[OT_PROC_ARGV_CAP];
};
