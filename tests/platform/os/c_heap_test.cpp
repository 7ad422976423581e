// The app's C heap gives back what a worker thread's large blocks took once they are freed, though
// a still larger block was freed before them (which makes glibc keep such blocks otherwise).
#include "platform/c_heap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ot::platform {
namespace {

long resident_kib() {
  long size = 0, pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

void touch_and_free(std::size_t bytes) {
  void* block = std::malloc(bytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, bytes);
  std::free(block);
}

TEST(CHeap, AWorkerThreadsLargeBlocksGoBackWhenFreed) {
  bound_c_heap();
  long grew_kib = 0;
  std::thread worker([&] {
    touch_and_free(16 << 20);
    const long before = resident_kib();
    void* first = std::malloc(6 << 20);
    void* second = std::malloc(6 << 20);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::memset(first, 1, 6 << 20);
    std::memset(second, 1, 6 << 20);
    std::free(second);
    std::free(first);
    grew_kib = resident_kib() - before;
  });
  worker.join();
  EXPECT_LT(grew_kib, 2048) << "the freed 12 MiB stayed resident";
}

}  // namespace
}  // namespace ot::platform
