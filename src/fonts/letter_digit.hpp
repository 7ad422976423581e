// Which code points count as a letter or a digit of any script, for the font family rule.
// A pure lookup in a fixed table; any thread, any caller.
#pragma once

namespace ot::fonts {

// True for code points with the Unicode Alphabetic property (letters, and the marks scripts
// write their letters with) or the general category Nd (decimal digits of any script).
bool is_letter_or_digit(char32_t c);

}  // namespace ot::fonts
