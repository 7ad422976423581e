// The entry of the tests that send packets: the process takes a network namespace of its own
// before gtest or any thread starts, so nothing these tests send leaves the test.
#include <gtest/gtest.h>

#include "support/net_namespace.hpp"

int main(int argc, char** argv) {
  ot::test::enter_own_net_namespace();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
