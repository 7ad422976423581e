// Page requests: which window is asked, the wait to a deadline, the page's answers through the
// real api_reply command, and the cancel an unanswered approval sends.
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "api/page_requests.hpp"
#include "support/windowless_app.hpp"

namespace {

using nlohmann::json;
using ot::api::ApiState;
using ot::test::PlainWindow;
using ot::test::WindowlessApp;
using namespace std::chrono_literals;

struct Fixture {
  Fixture() {
    app.state().manage(state);
    state->set_app(&app, nullptr);
  }
  WindowlessApp app;
  std::shared_ptr<ApiState> state =
      std::make_shared<ApiState>("00", ot::api::Settings{}, "/nonexistent/api.sock");
};

TEST(PageRequests, TheNamedWindowElseTheFocusedOneElseAny) {
  Fixture f;
  EXPECT_EQ(ot::api::pick_request_window(f.app, std::nullopt), nullptr);
  auto first = std::make_shared<PlainWindow>("term-1", false);
  auto second = std::make_shared<PlainWindow>("term-2", true);
  f.app.add_window(first);
  EXPECT_EQ(ot::api::pick_request_window(f.app, std::nullopt), first);
  f.app.add_window(second);
  EXPECT_EQ(ot::api::pick_request_window(f.app, std::nullopt), second);
  EXPECT_EQ(ot::api::pick_request_window(f.app, "term-1"), first);
  EXPECT_EQ(ot::api::pick_request_window(f.app, "term-9"), second);
}

TEST(PageRequests, NoWindowIsAnErrorAndLeavesNothingPending) {
  Fixture f;
  auto answer = ot::api::ask_page(*f.state, std::nullopt, "api", json::object(), 1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Ombrel Terminal has no open window");
  EXPECT_FALSE(f.state->answer_request(1, nullptr));
}

// Asks on a thread of its own, as a connection would, and answers through api_reply.
TEST(PageRequests, AnApprovalRaisesItsWindowAndTakesTheResultOrTheErrorFromApiReply) {
  Fixture f;
  auto window = std::make_shared<PlainWindow>("term-1", false);
  f.app.add_window(window);
  f.app.add_window(std::make_shared<PlainWindow>("term-2", false));

  const std::pair<json, std::expected<json, std::string>> cases[] = {
      {{{"result", {{"mode", "full"}}}}, json{{"mode", "full"}}},
      {json::object(), json(nullptr)},
      {{{"result", 1}, {"error", "refused"}}, std::unexpected(std::string("refused"))},
  };
  std::size_t sent = 0;
  for (const auto& [reply, expected] : cases) {
    auto asked = std::async(std::launch::async, [&] {
      return ot::api::ask_page(*f.state, std::nullopt, "api-approve", {{"kind", "client"}}, 10s);
    });
    ASSERT_TRUE(f.app.wait_emitted_to(sent, 5s));
    const auto event = f.app.emitted_to()[sent++];
    EXPECT_EQ(event.label, "term-1");
    EXPECT_EQ(event.event, "api-approve");
    EXPECT_EQ(event.payload["kind"], "client");
    EXPECT_TRUE(window->is_focused());
    EXPECT_FALSE(window->minimized());
    json args = reply;
    args["req"] = event.payload["req"];
    ASSERT_TRUE(ot::test::invoke(f.app, ot::api::api_reply, "api_reply", args));
    EXPECT_EQ(asked.get(), expected) << reply;
    // A second answer to the same request finds nobody and changes nothing.
    auto late = ot::test::invoke(f.app, ot::api::api_reply, "api_reply", args);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, nullptr);
  }
}

TEST(PageRequests, AnUnansweredApprovalTimesOutAndIsCancelledInThePage) {
  Fixture f;
  f.app.add_window(std::make_shared<PlainWindow>("term-1", true));
  const auto start = std::chrono::steady_clock::now();
  auto answer = ot::api::ask_page(*f.state, std::nullopt, "api-approve", json::object(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "timed out waiting for Ombrel Terminal");
  const auto sent = f.app.emitted_to();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].event, "api-approve-cancel");
  EXPECT_EQ(sent[1].payload, json({{"req", sent[0].payload["req"]}}));
  EXPECT_FALSE(f.state->answer_request(sent[0].payload["req"].get<std::uint64_t>(), nullptr));

  // Other requests time out without a cancel.
  ASSERT_FALSE(ot::api::ask_page(*f.state, "term-1", "api", json::object(), 50ms));
  EXPECT_EQ(f.app.emitted_to().size(), 3u);
}

// A window whose page may go away while a request waits on it.
class ClosableWindow : public PlainWindow {
 public:
  using PlainWindow::PlainWindow;
  bool alive() const override { return open; }
  std::atomic<bool> open{true};
};

