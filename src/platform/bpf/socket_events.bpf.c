// Sockets with their process at the moment they are used: a connect that went through, an
// accepted connection, a UDP socket's sends and a TCP socket's end with its final counts. Each
// socket's owner is taken where the process itself runs (the system calls, the send, the
// handshake's start) and kept by socket address, because the state changes that packets drive
// (a handshake's completion, a remote close) run in whatever task the packet interrupted.
// Every program sits on a raw tracepoint, which the kernel attaches by name: unlike the
// tracepoints' perf events, that needs no tracefs mounted to find a tracepoint's id.
#include "socket_events.h"
#include "kernel.h"

#include <bpf/bpf_endian.h>

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define TCP_ESTABLISHED 1
#define TCP_SYN_SENT 2
#define TCP_SYN_RECV 3
#define TCP_CLOSE 7
#define TCP_LISTEN 10
#define EINPROGRESS 115

char LICENSE[] SEC("license") = "GPL";

OT_KERNEL_STRUCTS_BEGIN
struct in6_addr {
  union {
    __u8 u6_addr8[16];
  } in6_u;
};
struct ns_common {
  unsigned int inum;
};
struct net {
  struct ns_common ns;
};
typedef struct {
  struct net* net;
} possible_net_t;
struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  unsigned long skc_flags;
  possible_net_t skc_net;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
};
struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
};
struct tcp_sock {
  __u64 bytes_sent;
  __u64 bytes_received;
};
enum sock_flags {
  SOCK_DONE = 1,
};
struct socket {
  struct sock* sk;
};
struct file {
  void* private_data;
};
struct fdtable {
  unsigned int max_fds;
  struct file** fd;
};
struct files_struct {
  struct fdtable* fdt;
};
// The system call's saved registers: its number and first argument outlive its return.
#if defined(__TARGET_ARCH_x86)
struct pt_regs {
  unsigned long di;
  unsigned long orig_ax;
};
#elif defined(__TARGET_ARCH_arm64)
struct pt_regs {
  __u64 orig_x0;
  __s32 syscallno;
};
#endif
struct task_struct {
  struct files_struct* files;
  struct task_struct* group_leader;
  char comm[16];
};
OT_KERNEL_STRUCTS_END

#if defined(__TARGET_ARCH_x86)
#define NR_CONNECT 42
#define NR_ACCEPT 43
#define NR_ACCEPT4 288
#define SYSCALL_NR(regs) BPF_CORE_READ(regs, orig_ax)
#define SYSCALL_ARG1(regs) BPF_CORE_READ(regs, di)
#elif defined(__TARGET_ARCH_arm64)
#define NR_CONNECT 203
#define NR_ACCEPT 202
#define NR_ACCEPT4 242
#define SYSCALL_NR(regs) BPF_CORE_READ(regs, syscallno)
#define SYSCALL_ARG1(regs) BPF_CORE_READ(regs, orig_x0)
#else
#error "the system call numbers of this architecture are not known here"
#endif

struct owner {
  __u32 pid, uid;
  char comm[16];
  // What was last announced of a UDP socket, so that only a change of owner or ends is sent.
  __u16 local_port, remote_port;
};

struct listen_key {
  __u32 netns;
  __u16 port;
  __u16 family;
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4 << 20);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct owner);
} owners SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, struct listen_key);
  __type(value, struct owner);
} listeners SEC(".maps");

// Events the ring had no room for, counted so the reader can say so.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

static __always_inline struct ot_socket_event* reserve(void) {
  struct ot_socket_event* e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
  if (!e) {
    __u32 zero = 0;
    __u64* count = bpf_map_lookup_elem(&lost, &zero);
    if (count) *count += 1;
  }
  return e;
}

static __always_inline void current_owner(struct owner* o) {
  __builtin_memset(o, 0, sizeof *o);
  o->pid = bpf_get_current_pid_tgid() >> 32;
  o->uid = (__u32)bpf_get_current_uid_gid();
  // The process's name, as /proc gives it, not the calling thread's own.
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct task_struct* leader = BPF_CORE_READ(task, group_leader);
  if (!leader || bpf_probe_read_kernel_str(o->comm, sizeof o->comm, &leader->comm) < 0) {
    bpf_get_current_comm(o->comm, sizeof o->comm);
  }
}

