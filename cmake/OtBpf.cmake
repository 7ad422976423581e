# Kernel programs (eBPF) for the audit sources. Each <name>.bpf.c is compiled by clang for the
# BPF target and turned by bpftool into <name>.skel.h, a header that embeds the object and the
# calls that open, load and attach it through libbpf. The programs are CO-RE: they are compiled
# against the few kernel structure fields they declare themselves (src/platform/bpf/kernel.h) and
# libbpf relocates those fields against the running kernel's BTF at load, so one build runs on
# every kernel that has BTF. Where clang, bpftool or libbpf are missing the build goes on
# without them and the audit sources use their fallbacks (OT_HAVE_BPF is then 0).
find_program(OT_BPF_CLANG NAMES clang clang-14 clang-15 clang-16)
find_program(OT_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)

if(OT_BPF_CLANG AND OT_BPFTOOL AND LIBBPF_FOUND)
  set(OT_HAVE_BPF ON)
else()
  set(OT_HAVE_BPF OFF)
  message(STATUS "eBPF audit sources left out (needs clang, bpftool and libbpf-dev)")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(OT_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(OT_BPF_ARCH arm64)
else()
  set(OT_BPF_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# ot_bpf_skeleton(<target> <name> <source.bpf.c>): builds <name>.skel.h from the source and puts
# its folder on <target>'s include path. Does nothing without BPF support.
function(ot_bpf_skeleton target name source)
  if(NOT OT_HAVE_BPF)
    return()
  endif()
  get_filename_component(source "${source}" ABSOLUTE)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/bpf")
  set(object "${out_dir}/${name}.bpf.o")
  set(skeleton "${out_dir}/${name}.skel.h")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
    OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(arch_include "")
  if(multiarch)
    set(arch_include "-I/usr/include/${multiarch}")
  endif()
  add_custom_command(
    OUTPUT "${skeleton}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND ${OT_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${OT_BPF_ARCH}
      -I${CMAKE_SOURCE_DIR}/src/platform/bpf ${arch_include} ${LIBBPF_CFLAGS}
      -Wall -Werror -c "${source}" -o "${object}"
    COMMAND ${OT_BPFTOOL} gen skeleton "${object}" name ${name} > "${skeleton}.tmp"
    COMMAND ${CMAKE_COMMAND} -E rename "${skeleton}.tmp" "${skeleton}"
    DEPENDS "${source}" "${CMAKE_SOURCE_DIR}/src/platform/bpf/kernel.h"
    COMMENT "Building the kernel program ${name}"
    VERBATIM)
  add_custom_target(${target}_${name}_skel DEPENDS "${skeleton}")
  add_dependencies(${target} ${target}_${name}_skel)
  target_include_directories(${target} PRIVATE "${out_dir}")
  target_link_libraries(${target} PRIVATE PkgConfig::LIBBPF)
  target_compile_definitions(${target} PRIVATE OT_HAVE_BPF=1)
endfunction()
