/*
 * Looks up the default seat, then its pointer, stopping at the first null so GDK is never handed
 * one.
 */
#include "platform/seat_gtk.hpp"

namespace ot::shell::gtk {

GdkSeat* seat_gtk_default(GdkDisplay* display) {
  return display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
}

GdkDevice* seat_gtk_pointer(GdkDisplay* display) {
  GdkSeat* seat = seat_gtk_default(display);
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

}  // namespace ot::shell::gtk
