// An agent's view of a windowless application: the real control API on a real socket, real
// shells on real PTYs (with or without their integration and the command log), and a page
// played by the test, which answers the `api` events it chooses through api_reply.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "api/agent_methods.hpp"
#include "api/agent_protocol.hpp"
#include "api/page_requests.hpp"
#include "api/publish.hpp"
#include "cmdlog/cmdlog_test_support.hpp"
#include "cmdlog/terminal_log_link.hpp"
#include "platform/unix_socket.hpp"
#include "shell_integration/integration_files_link.hpp"
#include "shell_integration/shell_integration.hpp"
#include "terminals/terminal_fixture.hpp"

namespace ot::test {

// Two threads share this fixture: the test's own, which sends requests and reads replies, and
// page_, which runs serve_page and answers events. handlers_ is touched by both and is guarded by
// page_mutex_. buffers_ and next_id_ have no lock, so ask belongs on the test thread and not
// inside a page handler.
class AgentFixture : public TerminalFixture {
 protected:
  // The page: method name -> answer {"result": ...} or {"error": ...}; none leaves it unanswered.
  using PageHandler =
      std::function<std::optional<json>(const json& payload, const std::string& window)>;

  void SetUp() override {
    TerminalFixture::SetUp();
    app_.add_window(std::make_shared<PlainWindow>("term-1", true));
    put_env("OT_DATA_DIR", (home_ / "data").string());
    auto published = api::publish_control_api_in(dir_.path(), &app_, nullptr);
    ASSERT_TRUE(published) << published.error();
    state_ = *published;
    state_->set_method_handler(api::dispatch_agent_method);
    // The lookup reads the terminal table at each call, so shells spawned after SetUp are found
    // too. An id that is absent, or whose child has no positive pid, gives no shell.
    state_->set_terminal_lookup(
        [this](std::uint32_t id) -> std::optional<api::ApiState::TerminalShell> {
          for (const auto& child : terminals::ptys_children(*ptys_)) {
            if (child.id == id && child.pid > 0) {
              return api::ApiState::TerminalShell{child.window, static_cast<int>(child.pid)};
            }
          }
          return std::nullopt;
        });
    app_.state().manage(state_);
    // Started last, because serve_page invokes api_reply and that command needs the state managed
    // just above.
    page_ = std::thread([this] { serve_page(); });
  }

  void TearDown() override {
    stop_ = true;
    // serve_page waits at most 20ms for an event before it looks at stop_ again, so the join is
    // short unless a handler is still running.
    page_.join();
    // The sockets were locals of the test body and are closed by now. The server notices that on
    // its own time, so this polls for up to 5 seconds (500 times 10ms) and then goes on
    // regardless.
    for (int i = 0; i < 500 && !state_->connected_names().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
  }

  // Shells get the integration files and report to a command log, as in the application.
  void integrate() {
    auto paths = shell_integration::write_shell_integration(home_ / "data");
    ASSERT_TRUE(paths) << paths.error();
    auto integration = std::make_shared<shell_integration::ShellIntegration>(*paths);
    app_.state().manage(integration);
    // The link is built from the same shared object that was just managed, so both refer to one
    // integration; the log below is treated the same way.
    app_.state().manage(shell_integration::integration_files_link(integration));
    app_.state().manage(log_.shared());
    app_.state().manage(cmdlog::terminal_log_link(log_.shared()));
  }

  void on_page(const std::string& method, PageHandler handler) {
    std::lock_guard lock(page_mutex_);
    // A second handler for a method replaces the first, which lets a test change the page's answer
    // halfway through.
    handlers_[method] = std::move(handler);
  }

  // A connection that said hello and was approved in `mode`.
  platform::SocketFd agent(const std::string& mode, const std::string& client = "tester") {
    // Registered before hello goes out, since the approval event can arrive while ask is still
    // waiting for the reply. A later call to agent replaces this handler, so each connection is
    // approved in its own mode.
    on_page("approve-client", [mode](const json&, const std::string&) {
      return json{{"result", {{"mode", mode}}}};
    });
    auto socket = platform::connect_unix_socket(dir_ / "api.sock", 5000ms);
    EXPECT_TRUE(socket) << socket.error();
    auto hello = ask(*socket, "hello", {{"token", state_->token()}, {"client", client}});
    EXPECT_TRUE(hello.contains("result")) << hello.dump();
    return std::move(*socket);
  }

  // One request and its reply line.
  json ask(const platform::SocketFd& socket, const std::string& method, json params = {},
           std::chrono::milliseconds wait = 60s) {
    // The reply's id is not compared with this one, so a connection must have one request in
    // flight at a time. Omitted params are sent as null.
    const json line = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
    EXPECT_TRUE(platform::send_all(socket, line.dump() + "\n", 5000ms));
    // Bytes read past one reply's newline stay here for the next ask on the same descriptor.
    std::string& buffer = buffers_[socket.get()];
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (buffer.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Failures of the test itself come back as an error text of their own, so a comparison with
      // the core's message fails readably instead of hanging.
      if (left <= 0ms) return json{{"error", "test: no reply in time"}};
      char chunk[65536];
      auto got = platform::receive_some(socket, chunk, sizeof chunk, left);
      // An error or zero bytes ends the wait. An empty optional means nothing has arrived yet, and
      // the loop goes round to check the deadline.
      if (!got || (*got && **got == 0)) return json{{"error", "test: connection ended"}};
      if (*got) buffer.append(chunk, **got);
    }
    const std::size_t end = buffer.find('\n');
    json reply = json::parse(buffer.substr(0, end));
    buffer.erase(0, end + 1);
    return reply;
  }

  // Events the core sent to pages, of one name.
  std::vector<json> sent(const std::string& event) const {
    std::vector<json> out;
    for (const auto& s : app_.emitted_to()) {
      if (s.event == event) out.push_back(s.payload);
    }
    return out;
  }

  TempDir dir_;
  LogFixture log_{true};
  std::shared_ptr<api::ApiState> state_;

 private:
  void serve_page() {
    // Counts the emitted events already handled. The list is copied on each round and walked from
    // here, so an event is handled once, in the order sent.
    std::size_t seen = 0;
    while (!stop_) {
      app_.wait_emitted_to(seen, 20ms);
      const auto all = app_.emitted_to();
      for (; seen < all.size(); ++seen) {
        const auto& s = all[seen];
        std::string key;
        if (s.event == api::kApproveEvent) {
          // Both approvals travel as one event and are told apart by "kind"; whatever isn't
          // "client" goes to the approve-action handler.
          key = s.payload.value("kind", "") == "client" ? "approve-client" : "approve-action";
        } else if (s.event == api::kApiEvent) {
          key = s.payload.value("method", "");
        } else {
          continue;
        }
        PageHandler handler;
        {
          std::lock_guard lock(page_mutex_);
          // The handler is copied under the lock and called after its release, so a slow handler
          // doesn't block on_page.
          if (auto it = handlers_.find(key); it != handlers_.end()) handler = it->second;
        }
        if (!handler) continue;
        auto answer = handler(s.payload, s.label);
        if (!answer) continue;
        json args = *answer;
        // The request's own "req" goes back with the answer, so handlers return just a result or
        // an error.
        args["req"] = s.payload["req"];
        invoke(app_, api::api_reply, "api_reply", args);
      }
    }
  }

  std::mutex page_mutex_;
  std::map<std::string, PageHandler> handlers_;
  std::atomic<bool> stop_{false};
  std::thread page_;
  std::map<int, std::string> buffers_;
  int next_id_ = 0;
};

}  // namespace ot::test
