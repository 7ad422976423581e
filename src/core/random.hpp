// Random secrets as hexadecimal text (API token, per-run names). Any thread, any caller.
// There is no fallback: without the kernel's random source the process ends rather than hand
// out a value someone could predict.
#pragma once

#include <cstddef>
#include <string>

namespace ot::core {

// nbytes random bytes as 2 * nbytes lower-case hexadecimal digits. When the random source
// fails, reports the error on standard error and exits the process with status 1.
std::string random_hex(std::size_t nbytes);

}  // namespace ot::core
