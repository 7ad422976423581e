// The user messages between the app and its web process extension, their names and shapes in
// one place: the app's window and outbox speak them on one side, the extension, loaded into the
// web process, on the other.
#pragma once

namespace ot::shell::gtk {

inline constexpr char kPageDeliverMessage[] = "ot-deliver";
inline constexpr char kPageDeliverType[] = "(tsaay)";  // generation, batch as JSON, output bytes
inline constexpr char kPageReadyMessage[] = "ot-page-ready";
inline constexpr char kPageReadyType[] = "(t)";  // generation

}  // namespace ot::shell::gtk
