#include "events.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/file_io.hpp"

namespace ot::vmrunner {

namespace {
// One lock for the process: several writers may share the descriptor.
std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

std::string event_line(const Event& event) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : event) object[key] = value;
  try {
    return object.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void EventWriter::emit(const Event& event) {
  std::string line = event_line(event);
  if (line.empty()) return;
  std::lock_guard lock(write_lock());
  // The reader has gone when this fails; there is nobody left to tell.
  (void)core::write_all(fd_, line);
}

}  // namespace ot::vmrunner
