# Warnings apply to our own targets only; third-party headers come in as system includes.
function(ot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# Static library of our own code, with src/ as the include root.
function(ot_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  ot_warnings(${name})
endfunction()
