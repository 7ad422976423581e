/*
 * Records each menu call under one mutex, so a reader on another thread sees either the whole call
 * or nothing of it. Accelerator changes go two ways: into a log in call order, and into the stored
 * bar itself. Setting a new bar replaces the stored one along with those edits, while the log
 * stays.
 */
#include "platform/menu_recording.hpp"

namespace ot::menu {

namespace {

// Goes on after a match, so items sharing an id all change, at whatever depth of submenu.
void apply_accelerator(std::vector<Item>& items, const std::string& id, const std::string& text) {
  for (Item& item : items) {
    if (item.kind == Item::Kind::Command && item.id == id) item.accelerator = text;
    if (item.kind == Item::Kind::Submenu) apply_accelerator(item.children, id, text);
  }
}

}  // namespace

void RecordingMenuHost::set_menu_bar(const Menu& menu) {
  std::lock_guard lock(mutex_);
  menu_bar_ = menu;
  ++menu_bar_count_;
}

void RecordingMenuHost::set_accelerator(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex_);
  accelerator_changes_.push_back({id, text});
  // With no bar yet the change is only logged; a bar set later does not pick it up.
  if (menu_bar_) apply_accelerator(menu_bar_->items, id, text);
}

std::expected<void, std::string> RecordingMenuHost::popup(const std::string& window_label,
                                                          const Menu& menu) {
  std::lock_guard lock(mutex_);
  popups_.push_back({window_label, menu});
  return {};
}

std::optional<Menu> RecordingMenuHost::menu_bar() const {
  std::lock_guard lock(mutex_);
  return menu_bar_;
}

int RecordingMenuHost::menu_bar_count() const {
  std::lock_guard lock(mutex_);
  return menu_bar_count_;
}

std::vector<RecordingMenuHost::AcceleratorChange> RecordingMenuHost::accelerator_changes() const {
  std::lock_guard lock(mutex_);
  return accelerator_changes_;
}

std::vector<RecordingMenuHost::Popup> RecordingMenuHost::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}

}  // namespace ot::menu
