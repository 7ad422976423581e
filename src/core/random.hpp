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

// 16 random bytes as 32 lower-case hexadecimal digits: the command-log token of a terminal and
// the ids of Recent's entries. Fails exactly like random_hex: a token someone could guess would
// let any program in the terminal forge command-log rows.
std::string random_token();

}  // namespace ot::core
