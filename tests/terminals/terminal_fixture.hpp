// What the terminal tests share: an application without windows around the real command table
// and dispatcher, page requests with channels that end in ChannelSinks, and a temporary home
// folder in which real bash, zsh and fish start without the person's own start-up files.
// Test threads only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/window_terminals.hpp"
#include "ipc/dispatch.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"
#include "support/channel_sink.hpp"
#include "support/test_support.hpp"
#include "support/waited_reply.hpp"
#include "support/windowless_app.hpp"
#include "terminals/ptys.hpp"
#include "terms/terms_flag.hpp"

namespace ot::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr auto kWait = 20s;  // the bound of every wait on a shell

class TerminalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    put_env("HOME", home_.path().string());
    put_env("XDG_CONFIG_HOME", (home_ / "config").string());
    put_env("XDG_DATA_HOME", (home_ / "data").string());
    // fish builds completions from man pages on its first start unless this folder exists, in a
    // background job that outlives the test and fills its removed home again.
    std::filesystem::create_directories(home_ / "data/fish/generated_completions");
    // zsh would otherwise greet a home without start-up files with its set-up dialogue.
    write_file(home_ / ".zshrc", "PS1='%# '\n");
    write_file(home_ / ".bashrc", "");
    terms::set_terms_accepted(true);
    app_.state().manage(ptys_);
    app_.state().manage<app::WindowTerminals>(ptys_);
  }

  void use_shell(const std::string& path) {
    app_.state().manage(std::make_shared<settings::Settings>(std::nullopt, json{{"shell", path}}));
    fish_ = path.ends_with("/fish");
  }

  // Calls a command as the page of `window` would; channel arguments are {"channel": name}.
  std::expected<json, std::string> call(const std::string& name, json args,
                                        const std::string& window = "term-1") {
    shell::Request request;
    request.name = name;
    request.args = std::move(args);
    request.window_label = window;
    auto reply = std::make_shared<WaitedReply>();
    request.reply = reply;
    request.channel = [this](const json& value) -> std::shared_ptr<shell::Channel> {
      if (!value.is_object() || !value.contains("channel")) return nullptr;
      return sink(value["channel"].get<std::string>());
    };
    if (!ipc::invoke_handler(app::command_table(), app_, request)) {
      return std::unexpected("Command " + name + " not found");
    }
    return reply->wait();
  }

  std::shared_ptr<ChannelSink> sink(const std::string& name) {
    auto& slot = sinks_[name];
    if (!slot) slot = std::make_shared<ChannelSink>();
    return slot;
  }

  // Starts a terminal whose output goes to "<tag>.data" and "<tag>.exit"; answers its id.
  std::uint32_t spawn(const std::string& tag, json extra = json::object(),
                      const std::string& window = "term-1") {
    json args = {{"cols", 80},
                 {"rows", 24},
                 {"onData", {{"channel", tag + ".data"}}},
                 {"onExit", {{"channel", tag + ".exit"}}}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    auto id = call("pty_spawn", args, window);
    if (!id) {
      ADD_FAILURE() << "pty_spawn: " << id.error();
      return 0;
    }
    return id->get<std::uint32_t>();
  }

  ChannelSink& out(const std::string& tag) { return *sink(tag + ".data"); }
  ChannelSink& exit_of(const std::string& tag) { return *sink(tag + ".exit"); }

  void type(std::uint32_t id, const std::string& text, const std::string& window = "term-1") {
    ASSERT_EQ(call("pty_write", {{"id", id}, {"data", text}}, window), json(nullptr));
  }

  // Types a command whose output carries a marker the echo of the typed line does not (the
  // shell computes it), and waits for that marker.
  bool run_and_wait(const std::string& tag, std::uint32_t id, const std::string& command,
                    const std::string& marker) {
    const std::size_t from = out(tag).data().size();
    const std::string product = fish_ ? "(math 6 '*' 7)" : "$((6*7))";
    type(id, command + "; echo " + marker + "-" + product + "\r");
    return out(tag).wait_for(marker + "-42", kWait, from).has_value();
  }

  TempDir home_;
  bool fish_ = false;
  WindowlessApp app_;
  std::shared_ptr<terminals::Ptys> ptys_ = std::make_shared<terminals::Ptys>();
  std::map<std::string, std::shared_ptr<ChannelSink>> sinks_;
};

}  // namespace ot::test
