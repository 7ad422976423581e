// The core's reading of window snapshots: how deep the two tree walks go and in which order,
// what counts as a split, and the sessions, ids and Linux VMs the states give.
#include <gtest/gtest.h>

#include "session/session.hpp"
#include "session/session_tree.hpp"

namespace {

using nlohmann::json;
using ot::session::VmSessionPlace;

// A pane nested `splits` splits deep, always as the first child.
json nested(int splits) {
  json node{{"cid", "deepest"}};
  // Moved in, not copied: a copy each level makes a tree of thousands quadratic to build.
  for (int i = 0; i < splits; ++i) {
    json split{{"dir", "row"}, {"b", 1}};
    split["a"] = std::move(node);
    node = std::move(split);
  }
  return node;
}

std::vector<std::string> walked(const json& tree) {
  std::vector<std::string> ids;
  ot::session::walk_tree(tree, [&](const json& pane) { ids.push_back(pane.value("cid", "?")); });
  return ids;
}

TEST(SessionTree, WalkStopsAtFortySplitsLeavesGoOn) {
  EXPECT_EQ(walked(nested(40)), std::vector<std::string>{"deepest"});
  EXPECT_TRUE(walked(nested(41)).empty());
  EXPECT_EQ(ot::session::walk_tree_leaves(nested(41)).size(), 1u);
  EXPECT_EQ(ot::session::walk_tree_leaves(nested(5000)).size(), 1u);
}

TEST(SessionTree, SplitsByTheDirKeyPanesInOrder) {
  const json tree{{"dir", nullptr},  // still a split for the core
                  {"a", {{"dir", "col"}, {"a", {{"cid", "1"}}}, {"b", {{"cid", "2"}}}}},
                  {"b", {{"dir", "row"}, {"b", {{"cid", "3"}}}}}};  // a missing: skipped
  EXPECT_EQ(walked(tree), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(walked(json::array({{{"cid", "x"}}})).empty()) << "not an object: nothing";
  EXPECT_EQ(walked(json::object()), std::vector<std::string>{"?"});

  json editable = tree;
  ot::session::walk_tree(editable, [](json& pane) { pane.erase("cid"); });
  EXPECT_EQ(walked(editable), (std::vector<std::string>{"?", "?", "?"}));
}

TEST(SessionTree, StatesGiveUidsTabsAndVmSessions) {
  auto vm = [](const char* id, json name) {
    return json{{"sandbox", {{"kind", "vm"}, {"id", id}}}, {"name", name}, {"uid", id}};
  };
  ot::session::Session session(std::nullopt);
  session.save_window(2, std::nullopt,
                      json{{"tabs", {vm("vm-a", "first"), vm("vm-b", ""), {{"uid", 7}}}}});
  session.save_window(5, std::nullopt, json{{"tabs", {vm("vm-a", "later"), {{"uid", "u5"}}}}});
  session.save_window(3, std::nullopt,
                      json{{"tabs", {{{"sandbox", {{"kind", "light"}, {"id", "x"}}}}}}});
  session.save_window(4, std::nullopt,
                      json{{"tabs", {{{"sandbox", {{"kind", "vm"}, {"id", 9}}}}}}});
  session.save_window(6, std::nullopt, json("not an object"));
  session.save_window(7, std::nullopt, json{{"tabs", "not a list"}});

  const std::map<std::string, VmSessionPlace> expected{{"vm-a", {"term-5", "later"}},
                                                       {"vm-b", {"term-2", "Linux VM"}}};
  EXPECT_EQ(session.open_vm_sessions(), expected);
  EXPECT_EQ(session.open_tab_uids(), (std::set<std::string>{"u5", "vm-a", "vm-b"}));

  const auto states = session.session_states();
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[0]["tabs"][0]["name"], "first") << "states come in window-number order";
  const auto tabs = ot::session::saved_tabs(states);
  ASSERT_EQ(tabs.size(), 7u);
  EXPECT_EQ(tabs[5]["name"], "later");
}

}  // namespace
