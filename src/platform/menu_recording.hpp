// A MenuHost that shows nothing and remembers every call, for tests of the app's menu code.
// Any thread may call it (it locks); accessors hand out copies taken under the lock.
// Only tests and self-test runs construct one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.hpp"

namespace ot::menu {

class RecordingMenuHost : public MenuHost {
 public:
  struct AcceleratorChange {
    std::string id;
    std::string text;
    bool operator==(const AcceleratorChange&) const = default;
  };
  struct Popup {
    std::string window_label;
    Menu menu;
  };

  void set_menu_bar(const Menu& menu) override;
  // Recorded always; applied to every command item of the recorded bar with that id.
  void set_accelerator(const std::string& id, const std::string& text) override;
  std::expected<void, std::string> popup(const std::string& window_label,
                                         const Menu& menu) override;

  // The bar as the windows would show it now (accelerator changes applied); none before any.
  std::optional<Menu> menu_bar() const;
  int menu_bar_count() const;  // how many times a bar was set
  std::vector<AcceleratorChange> accelerator_changes() const;
  std::vector<Popup> popups() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Menu> menu_bar_;
  int menu_bar_count_ = 0;
  std::vector<AcceleratorChange> accelerator_changes_;
  std::vector<Popup> popups_;
};

}  // namespace ot::menu
