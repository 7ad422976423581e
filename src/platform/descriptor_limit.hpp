// The process's limit on open descriptors. main raises it once, before any thread starts, so
// that many connections never crowd out a new terminal; every child the platform layer starts
// gets the limit this process was started with back, as programs expect of a terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ot::platform {

// Sets the soft limit to the hard one and remembers the soft limit that was there. Answers the
// limit now in force, or the system's sentence when it couldn't be changed (the limit then stays
// as it was). Main thread, before any other thread; calling it again changes nothing.
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

// The soft limit this process started with; the current one when nothing was raised.
std::uint64_t original_descriptor_limit();

}  // namespace ot::platform