static __always_inline struct sock* socket_of_descriptor(__u64 fd) {
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  struct fdtable* table = BPF_CORE_READ(task, files, fdt);
  if (!table || fd >= BPF_CORE_READ(table, max_fds)) return 0;
  struct file** files = BPF_CORE_READ(table, fd);
  struct file* file = 0;
  if (bpf_probe_read_kernel(&file, sizeof file, &files[fd]) || !file) return 0;
  struct socket* socket = BPF_CORE_READ(file, private_data);
  return socket ? BPF_CORE_READ(socket, sk) : 0;
}

static __always_inline __u32 netns_of(struct sock* sk) {
  return BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
}

// The socket's ends as they stand; false for a family other than the internet's.
static __always_inline int read_ends(struct ot_socket_event* e, struct sock* sk) {
  const unsigned short family = BPF_CORE_READ(sk, __sk_common.skc_family);
  e->local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
  e->remote_port = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
  e->netns = netns_of(sk);
  if (family == AF_INET) {
    e->family = 4;
    const __be32 local = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    const __be32 remote = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    __builtin_memcpy(e->local, &local, 4);
    __builtin_memcpy(e->remote, &remote, 4);
    return 1;
  }
  if (family == AF_INET6) {
    e->family = 6;
    BPF_CORE_READ_INTO(&e->local, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
    BPF_CORE_READ_INTO(&e->remote, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr8);
    return 1;
  }
  return 0;
}

static __always_inline void put_owner(struct ot_socket_event* e, const struct owner* o) {
  e->pid = o->pid;
  e->uid = o->uid;
  __builtin_memcpy(e->comm, o->comm, sizeof e->comm);
}

// A socket handed to a process by a system call: it owns it from now on.
static __always_inline void announce(struct sock* sk, __u8 kind) {
  if (!sk) return;
  const __u16 proto = BPF_CORE_READ(sk, sk_protocol);
  if (proto != IPPROTO_TCP && proto != IPPROTO_UDP) return;
  struct ot_socket_event* e = reserve();
  if (!e) return;
  __builtin_memset(e, 0, sizeof *e);
  if (!read_ends(e, sk)) {
    bpf_ringbuf_discard(e, 0);
    return;
  }
  struct owner o;
  current_owner(&o);
  o.local_port = e->local_port;
  o.remote_port = e->remote_port;
  __u64 key = (__u64)sk;
  bpf_map_update_elem(&owners, &key, &o, BPF_ANY);
  e->sk = key;
  e->kind = kind;
  e->proto = proto;
  put_owner(e, &o);
  bpf_ringbuf_submit(e, 0);
}

// Every system call's return passes here (its arguments are read only for the three it cares
// about): a connect that went through or, non-blocking, answered EINPROGRESS once its SYN was
// out and its port chosen; an accept's new descriptor.
SEC("raw_tracepoint/sys_exit")
int on_sys_exit(struct bpf_raw_tracepoint_args* ctx) {
  struct pt_regs* regs = (struct pt_regs*)ctx->args[0];
  const long ret = (long)ctx->args[1];
  const long nr = SYSCALL_NR(regs);
  if (nr == NR_CONNECT) {
    if (ret != 0 && ret != -EINPROGRESS) return 0;
    announce(socket_of_descriptor(SYSCALL_ARG1(regs)), OT_SOCKET_CONNECT);
  } else if (nr == NR_ACCEPT || nr == NR_ACCEPT4) {
    if (ret < 0) return 0;
    announce(socket_of_descriptor((__u64)ret), OT_SOCKET_ACCEPT);
  }
  return 0;
}

// inet_sock_set_state(sk, oldstate, newstate)
SEC("raw_tracepoint/inet_sock_set_state")
int on_set_state(struct bpf_raw_tracepoint_args* ctx) {
  struct sock* sk = (struct sock*)ctx->args[0];
  const int from = (int)ctx->args[1], to = (int)ctx->args[2];
  if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP) return 0;
  const unsigned short family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != AF_INET && family != AF_INET6) return 0;
  __u64 key = (__u64)sk;
  const __u16 sport = BPF_CORE_READ(sk, __sk_common.skc_num);
  if (to == TCP_SYN_SENT || to == TCP_LISTEN) {
    // Both happen in the system call of the process that owns the socket.
    struct owner o;
    current_owner(&o);
    if (to == TCP_SYN_SENT) {
      bpf_map_update_elem(&owners, &key, &o, BPF_ANY);
    } else {
      struct listen_key l = {netns_of(sk), sport, family};
      bpf_map_update_elem(&listeners, &l, &o, BPF_ANY);
    }
    return 0;
  }
  const int connected = to == TCP_ESTABLISHED && from == TCP_SYN_SENT;
  const int accepted_here = to == TCP_ESTABLISHED && from == TCP_SYN_RECV;
  const int closed = to == TCP_CLOSE && from != TCP_LISTEN && from != TCP_CLOSE;
  if (!connected && !accepted_here && !closed) return 0;

  struct owner* o = 0;
  if (accepted_here) {
    // The new socket is the listener's until a process accepts it.
    struct listen_key l = {netns_of(sk), sport, family};
    o = bpf_map_lookup_elem(&listeners, &l);
    if (!o) return 0;
    struct owner copy = *o;
    bpf_map_update_elem(&owners, &key, &copy, BPF_ANY);
  } else {
    o = bpf_map_lookup_elem(&owners, &key);
  }
  if (connected && !o) return 0;

  struct ot_socket_event* e = reserve();
  if (!e) {
    if (closed) bpf_map_delete_elem(&owners, &key);
    return 0;
  }
  __builtin_memset(e, 0, sizeof *e);
  read_ends(e, sk);
  e->sk = key;
  e->proto = IPPROTO_TCP;
  e->old_state = from;
  if (o) put_owner(e, o);
  if (closed) {
    e->kind = OT_SOCKET_CLOSE;
    struct tcp_sock* tp = (struct tcp_sock*)sk;
    e->bytes_sent = BPF_CORE_READ(tp, bytes_sent);
    e->bytes_received = BPF_CORE_READ(tp, bytes_received);
    // A FIN received marks the socket done and was counted as a byte.
    const unsigned long flags = BPF_CORE_READ(sk, __sk_common.skc_flags);
    const int done = bpf_core_enum_value(enum sock_flags, SOCK_DONE);
    if ((flags >> done) & 1 && e->bytes_received > 0) e->bytes_received -= 1;
    bpf_map_delete_elem(&owners, &key);
  } else {
    e->kind = connected ? OT_SOCKET_CONNECT : OT_SOCKET_ACCEPT;
  }
  bpf_ringbuf_submit(e, 0);
  return 0;
}

// Sends on UDP sockets: an unconnected socket gets its port at its first send, so this is where
// a sendto-only client becomes known. Only a new owner or new ends are reported.
// sock_send_length(sk, ret, flags)
SEC("raw_tracepoint/sock_send_length")
int on_send(struct bpf_raw_tracepoint_args* ctx) {
  struct sock* sk = (struct sock*)ctx->args[0];
  if ((int)ctx->args[1] < 0 || BPF_CORE_READ(sk, sk_protocol) != IPPROTO_UDP) return 0;
  const unsigned short family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != AF_INET && family != AF_INET6) return 0;
  __u64 key = (__u64)sk;
  const __u32 pid = bpf_get_current_pid_tgid() >> 32;
  const __u16 local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
  const __u16 remote_port = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
  struct owner* known = bpf_map_lookup_elem(&owners, &key);
  if (known && known->pid == pid && known->local_port == local_port &&
      known->remote_port == remote_port) {
    return 0;
  }
  announce(sk, OT_SOCKET_SEND);
  return 0;
}
