// The display's seat and its pointer, looked up with a check. A Wayland compositor may offer no
// seat at all (headless, kiosk or remote sessions with nothing plugged in), and GDK then warns
// at every seat call handed the missing one. Main thread; the GTK desktop-shell files call it.
#pragma once

#include <gtk/gtk.h>

namespace ot::shell::gtk {

// The display's seat; null for a null display and when the display has none.
GdkSeat* seat_gtk_default(GdkDisplay* display);

// The pointer of the display's seat; null when there is no seat or it has no pointer.
GdkDevice* seat_gtk_pointer(GdkDisplay* display);

}  // namespace ot::shell::gtk
