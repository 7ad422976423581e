// The user messages between the app and its web process extension, their names and shapes in
// one place: the app's window and outbox speak them on one side, the extension, loaded into the
// web process, on the other.
#pragma once

namespace ot::shell::gtk {

inline constexpr char kPageDeliverMessage[] = "ot-deliver";
inline constexpr char kPageDeliverType[] = "(tsaay)";  // generation, batch as JSON, output bytes
inline constexpr char kPageReadyMessage[] = "ot-page-ready";
inline constexpr char kPageReadyType[] = "(t)";  // generation
// Sent once output has gone quiet after a large amount of it: the extension hands the web
// process's free heap memory back to the system and replies with the process's resident bytes
// before and after, and how long it took in microseconds.
inline constexpr char kPageReleaseMessage[] = "ot-release";
inline constexpr char kPageReleaseType[] = "(t)";     // generation
inline constexpr char kPageReleasedType[] = "(ttt)";  // resident before, after, microseconds

}  // namespace ot::shell::gtk
