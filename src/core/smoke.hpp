// The self-test switch and its variables (OT_SMOKE, OT_SMOKE_SHOW, OT_SMOKE_HOLD). Any thread;
// the environment is read on every call and nothing is cached. Callers: every module with a
// self-test hook, and the window set-up that hands the plan to the page.
#pragma once

#include <cstdint>
#include <string>

namespace ot::core {

// OT_SMOKE is present with a valid UTF-8 value, the empty value included.
bool is_smoke();

// OT_SMOKE_SHOW is present: self-test windows open and take the focus like normal ones.
bool smoke_show();

// OT_SMOKE_HOLD as milliseconds (unsigned 32-bit decimal, optional leading "+"); 2500 when it
// is missing or not such a number.
std::uint32_t smoke_hold_ms();

// The page's plan as a JavaScript literal: 'updates', 'terms' or 'idle' for exactly those values
// of OT_SMOKE, else true.
std::string smoke_plan_literal();

}  // namespace ot::core
