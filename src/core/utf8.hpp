// UTF-8 checks for bytes that come from outside: environment values, file names, file contents.
// Pure functions; any thread, any caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ot::core {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(std::string_view bytes);

// bytes with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed part.
std::string to_utf8_lossy(std::string_view bytes);

// The code points of bytes; each ill-formed part counts as one U+FFFD, as in to_utf8_lossy.
std::vector<char32_t> code_points(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace ot::core
