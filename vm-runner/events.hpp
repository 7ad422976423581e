// The runner's event lines: one flat JSON object of text keys and values per line on standard
// output, each written whole under one lock and flushed, so lines from the main queue and the
// address poll never interleave. Any thread.
#pragma once

#include <map>
#include <string>

namespace ot::vmrunner {

using Event = std::map<std::string, std::string>;

class EventWriter {
 public:
  explicit EventWriter(int fd) : fd_(fd) {}
  // Writes the event as one line; an event that can't be serialised is dropped.
  void emit(const Event& event);

 private:
  int fd_;
};

// One compact line, with its line feed; none when a text isn't valid UTF-8.
std::string event_line(const Event& event);

}  // namespace ot::vmrunner
