// What every kernel program here starts from: the kernel's fixed-width types and libbpf's
// helpers. Each program declares the few kernel structures it reads itself, inside
// OT_KERNEL_STRUCTS_BEGIN/END, with only the fields it reads: libbpf finds each field's place
// in the running kernel's BTF at load, so the declarations need neither the kernel's order nor
// its sizes.
#pragma once

#include <linux/types.h>
#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#define OT_KERNEL_STRUCTS_BEGIN \
  _Pragma("clang attribute push (__attribute__((preserve_access_index)), apply_to = record)")
#define OT_KERNEL_STRUCTS_END _Pragma("clang attribute pop")
