// The init of a namespace guest, started by ombrel-vm when tests choose that backend.
#include "platform/vm_guest_init.hpp"

int main(int argc, char** argv) {
  return ot::platform::guest_init_main(argc, argv);
}
