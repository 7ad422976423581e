// Sockets with their process at the moment they are used: a connect that went through, an
// accepted connection, a UDP socket's sends and a TCP socket's end with its final counts. Each
// socket's owner is taken where the process itself runs (the system calls, the send, the
// handshake's start) and kept by socket address, because the state changes that packets drive
// (a handshake's completion, a remote close) run in whatever task the packet interrupted.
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
struct task_struct {
  struct files_struct* files;
  struct task_struct* group_leader;
  char comm[16];
};
OT_KERNEL_STRUCTS_END

// The tracepoints' records, as their format files lay them out.
struct syscall_enter_args {
  __u64 common;
  __s64 nr;
  __u64 args[6];
};
struct syscall_exit_args {
  __u64 common;
  __s64 nr;
  __s64 ret;
};
struct set_state_args {
  __u64 common;
  const void* skaddr;
  int oldstate;
  int newstate;
  __u16 sport, dport, family, protocol;
  __u8 saddr[4], daddr[4], saddr_v6[16], daddr_v6[16];
};
struct send_length_args {
  __u64 common;
  void* sk;
  __u16 family, protocol;
  int ret;
  int flags;
};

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

// The descriptor of a connect in progress, by thread.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, __u64);
  __type(value, __u64);
} connecting SEC(".maps");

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

SEC("tracepoint/syscalls/sys_enter_connect")
int on_connect_enter(struct syscall_enter_args* ctx) {
  __u64 tid = bpf_get_current_pid_tgid();
  __u64 fd = ctx->args[0];
  bpf_map_update_elem(&connecting, &tid, &fd, BPF_ANY);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_connect")
int on_connect_exit(struct syscall_exit_args* ctx) {
  __u64 tid = bpf_get_current_pid_tgid();
  __u64* fd = bpf_map_lookup_elem(&connecting, &tid);
  if (!fd) return 0;
  const __u64 descriptor = *fd;
  bpf_map_delete_elem(&connecting, &tid);
  // A non-blocking TCP connect answers EINPROGRESS once its SYN is out and its port chosen.
  if (ctx->ret != 0 && ctx->ret != -EINPROGRESS) return 0;
  announce(socket_of_descriptor(descriptor), OT_SOCKET_CONNECT);
  return 0;
}

static __always_inline int accepted(struct syscall_exit_args* ctx) {
  if (ctx->ret < 0) return 0;
  announce(socket_of_descriptor((__u64)ctx->ret), OT_SOCKET_ACCEPT);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_accept4")
int on_accept4_exit(struct syscall_exit_args* ctx) {
  return accepted(ctx);
}

SEC("tracepoint/syscalls/sys_exit_accept")
int on_accept_exit(struct syscall_exit_args* ctx) {
  return accepted(ctx);
}

// A state change's ends from the tracepoint's own fields.
static __always_inline void state_ends(struct ot_socket_event* e, const struct set_state_args* a) {
  e->local_port = a->sport;
  e->remote_port = a->dport;
  if (a->family == AF_INET) {
    e->family = 4;
    __builtin_memcpy(e->local, a->saddr, 4);
    __builtin_memcpy(e->remote, a->daddr, 4);
  } else {
    e->family = 6;
    __builtin_memcpy(e->local, a->saddr_v6, 16);
    __builtin_memcpy(e->remote, a->daddr_v6, 16);
  }
}

SEC("tracepoint/sock/inet_sock_set_state")
int on_set_state(struct set_state_args* ctx) {
  if (ctx->protocol != IPPROTO_TCP) return 0;
  if (ctx->family != AF_INET && ctx->family != AF_INET6) return 0;
  __u64 key = (__u64)ctx->skaddr;
  struct sock* sk = (struct sock*)ctx->skaddr;
  const int from = ctx->oldstate, to = ctx->newstate;
  if (to == TCP_SYN_SENT || to == TCP_LISTEN) {
    // Both happen in the system call of the process that owns the socket.
    struct owner o;
    current_owner(&o);
    if (to == TCP_SYN_SENT) {
      bpf_map_update_elem(&owners, &key, &o, BPF_ANY);
    } else {
      struct listen_key l = {netns_of(sk), ctx->sport, ctx->family};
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
    struct listen_key l = {netns_of(sk), ctx->sport, ctx->family};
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
  state_ends(e, ctx);
  e->netns = netns_of(sk);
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
SEC("tracepoint/sock/sock_send_length")
int on_send(struct send_length_args* ctx) {
  if (ctx->protocol != IPPROTO_UDP || ctx->ret < 0) return 0;
  if (ctx->family != AF_INET && ctx->family != AF_INET6) return 0;
  struct sock* sk = ctx->sk;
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
