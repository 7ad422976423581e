/*
 * Keeps clipboard text in process memory: a static map leads from a name to a shared slot, and a
 * clipboard object holds on to its slot from creation. Reads and writes then lock only that slot,
 * so the map's lock is needed just when a clipboard is made.
 */
#include <map>
#include <mutex>
#include <utility>

#include "platform/clipboard.hpp"

namespace ot::clipboard {

namespace {

struct Slot {
  std::mutex mutex;
  // None until the first write; a written empty text reads back as an empty string, not as none.
  std::optional<std::string> text;
};

// Slots are never removed, so a name keeps its text for the whole run, like a named pasteboard.
std::shared_ptr<Slot> slot_named(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Slot>> slots;
  std::lock_guard lock(mutex);
  // A new name gets a null pointer here, filled before the lock is released, so two threads asking
  // for it at once share one slot.
  auto& slot = slots[name];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

class PrivateClipboard final : public Clipboard {
 public:
  explicit PrivateClipboard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  std::expected<std::optional<std::string>, std::string> read_text() override {
    std::lock_guard lock(slot_->mutex);
    return slot_->text;
  }

  std::expected<void, std::string> write_text(const std::string& text) override {
    std::lock_guard lock(slot_->mutex);
    slot_->text = text;
    return {};
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace

std::unique_ptr<Clipboard> make_private_clipboard(std::string name) {
  return std::make_unique<PrivateClipboard>(slot_named(name));
}

}  // namespace ot::clipboard