// A page that was still loading when the approval went out never saw the event; it fetches the
// waiting approval once it listens, and the asker gets that page's answer instead of waiting out
// its whole time-out. A window that closes hands its approvals to the next page that asks.
TEST(PageRequests, AnApprovalSentBeforeThePageListenedIsFetchedWithApiPending) {
  Fixture f;
  auto first = std::make_shared<ClosableWindow>("term-1", true);
  f.app.add_window(first);
  f.app.add_window(std::make_shared<PlainWindow>("term-2", false));
  auto pending = [&](const std::string& window) {
    auto answer =
        ot::test::invoke(f.app, ot::api::api_pending, "api_pending", json::object(), window);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json();
  };
  EXPECT_EQ(pending("term-1"), json::array());

  auto asked = std::async(std::launch::async, [&] {
    return ot::api::ask_page(*f.state, std::nullopt, "api-approve", {{"kind", "client"}}, 10s);
  });
  ASSERT_TRUE(f.app.wait_emitted_to(0, 5s));
  const json req = f.app.emitted_to()[0].payload["req"];
  // Other windows' pages see nothing of it, nor does a layout request count as an approval.
  EXPECT_EQ(pending("term-2"), json::array());
  const json waiting = pending("term-1");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0], json({{"kind", "client"}, {"req", req}}));
  ASSERT_TRUE(ot::test::invoke(f.app, ot::api::api_reply, "api_reply",
                               {{"req", req}, {"result", {{"mode", "ask"}}}}));
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(asked.get(), json({{"mode", "ask"}}));
  EXPECT_EQ(pending("term-1"), json::array());

  // The window closes before answering: the next page to ask takes the approval over, and the
  // time-out's cancel goes there.
  auto unanswered = std::async(std::launch::async, [&] {
    return ot::api::ask_page(*f.state, std::nullopt, "api-approve", {{"kind", "client"}}, 1500ms);
  });
  ASSERT_TRUE(f.app.wait_emitted_to(1, 5s));
  const json second = f.app.emitted_to()[1].payload["req"];
  first->open = false;
  const json moved = pending("term-2");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["req"], second);
  EXPECT_EQ(pending("term-1"), json::array());
  ASSERT_FALSE(unanswered.get());
  const auto sent = f.app.emitted_to();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].label, "term-2");
  EXPECT_EQ(sent[2].event, "api-approve-cancel");
  EXPECT_EQ(pending("term-2"), json::array());

  // A window closing sends its approvals on to another window at once, raised.
  first->open = true;
  auto third = std::async(std::launch::async, [&] {
    return ot::api::ask_page(*f.state, "term-1", "api-approve", {{"kind", "client"}}, 10s);
  });
  ASSERT_TRUE(f.app.wait_emitted_to(3, 5s));
  const json req3 = f.app.emitted_to()[3].payload["req"];
  first->open = false;
  ot::api::approvals_of_closed_window(*f.state, f.app, "term-1");
  ASSERT_TRUE(f.app.wait_emitted_to(4, 5s));
  const auto resent = f.app.emitted_to()[4];
  EXPECT_EQ(resent.label, "term-2");
  EXPECT_EQ(resent.event, "api-approve");
  EXPECT_EQ(resent.payload["req"], req3);
  EXPECT_TRUE(f.app.window("term-2")->is_focused());
  ASSERT_TRUE(ot::test::invoke(f.app, ot::api::api_reply, "api_reply",
                               {{"req", req3}, {"result", {{"mode", "full"}}}}, "term-2"));
  EXPECT_EQ(third.get(), json({{"mode", "full"}}));
}

TEST(HelperTerminals, RunFromLeastToMostRecentlyUsedWithoutEndedOnes) {
  ApiState state("00", ot::api::Settings{}, "/nonexistent/api.sock");
  std::set<std::uint32_t> alive = {11, 12, 13};
  state.set_terminal_lookup([&alive](std::uint32_t id) -> std::optional<ApiState::TerminalShell> {
    if (!alive.contains(id)) return std::nullopt;
    return ApiState::TerminalShell{"term-1", 1};
  });
  EXPECT_TRUE(state.helper_terminals(1).empty());
  state.remember_helper_terminal(1, 11);
  state.remember_helper_terminal(1, 12);
  state.remember_helper_terminal(1, 13);
  state.remember_helper_terminal(1, 11);
  state.remember_helper_terminal(2, 12);
  EXPECT_EQ(state.helper_terminals(1), (std::vector<std::uint32_t>{12, 13, 11}));
  alive.erase(13);
  EXPECT_EQ(state.helper_terminals(1), (std::vector<std::uint32_t>{12, 11}));
  EXPECT_EQ(state.helper_terminals(2), (std::vector<std::uint32_t>{12}));
}

}  // namespace
