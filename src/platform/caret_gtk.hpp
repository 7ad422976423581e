// The engine's text caret while the keyboard is in an element nobody can see (a terminal's
// input catcher): it needn't blink there. Main thread only; the desktop shell's window and
// bridge files call it, nothing else.
#pragma once

namespace ot::shell::gtk {

// quiet: the focused element of the window in front hides its caret. Applied to the toolkit's
// settings, which the engine follows; a repeated call with the same value does nothing.
void caret_quiet(bool quiet);

// Seconds after the last key or move the desktop's carets stop blinking and stay shown; 0 when
// they never stop.
int caret_blink_timeout();

}  // namespace ot::shell::gtk
