// The event-tool readers against a fake tool (a script that records its arguments, prints given
// lines and standard error, and ends with a given status or signal).
#include "audit-helper/readers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audit-helper/es_writer.hpp"
#include "support/test_support.hpp"

namespace ot::audit_helper {
namespace {

using namespace std::chrono_literals;

// Runs the event-tool reader against a shell script standing in for the tool, after two table
// tests of its text rules. FakeTool writes the script and its canned output into a temporary
// directory; Reader holds the shared daemon state, the hub queue and the parameters, and starts
// run_eslogger on a thread of its own. Tests then poll the component status, which the reader
// thread updates under a mutex, and compare the queued messages, the drop count or the arguments
// the script recorded. Parameters have to be set before start, which copies them into the thread.
constexpr std::uint32_t kReaderUser = 501;

// Matching ignores case and finds the words anywhere in the text. The row with both "tcc" and
// "must be root" fixes the order: the disk access answer wins over not_root. Empty text gives the
// same word as unknown text.
TEST(EsloggerReaders, StandardErrorClassification) {
  struct Case {
    const char* text;
    const char* word;
  } cases[] = {{"es_new_client: ERR_NOT_PERMITTED", "no_fda"},
               {"needs full disk access", "no_fda"},
               {"tcc said no; must be root", "no_fda"},
               {"Must be Root", "not_root"},
               {"NOT_PRIVILEGED", "not_root"},
               {"requires super-user", "not_root"},
               {"es: too_many_clients", "too_many_clients"},
               {"", "failed"},
               {"something else", "failed"}};
  for (const auto& c : cases) EXPECT_EQ(classify_eslogger_stderr(c.text), c.word) << c.text;
}

// The filter works on the raw line, so one matching ruid or euid at any depth lets it through,
// even beside a ruid of 0. The number must match whole (5010 is not 501) and unquoted, while
// spaces around the colon are allowed.
TEST(EsloggerReaders, UserPrefilter) {
  struct Case {
    const char* line;
    bool passes;
  } cases[] = {{R"({"a":{"ruid":0,"euid":0}})", false},
               {R"({"a":{"euid" :  501}})", true},
               {R"({"a":{"ruid":5010}})", false},
               {R"({"x":{"ruid":0},"target":{"ruid":501}})", true},
               {R"({"ruid":"501"})", false},
               {R"({"euid":})", false}};
  for (const auto& c : cases)
    EXPECT_EQ(passes_user_prefilter(c.line, kReaderUser), c.passes) << c.line;
}

class FakeTool {
 public:
  struct Script {
    std::string list;  // printed for --list-events
    std::string lines;
    std::string err;
    std::string ending = "exit 3";  // or "kill -9 $$"
  };
  // The script answers --list-events and exits before it reaches the argv file, so runs() counts
  // event runs only. Standard error is written in full before the lines, and the ending comes
  // last. Paths and any text echoed by an ending sit in single quotes, so neither may contain one.
  explicit FakeTool(const Script& script) {
    test::write_file(dir_ / "list", script.list);
    test::write_file(dir_ / "lines", script.lines);
    test::write_file(dir_ / "err", script.err);
    const std::string d = dir_.path().string();
    test::write_file(dir_ / "tool",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --list-events ]; then cat '" +
                         d +
                         "/list'; exit 0; fi\n"
                         "echo \"$@\" >> '" +
                         d +
                         "/argv'\n"
                         "cat '" +
                         d +
                         "/err' >&2\n"
                         "cat '" +
                         d + "/lines'\n" + script.ending + "\n");
    std::filesystem::permissions(dir_ / "tool", std::filesystem::perms::owner_all);
  }
  std::string path() const { return (dir_ / "tool").string(); }
  // One entry per start of the tool, in order. echo joins the arguments with spaces, so "exec fork
  // exit" stands for three separate names. Before the first run the file does not exist and the
  // result is empty.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "argv");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  test::TempDir dir_;
};

struct Reader {
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::optional<Receiver<HubMessage>> receiver;
  HelperParams params;

