// Which window show_window brings forward: the focused one, else the greatest label in byte
// order (so term-9 comes before term-10).
#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "session/session_link.hpp"

namespace {

// A window reduced to its label and focus. Every other query gives a fixed answer and the actions
// do nothing, so the cases below can differ only in those two values and in list order.
class LabelOnly : public ot::shell::Window {
 public:
  LabelOnly(std::string label, bool focused) : label_(std::move(label)), focused_(focused) {}
  const std::string& label() const override { return label_; }
  bool alive() const override { return true; }
  void close() override {}
  void minimize() override {}
  void unminimize() override {}
  void show() override {}
  void focus() override {}
  bool is_focused() const override { return focused_; }
  bool is_visible() const override { return true; }
  void toggle_maximize() override {}
  void set_fullscreen(bool) override {}
  bool is_fullscreen() const override { return false; }
  void start_dragging() override {}
  ot::shell::Frame frame() const override { return {}; }
  void set_frame(const ot::shell::Frame&) override {}
  void set_title(const std::string&) override {}
  void edit_copy() override {}
  void edit_paste() override {}

 private:
  std::string label_;
  bool focused_;
};

// Passes the windows on in the order written and turns a null result into "none", so no case
// should use that as a label.
std::string pick(std::initializer_list<std::pair<const char*, bool>> windows) {
  std::vector<std::shared_ptr<ot::shell::Window>> all;
  for (auto [label, focused] : windows) all.push_back(std::make_shared<LabelOnly>(label, focused));
  auto chosen = ot::app::pick_window(all);
  return chosen ? chosen->label() : "none";
}

TEST(PickWindow, FocusedFirstElseGreatestLabelInByteOrder) {
  EXPECT_EQ(pick({}), "none");
  // The labels first differ at the sixth byte, where '2' is greater than '1', so the longer number
  // loses.
  EXPECT_EQ(pick({{"term-2", false}, {"term-10", false}}), "term-2");
  EXPECT_EQ(pick({{"term-9", false}, {"term-10", false}, {"term-1", false}}), "term-9");
  EXPECT_EQ(pick({{"term-2", false}, {"term-10", true}}), "term-10");
  // With two focused windows the earlier in the list wins, even though term-4 is the greater
  // label.
  EXPECT_EQ(pick({{"term-3", true}, {"term-4", true}}), "term-3");
}

TEST(WindowNumber, TheDecimalAfterTheLastDashElseZero) {
  EXPECT_EQ(ot::session::window_number("term-1"), 1u);
  // A single plus sign before the digits is accepted; two are not, as the bad list shows.
  EXPECT_EQ(ot::session::window_number("term-+7"), 7u);
  EXPECT_EQ(ot::session::window_number("a-b-12"), 12u);
  // The largest value 32 bits can hold. One more, in the list below, gives 0 instead of wrapping
  // round.
  EXPECT_EQ(ot::session::window_number("term-4294967295"), 4294967295u);
  for (const char* bad : {"main", "term-", "term-x", "term-4294967296", "term-1a", "term-1-",
                          "term-+", "term-++1", "term- 1", "term", ""}) {
    EXPECT_EQ(ot::session::window_number(bad), 0u) << bad;
  }
}

}  // namespace
