# How the test programs are built. There are well over a hundred of them, most linking the same
# large libraries, and CI builds them all on two cores: they are built for speed, the product as
# before. Included by tests/CMakeLists.txt ahead of its folders, in its scope.
include(CheckLinkerFlag)

option(OT_TEST_DEBUG_INFO
  "Build the test programs with debug information (slower to build, much slower to link)" OFF)

if(NOT OT_TEST_DEBUG_INFO)
  # Debug information is most of a test program's size and link time, and a failing test speaks
  # through its own messages. The libraries under src/ keep theirs; the link leaves them out.
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " CMAKE_${lang}_FLAGS_${config}
        "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  add_link_options(LINKER:--strip-debug)
endif()

# The tests' own code is mostly set-up and waiting, and -Og compiles it in two thirds of -O2's
# time; what they test is the libraries, built as the product is.
foreach(lang C CXX)
  string(REGEX REPLACE "(^| )-O[0-9s]( |$)" " -Og " CMAKE_${lang}_FLAGS_RELWITHDEBINFO
    "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
endforeach()

# gold links these programs in about a third of the time GNU ld takes.
check_linker_flag(CXX "-fuse-ld=gold" OT_HAVE_GOLD_LINKER)
if(OT_HAVE_GOLD_LINKER)
  add_link_options(-fuse-ld=gold)
endif()
