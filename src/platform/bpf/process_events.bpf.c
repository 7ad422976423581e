// Process starts, program changes and ends, taken inside the kernel as they happen: the parent,
// ids, argument vector, working folder and executable are read at the exec itself, so a program
// that ends at once is still reported as itself. Raw tracepoints (the scheduler's fork, exec and
// exit) feed one ring buffer, whose single order keeps a fork before its exec before its exit.
#include "process_events.h"
#include "kernel.h"

OT_KERNEL_STRUCTS_BEGIN
typedef struct {
  __u32 val;
} kuid_t;
typedef struct {
  __u32 val;
} kgid_t;
typedef struct {
  int counter;
} atomic_t;
struct qstr {
  const unsigned char* name;
};
struct dentry {
  struct dentry* d_parent;
  struct qstr d_name;
};
struct vfsmount {
  struct dentry* mnt_root;
};
struct mount {
  struct mount* mnt_parent;
  struct dentry* mnt_mountpoint;
  struct vfsmount mnt;
};
struct path {
  struct vfsmount* mnt;
  struct dentry* dentry;
};
struct file {
  struct path f_path;
};
struct fs_struct {
  struct path pwd;
};
struct mm_struct {
  unsigned long arg_start;
  unsigned long arg_end;
  struct file* exe_file;
};
struct cred {
  kuid_t uid;
  kgid_t gid;
  kuid_t euid;
  kgid_t egid;
};
struct signal_struct {
  atomic_t live;
};
struct task_struct {
  int pid;
  int tgid;
  int exit_code;
  unsigned long long start_boottime;
  struct task_struct* real_parent;
  const struct cred* cred;
  struct mm_struct* mm;
  struct fs_struct* fs;
  struct signal_struct* signal;
};
OT_KERNEL_STRUCTS_END

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 32 * 1024 * 1024);
} events SEC(".maps");

// Records the ring buffer had no room for; the reader reports the loss where it sees it grow.
__u64 lost_events = 0;

static __always_inline void fill_header(struct ot_proc_header* h, struct task_struct* task,
                                        __u32 kind) {
  h->kind = kind;
  h->pid = BPF_CORE_READ(task, tgid);
  h->parent = BPF_CORE_READ(task, real_parent, tgid);
  h->ruid = BPF_CORE_READ(task, cred, uid.val);
  h->euid = BPF_CORE_READ(task, cred, euid.val);
  h->rgid = BPF_CORE_READ(task, cred, gid.val);
  h->egid = BPF_CORE_READ(task, cred, egid.val);
  h->exit_code = 0;
  h->start_boottime = BPF_CORE_READ(task, start_boottime);
  h->argv_len = 0;
  h->cwd_len = 0;
  h->exe_len = 0;
  h->flags = 0;
}

// Writes the path's names from the leaf up, crossing each mount to the one it sits on, until the
// root of the mount tree. Returns the bytes written; sets *truncated when the path is longer
// or deeper than is kept.
static __always_inline __u16 walk_path(struct dentry* dentry, struct vfsmount* vfsmnt, char* buf,
                                       int* truncated) {
  struct mount* mnt = (void*)vfsmnt - bpf_core_field_offset(struct mount, mnt);
  __u32 off = 0;
  *truncated = 1;
  for (int i = 0; i < OT_PROC_PATH_DEPTH; i++) {
    struct dentry* mnt_root = BPF_CORE_READ(mnt, mnt.mnt_root);
    struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
    if (dentry == mnt_root) {
      struct mount* up = BPF_CORE_READ(mnt, mnt_parent);
      if (up == mnt) {
        *truncated = 0;
        break;
      }
      dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
      mnt = up;
      continue;
    }
    // A root that is not its mount's (a folder cut off from the tree): as far as it goes.
    if (dentry == parent) {
      *truncated = 0;
      break;
    }
    if (off >= OT_PROC_PATH_CAP) break;
    const unsigned char* name = BPF_CORE_READ(dentry, d_name.name);
    long n =
        bpf_probe_read_kernel_str(buf + (off & (OT_PROC_PATH_CAP - 1)), OT_PROC_NAME_CAP, name);
    if (n <= 0) break;
    off += n;
    dentry = parent;
  }
  return off > OT_PROC_PATH_BUF ? OT_PROC_PATH_BUF : off;
}

static __always_inline void take_exe(struct task_struct* task, struct ot_proc_header* h,
                                     char* exe) {
  struct file* file = BPF_CORE_READ(task, mm, exe_file);
  if (!file) return;
  int truncated = 0;
  h->exe_len = walk_path(BPF_CORE_READ(file, f_path.dentry), BPF_CORE_READ(file, f_path.mnt), exe,
                         &truncated);
  if (truncated) h->flags |= OT_PROC_EXE_TRUNCATED;
}

SEC("raw_tracepoint/sched_process_fork")
int ot_process_fork(struct bpf_raw_tracepoint_args* ctx) {
  struct task_struct* child = (struct task_struct*)ctx->args[1];
  // A new thread joins its creator's group: not a new process.
  if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid)) return 0;
  struct ot_proc_fork* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __sync_fetch_and_add(&lost_events, 1);
    return 0;
  }
  fill_header(&e->h, child, OT_PROC_EVENT_FORK);
  take_exe(child, &e->h, e->exe);
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("raw_tracepoint/sched_process_exec")
int ot_process_exec(struct bpf_raw_tracepoint_args* ctx) {
  struct task_struct* task = (struct task_struct*)ctx->args[0];
  struct ot_proc_exec* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __sync_fetch_and_add(&lost_events, 1);
    return 0;
  }
  fill_header(&e->h, task, OT_PROC_EVENT_EXEC);
  take_exe(task, &e->h, e->exe);

  int truncated = 0;
  e->h.cwd_len = walk_path(BPF_CORE_READ(task, fs, pwd.dentry), BPF_CORE_READ(task, fs, pwd.mnt),
                           e->cwd, &truncated);
  if (truncated) e->h.flags |= OT_PROC_CWD_TRUNCATED;

  // The new image's arguments sit on its fresh stack, written by the exec just now.
  unsigned long start = BPF_CORE_READ(task, mm, arg_start);
  unsigned long end = BPF_CORE_READ(task, mm, arg_end);
  __u64 len = end > start ? end - start : 0;
  if (len > OT_PROC_ARGV_CAP) {
    len = OT_PROC_ARGV_CAP;
    e->h.flags |= OT_PROC_ARGV_TRUNCATED;
  }
  if (len > 0 && bpf_probe_read_user(e->argv, len, (const void*)start) == 0) {
    e->h.argv_len = len;
  } else if (len > 0) {
    e->h.flags |= OT_PROC_ARGV_UNREAD;
  }
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("raw_tracepoint/sched_process_exit")
int ot_process_exit(struct bpf_raw_tracepoint_args* ctx) {
  struct task_struct* task = (struct task_struct*)ctx->args[0];
  // The process ends with its last thread; its wait status is that thread's exit code.
  if (BPF_CORE_READ(task, signal, live.counter) != 0) return 0;
  struct ot_proc_header* e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    __sync_fetch_and_add(&lost_events, 1);
    return 0;
  }
  fill_header(e, task, OT_PROC_EVENT_EXIT);
  e->exit_code = BPF_CORE_READ(task, exit_code);
  bpf_ringbuf_submit(e, 0);
  return 0;
}
