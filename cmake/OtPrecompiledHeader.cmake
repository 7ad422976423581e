# One precompiled header shared by many targets. Most of a compile here is parsing the same
# standard library and nlohmann/json headers again and again; a header parsed once and reused
# cuts that. gcc uses it only where the flags that shape those headers (the -std, -O and -f
# options, -pthread's _REENTRANT, the macros they read) are the ones it was made with, and says
# so otherwise (-Winvalid-pch, which CMake turns on).

# An object library whose only work is the header made of the given headers, built with the
# flags of the folder that calls this.
function(ot_precompiled_header name)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp" "// The precompiled header's own unit.\n")
  add_library(${name} OBJECT "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  target_compile_options(${name} PRIVATE -pthread)
  ot_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

# The static libraries and executables made in dir and the folders under it whose sources are
# all C++: the ones a C++ header can serve.
function(ot_cxx_targets dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" AND NOT sources MATCHES "\\.c(;|$)")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    ot_cxx_targets("${subdir}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Makes target use the shared header pch: -pthread as the header was made with it.
function(ot_use_precompiled_header target pch)
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()
