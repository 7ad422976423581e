// Cuts OSC 7337 records (ESC "]7337;" body BEL) out of a terminal's output, one chunk at a time,
// keeping the bytes of a record cut by a chunk boundary for the next chunk. Pure: the caller owns
// the pending buffer and its lock (the command-log scanner, on the terminal's reader thread).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ot::cmdlog {

inline constexpr std::string_view kRecordMarker = "\x1b]7337;";
inline constexpr char kBel = '\x07';
// An unterminated record longer than this is dropped.
inline constexpr std::size_t kMaxPending = 32768;

// Adds chunk to pending and calls on_body with the body of every complete record, in order.
// Afterwards pending holds only what may still become a record: an unterminated record, or the
// start of a marker at the very end. Only BEL ends a record. A record whose body runs into a
// second marker is abandoned for the later one: no valid body holds ESC, so this only stops
// stray output that starts a record without ending it from swallowing the next real one.
void cut_records(std::string& pending, std::string_view chunk,
                 const std::function<void(std::string_view body)>& on_body);

}  // namespace ot::cmdlog
