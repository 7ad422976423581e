#include "app/app_main.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  ot::platform::exit_now(ot::app::app_main(argc, argv));
}
