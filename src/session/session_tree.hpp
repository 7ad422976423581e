// Reading window snapshots as the core sees them: the panes of a split tree, the sessions of a
// window, their ids and the Linux VMs they show. Pure functions over JSON; any thread. Callers:
// the session store, Recent, the VM commands and the saved contents' upkeep.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::session {

// Splits below this depth are not descended into by walk_tree.
inline constexpr int kMaxWalkDepth = 40;

// Calls visit for every pane node of a snapshot tree, a before b. A node is a pane when it is an
// object without the key "dir"; an object with "dir" (whatever its value) is a split whose
// children are "a" and "b"; anything else is nothing. A split found at depth 40 is not entered.
void walk_tree(const nlohmann::json& node, const std::function<void(const nlohmann::json&)>& visit);
void walk_tree(nlohmann::json& node, const std::function<void(nlohmann::json&)>& visit);

// Every pane node of a tree, in order, at any depth.
std::vector<const nlohmann::json*> walk_tree_leaves(const nlohmann::json& node);

// The "uid" texts of every session of every state; sessions without a text uid are left out.
std::set<std::string> tab_uids(const std::vector<nlohmann::json>& states);

// Every session snapshot of every state, in order (states without a "tabs" list give none).
std::vector<nlohmann::json> saved_tabs(const std::vector<nlohmann::json>& states);

// Where a Linux VM is open: the window's label and the session's name.
struct VmSessionPlace {
  std::string label;
  std::string name;
  bool operator==(const VmSessionPlace&) const = default;
};

// VM id -> its place, over (window number, state) pairs in number order; a later session with
// the same VM id wins.
std::map<std::string, VmSessionPlace> vm_sessions(
    const std::vector<std::pair<std::uint32_t, nlohmann::json>>& states);

}  // namespace ot::session
