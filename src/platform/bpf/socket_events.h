// The record a socket event takes in the ring buffer, shared by the kernel program and its
// reader: both are built from this one declaration, so its layout is fixed by the compiler for
// both sides (fixed-width members in falling order of size, no padding).
#pragma once

#include <linux/types.h>

enum ot_socket_event_kind {
  OT_SOCKET_CONNECT = 1,  // a connect() that went through, or a TCP handshake it started
  OT_SOCKET_ACCEPT = 2,   // an accepted TCP connection
  OT_SOCKET_SEND = 3,     // a UDP socket's first send under this owner and these ends
  OT_SOCKET_CLOSE = 4,    // a TCP socket's end, with its final counts
};

struct ot_socket_event {
  __u64 sk;  // the kernel's socket address: one socket's events share it
  // Close only: payload bytes, as a capture counts them: every byte sent (retransmissions
  // included), and every byte received in order (the closing FIN, which the kernel counts as
  // one, left out).
  __u64 bytes_sent;
  __u64 bytes_received;
  __u32 pid;  // process (thread group) id; 0 when the socket's owner isn't known
  __u32 uid;
  __u32 netns;                    // the socket's network namespace (its inode number)
  __u16 local_port, remote_port;  // host order
  __u8 local[16], remote[16];     // IPv4 in the first four bytes
  char comm[16];
  __u8 kind;
  __u8 family;  // 4 or 6
  __u8 proto;   // 6 or 17
  __u8 old_state;
};
