#include "platform/menu.hpp"

#include <utility>

namespace ot::menu {

Item Item::command(std::string id, std::string title, std::string accelerator, bool enabled) {
  Item item;
  item.kind = Kind::Command;
  item.id = std::move(id);
  item.title = std::move(title);
  item.accelerator = std::move(accelerator);
  item.enabled = enabled;
  return item;
}

Item Item::separator() {
  Item item;
  item.kind = Kind::Separator;
  return item;
}

Item Item::submenu(std::string title, std::vector<Item> children) {
  Item item;
  item.kind = Kind::Submenu;
  item.title = std::move(title);
  item.children = std::move(children);
  return item;
}

Item Item::standard_item(Standard which, std::string title) {
  Item item;
  item.kind = Kind::Standard;
  item.standard = which;
  item.title = std::move(title);
  return item;
}

namespace {

// Depth first, in menu order, so the first match is the one a person sees first.
Item* find_in(std::vector<Item>& items, const std::string& id) {
  for (Item& item : items) {
    if (item.kind == Item::Kind::Command && item.id == id) return &item;
    if (item.kind == Item::Kind::Submenu) {
      if (Item* found = find_in(item.children, id)) return found;
    }
  }
  return nullptr;
}

}  // namespace

Item* find_item(Menu& menu, const std::string& id) {
  return find_in(menu.items, id);
}

const Item* find_item(const Menu& menu, const std::string& id) {
  // The search never writes; sharing one walk keeps the two overloads from drifting apart.
  return find_in(const_cast<Menu&>(menu).items, id);
}

}  // namespace ot::menu