  Reader(const std::string& tool, std::size_t queue = 1024) {
    state->served_uid = kReaderUser;
    state->registry = ClientRegistry::create();
    params.eslogger = tool;
    // An hour keeps the reader in its pause after the first end, so the final status stays visible
    // to the polling and the tool is not run a second time. Tests of the restart shorten one of
    // the two pauses.
    params.restart_pause = 1h;
    params.no_fda_pause = 1h;
    auto [sender, r] = make_queue<HubMessage>(queue);
    receiver.emplace(std::move(r));
    hub_sender = std::move(sender);
  }
  // Can be called once per Reader, since it empties hub_sender after the copy. The thread is
  // detached and never joined, so it owns copies of everything: the shared state outlives the test
  // if the thread is still in its pause.
  void start(EventGroup group) {
    std::thread([s = state, h = *hub_sender, group, p = params] {
      run_eslogger(s, h, group, p);
    }).detach();
    hub_sender.reset();
  }
  // Takes the status lock and returns a copy, because the reader thread may change the fields at
  // any moment.
  ComponentStatus component(Component which) {
    std::lock_guard lock(state->status_mutex);
    switch (which) {
      case Component::kFiles:
        return state->status.files;
      case Component::kSecurity:
        return state->status.security;
      default:
        return state->status.eslogger;
    }
  }
  // Waits until the component shows the word.
  bool reaches(Component which, const std::string& word, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (component(which).state == word) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<Sender<HubMessage>> hub_sender;
};

// The uid serves as both user ids of the acting process. With 0 here, a line passes the user
// filter only if its body names the reader's user, as the fork lines do through their child.
std::string line_of(const char* name, nlohmann::json body, std::uint32_t uid) {
  return es_event_object(1000, 10, 1, 1, name, std::move(body), {42, 1, uid, uid, "/bin/cat", 0})
      .dump();
}

// The undecodable first line is skipped, so the first queued message is the fork. The detail joins
// the trimmed standard error and the exit status with one space.
TEST(EsloggerReaders, ProcessGroupRunDeliversAndClassifiesTheEnd) {
  const std::string fork = line_of(
      "fork", {{"child", es_process_object({43, 42, kReaderUser, kReaderUser, "/bin/sh", 0})}}, 0);
  FakeTool tool({"", "\xff\xfe not text\n" + fork + "\n", "ERR_not_permitted here\n", "exit 3"});
  Reader reader(tool.path());
  reader.start(EventGroup::kProcess);
  ASSERT_TRUE(reader.reaches(Component::kEslogger, "no_fda"));
  EXPECT_EQ(reader.component(Component::kEslogger).detail, "ERR_not_permitted here exit status: 3");
  HubMessage message;
  ASSERT_EQ(reader.receiver->receive(message, std::chrono::steady_clock::now() + 1s),
            Receive::kValue);
  EXPECT_EQ(std::get<EsEvent>(message).process().pid, 43u);
  EXPECT_EQ(tool.runs(), std::vector<std::string>{"exec fork exit"});
}

TEST(EsloggerReaders, SignalEndAndEmptyStandardError) {
  FakeTool tool({"", "", "", "kill -9 $$"});
  Reader reader(tool.path());
  reader.start(EventGroup::kProcess);
  ASSERT_TRUE(reader.reaches(Component::kEslogger, "failed"));
  // The leading space is the separator after an empty standard error text.
  EXPECT_EQ(reader.component(Component::kEslogger).detail, " signal: 9 (SIGKILL)");
}

// The names passed to the tool are those the group shares with the printed list, whose words may
// be split by line feeds or several spaces.
TEST(EsloggerReaders, GroupNamesFollowTheToolsList) {
  {
    FakeTool tool({"exec fork\nopen  sudo\n", "", "", "exit 0"});
    Reader reader(tool.path());
    reader.start(EventGroup::kSecurity);
    ASSERT_TRUE(reader.reaches(Component::kSecurity, "unsupported"));
    EXPECT_EQ(reader.component(Component::kSecurity).detail,
              "this system has none of these events");
    Reader files(tool.path());
    files.start(EventGroup::kFiles);
    ASSERT_TRUE(files.reaches(Component::kFiles, "failed"));
    // One recorded run for two readers: the security reader found no common name and did not start
    // the tool for events. The files reader reports failed even though the status was 0.
    EXPECT_EQ(tool.runs(), std::vector<std::string>{"open sudo"});
  }
  // An empty list does not mean unsupported: the reader falls back to the group's own names. The
  // 20 characters compared below include the space after the first name, so at least one more
  // follows.
  FakeTool silent({"", "", "", "exit 1"});
  Reader reader(silent.path());
  reader.start(EventGroup::kSecurity);
  ASSERT_TRUE(reader.reaches(Component::kSecurity, "failed"));
  ASSERT_EQ(silent.runs().size(), 1u);
  EXPECT_EQ(silent.runs()[0].substr(0, 20), "btm_launch_item_add ");
}

// Nothing reads the queue of one, so of three lines for the served user one is kept and two are
// counted as dropped. The line of user 0 is filtered out before the count; otherwise it would be
// 3.
TEST(EsloggerReaders, FilesGroupFiltersAndCountsWhatAFullHubLoses) {
  std::string lines;
  for (int i = 0; i < 3; ++i) {
    lines +=
        line_of("unlink", {{"target", es_file_object("/tmp/x" + std::to_string(i))}}, kReaderUser) +
        "\n";
  }
  lines += line_of("unlink", {{"target", es_file_object("/tmp/root")}}, 0) + "\n";
  FakeTool tool({"", lines, "", "exit 0"});
  Reader reader(tool.path(), 1);
  reader.start(EventGroup::kFiles);
  ASSERT_TRUE(reader.reaches(Component::kFiles, "failed"));
  EXPECT_EQ(reader.state->files_dropped.load(), 2u);
}

TEST(EsloggerReaders, MissingToolFailsWithTheSystemsText) {
  Reader reader("/nonexistent/eslogger");
  reader.start(EventGroup::kProcess);
  ASSERT_TRUE(reader.reaches(Component::kEslogger, "failed"));
  EXPECT_EQ(reader.component(Component::kEslogger).detail,
            "No such file or directory (os error 2)");
}

TEST(EsloggerReaders, LargeStandardErrorIsDrainedAndOnlyItsStartCounts) {
  // 100 KB, the word root only past the kept 8192 bytes; the tool writes all of it before
  // its output, so an undrained pipe would leave it stuck.
  std::string err(8192, 'e');
  // If more than the first 8192 bytes were classified, this text would turn the expected failed
  // into not_root.
  err += " must be root ";
  err.resize(100 * 1024, 'z');
  const std::string fork = line_of(
      "fork", {{"child", es_process_object({43, 42, kReaderUser, kReaderUser, "/bin/sh", 0})}}, 0);
  FakeTool tool({"", fork + "\n", err, "exit 4"});
  Reader reader(tool.path());
  reader.start(EventGroup::kProcess);
  ASSERT_TRUE(reader.reaches(Component::kEslogger, "failed"));
  // The detail is cut to 200 characters, which leaves no room for the exit status.
  EXPECT_EQ(reader.component(Component::kEslogger).detail, std::string(200, 'e'));
  HubMessage message;
  EXPECT_EQ(reader.receiver->receive(message, std::chrono::steady_clock::now() + 1s),
            Receive::kValue);
}

// Undecodable output does not count as running. The fork line comes after one second, so the state
// must still be starting at 700 ms; the last sleep then keeps the tool alive long enough for
// running to be seen.
TEST(EsloggerReaders, RunningFromTheFirstTextLine) {
  const std::string fork = line_of(
      "fork", {{"child", es_process_object({43, 42, kReaderUser, kReaderUser, "/bin/sh", 0})}}, 0);
  FakeTool tool({"", "\xc3\x28 not text\n", "", "sleep 1; echo '" + fork + "'; exec sleep 3"});
  Reader reader(tool.path());
  reader.start(EventGroup::kProcess);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(reader.component(Component::kEslogger).state, "starting");
  EXPECT_TRUE(reader.reaches(Component::kEslogger, "running"));
}

TEST(EsloggerReaders, RestartsAfterTheOtherPause) {
  FakeTool tool({"", "", "", "exit 1"});
  Reader reader(tool.path());
  // The no_fda pause stays at an hour, so a second run within the loop's 5 seconds or so proves
  // that this pause was used.
  reader.params.restart_pause = 1500ms;
  reader.start(EventGroup::kProcess);
  ASSERT_TRUE(reader.reaches(Component::kEslogger, "failed"));
  const auto failed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(tool.runs().size(), 1u);
  for (int i = 0; i < 500 && tool.runs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // 100 ms less than the pause, because failed_at is taken only after polling has noticed the
  // failure, when part of the pause is already over.
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1400ms);
  EXPECT_EQ(tool.runs().size(), 2u);
}

TEST(EsloggerReaders, RestartsAfterTheRealNoFdaPause) {
  FakeTool tool({"", "", "TCC refused\n", "exit 1"});
  Reader reader(tool.path());
  // Puts back the default in place of the constructor's hour. The test accepts a default just over
  // 9 seconds up to roughly 12: no second run after the sleep, then one within about 300 polls of
  // 10 ms.
  reader.params.no_fda_pause = HelperParams{}.no_fda_pause;
  reader.start(EventGroup::kProcess);
  ASSERT_TRUE(reader.reaches(Component::kEslogger, "no_fda"));
  const auto first = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(tool.runs().size(), 1u);
  for (int i = 0; i < 300 && tool.runs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tool.runs().size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 9s);
}

}  // namespace
}  // namespace ot::audit_helper
