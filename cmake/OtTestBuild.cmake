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

# Most of a test file's compile is the same headers parsed and the same templates instantiated:
# googletest, nlohmann/json and the standard library come to some 150,000 lines in every file.
# They are parsed once, into one precompiled header that every googletest program reuses, and
# each program's files are compiled together, up to eight to a unit so that the largest programs
# still build on two cores at once. Names private to a test file must therefore differ between
# the files of one program.
option(OT_TEST_PRECOMPILED_HEADER "Build the test programs with one shared precompiled header" ON)
option(OT_TEST_UNITY_BUILD "Compile each test program's files together" ON)

if(OT_TEST_PRECOMPILED_HEADER)
  ot_precompiled_header(ot_test_pch
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <expected>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span>
    <sstream> <string> <string_view> <thread> <utility> <vector>
    <fcntl.h> <poll.h> <signal.h> <sys/socket.h> <sys/stat.h> <sys/wait.h> <unistd.h>)
  # googletest's threaded form, as every googletest program has it.
  target_link_libraries(ot_test_pch PRIVATE GTest::gtest)
endif()

# Called once every test folder is in.
function(ot_build_test_programs_together dir)
  ot_cxx_targets("${dir}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(OT_TEST_PRECOMPILED_HEADER AND links MATCHES "GTest::")
      ot_use_precompiled_header(${target} ot_test_pch)
    endif()
    if(OT_TEST_UNITY_BUILD)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  endforeach()
endfunction()
