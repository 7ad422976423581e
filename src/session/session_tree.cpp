// The walks keep their own stacks: a snapshot comes from a page and may nest deeper than the
// thread's stack would allow recursion.
#include "session/session_tree.hpp"

#include <fmt/format.h>

namespace ot::session {

namespace {

// One walk serves const and mutable trees; the root is at depth 0 and a negative max_depth means
// no limit. The stack holds raw pointers into the tree, so visit may change the pane it is given
// but must not move or remove other nodes.
template <class Json, class Visit>
void walk(Json& root, int max_depth, const Visit& visit) {
  std::vector<std::pair<Json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    if (!node->contains("dir")) {
      visit(*node);
      continue;
    }
    // With a limit of 40, a split at depth 39 still pushes its children, so a pane at depth 40 is
    // visited while a split there is skipped.
    if (max_depth >= 0 && depth >= max_depth) continue;
    // b goes first on the stack so that a is visited first.
    for (const char* child : {"b", "a"}) {
      auto it = node->find(child);
      if (it != node->end()) stack.emplace_back(&*it, depth + 1);
    }
  }
}

// The pointer leads into state, so it is good only while state lives unchanged.
const nlohmann::json* tabs_of(const nlohmann::json& state) {
  if (!state.is_object()) return nullptr;
  auto it = state.find("tabs");
  return it != state.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

void walk_tree(const nlohmann::json& node,
               const std::function<void(const nlohmann::json&)>& visit) {
  walk(node, kMaxWalkDepth, visit);
}

void walk_tree(nlohmann::json& node, const std::function<void(nlohmann::json&)>& visit) {
  walk(node, kMaxWalkDepth, visit);
}

// The leaves point into node, which must outlive them unchanged; -1 switches the depth limit off.
std::vector<const nlohmann::json*> walk_tree_leaves(const nlohmann::json& node) {
  std::vector<const nlohmann::json*> leaves;
  walk(node, -1, [&](const nlohmann::json& pane) { leaves.push_back(&pane); });
  return leaves;
}

std::set<std::string> tab_uids(const std::vector<nlohmann::json>& states) {
  std::set<std::string> uids;
  for (const auto& state : states) {
    const auto* tabs = tabs_of(state);
    if (!tabs) continue;
    for (const auto& tab : *tabs) {
      if (!tab.is_object()) continue;
      auto uid = tab.find("uid");
      if (uid != tab.end() && uid->is_string()) uids.insert(uid->get<std::string>());
    }
  }
  return uids;
}

// Entries are copied as they are, without checking that each is an object.
std::vector<nlohmann::json> saved_tabs(const std::vector<nlohmann::json>& states) {
  std::vector<nlohmann::json> out;
  for (const auto& state : states) {
    if (const auto* tabs = tabs_of(state)) out.insert(out.end(), tabs->begin(), tabs->end());
  }
  return out;
}

std::map<std::string, VmSessionPlace> vm_sessions(
    const std::vector<std::pair<std::uint32_t, nlohmann::json>>& states) {
  std::map<std::string, VmSessionPlace> out;
  for (const auto& [number, state] : states) {
    const auto* tabs = tabs_of(state);
    if (!tabs) continue;
    for (const auto& tab : *tabs) {
      if (!tab.is_object()) continue;
      auto sandbox = tab.find("sandbox");
      if (sandbox == tab.end() || !sandbox->is_object()) continue;
      auto kind = sandbox->find("kind");
      auto id = sandbox->find("id");
      // The end tests come before each dereference. A kind that isn't text compares unequal to
      // "vm", so it needs no type check of its own.
      if (kind == sandbox->end() || *kind != "vm" || id == sandbox->end() || !id->is_string()) {
        continue;
      }
      auto name = tab.find("name");
      const bool named =
          name != tab.end() && name->is_string() && !name->get<std::string>().empty();
      // Assignment overwrites an earlier place: the same id in windows 1 and 3 ends with the label
      // term-3.
      out[id->get<std::string>()] =
          VmSessionPlace{.label = fmt::format("term-{}", number),
                         .name = named ? name->get<std::string>() : std::string("Linux VM")};
    }
  }
  return out;
}

}  // namespace ot::session
