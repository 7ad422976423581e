// Running the event tool per group and judging why it stopped.
#include "audit-helper/readers.hpp"

#include <cctype>
#include <functional>
#include <thread>
#include <vector>

#include "audit-helper/eslog.hpp"
#include "audit-helper/line_reader.hpp"
#include "core/platform_text.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/namespaces.hpp"
#include "platform/proc_facts.hpp"
#include "platform/thread.hpp"

#ifndef OT_ESLOGGER_PATH
#define OT_ESLOGGER_PATH "/usr/bin/eslogger"
#endif

namespace ot::audit_helper {
namespace {

constexpr std::size_t kStdoutBuffer = 1024 * 1024;
// Bounds in bytes both the text kept for the failure reason and, in read_eslogger_stderr, a line
// still waiting for its end, so a tool that writes without pause can't grow either string without
// limit.
constexpr std::size_t kStderrKept = 8192;
constexpr std::string_view kSourceMark = "source: ";
// What a status detail may hold, in characters (sanitize_detail's bound).
constexpr std::size_t kDetailLimit = 200;

Component component_of(EventGroup group) {
  switch (group) {
    case EventGroup::kProcess:
      return Component::kEslogger;
    case EventGroup::kFiles:
      return Component::kFiles;
    case EventGroup::kSecurity:
      return Component::kSecurity;
  }
  return Component::kEslogger;
}

// Reads the tool's standard error to its end. A line naming its source ("source: ...", after
// the program's name) goes to on_source as it comes; the rest is kept, up to a bound, for the
// reason it gives when it ends. Draining on past the bound keeps the child from blocking.
std::string read_eslogger_stderr(int fd, const std::function<void(std::string_view)>& on_source) {
  std::string kept;
  std::string pending;
  // ended says whether the line's newline was seen. Only an ended line is searched for a source,
  // since a piece might stop in the middle of the name. With "tool: source: abc" the text after
  // the first ": " is "source: abc", so on_source gets "abc" and nothing is kept.
  auto take_line = [&](std::string_view line, bool ended) {
    if (ended) {
      const auto colon = line.find(": ");
      const auto rest = colon == std::string_view::npos ? line : line.substr(colon + 2);
      if (rest.starts_with(kSourceMark)) {
        on_source(rest.substr(kSourceMark.size()));
        return;
      }
    }
    if (kept.size() >= kStderrKept) return;
    // The last piece is cut to the room left: with 8190 bytes kept, a line of 10 adds 2 and no
    // newline.
    kept.append(line.substr(0, kStderrKept - kept.size()));
    if (ended && kept.size() < kStderrKept) kept.push_back('\n');
  };
  char chunk[8192];
  for (;;) {
    const long n = platform::read_fd(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read may end in the middle of a line. From "ab\ncd" this takes "ab" and leaves "cd" in
    // pending for the next read to complete; the views into pending stay valid because it is only
    // erased after the loop.
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, lf - start), true);
      start = lf + 1;
    }
    pending.erase(0, start);
    // A line without end past the bound is kept as far as it goes.
    if (pending.size() > kStderrKept) {
      take_line(pending, false);
      pending.clear();
    }
  }
  if (!pending.empty()) take_line(pending, false);
  platform::close_fd(fd);
  // Cutting at a byte count can split a character, and the tool may write other than UTF-8, so the
  // text is repaired before it reaches the status.
  return core::to_utf8_lossy(kept);
}

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// Said after the process source's detail while the helper runs outside the machine's own
// namespaces, where the kernel shows it only that namespace's processes and traffic.
const std::string& namespace_note() {
  // Worked out once, on first use; the language guards the initialization, so reader threads may
  // race to it. With both namespaces foreign, which is "network and pid", whose space selects the
  // plural. The note is empty when neither is reported foreign.
  static const std::string note = [] {
    const auto own = platform::own_namespaces();
    std::string which;
    if (own.initial_net == false) which = "network";
    if (own.initial_pid == false) which += which.empty() ? "pid" : " and pid";
    if (which.empty()) return std::string();
    return "; the helper is not in the machine's own " + which + " namespace" +
           (which.find(' ') != std::string::npos ? "s" : "");
  }();
  return note;
}

// A detail with the namespace note kept whole at its end, however long the text before it.
std::string process_detail(std::string_view text) {
  const std::string& note = namespace_note();
  std::string detail = sanitize_detail(text);
  if (note.empty()) return detail;
  // The note is plain ASCII, so its size in bytes is also its length in characters. For both
  // namespaces it has 67, which leaves 133 for the text; cutting the joined string instead would
  // lose the note first.
  return truncate_utf8(detail, kDetailLimit - note.size()) + note;
}

}  // namespace

// The lists are static, so the reference stays valid; run_eslogger copies its list before striking
// out names, which keeps these shared ones whole.
const std::vector<std::string>& group_event_names(EventGroup group) {
  static const std::vector<std::string> process = {"exec", "fork", "exit"};
  static const std::vector<std::string> files = {"open",
                                                 "close",
                                                 "create",
                                                 "rename",
                                                 "unlink",
                                                 "truncate",
                                                 "link",
                                                 "clone",
                                                 "copyfile",
                                                 "sudo",
                                                 "su",
                                                 "get_task",
                                                 "remote_thread_create",
                                                 "trace",
                                                 "signal",
                                                 "authorization_petition",
                                                 "authorization_judgement"};
  static const std::vector<std::string> security = {"btm_launch_item_add",
                                                    "btm_launch_item_remove",
                                                    "profile_add",
                                                    "profile_remove",
                                                    "kextload",
                                                    "tcc_modify",
                                                    "gatekeeper_user_override",
                                                    "xp_malware_detected",
                                                    "xp_malware_remediated",
                                                    "cs_invalidated",
                                                    "openssh_login",
                                                    "screensharing_attach",
                                                    "login_login",
                                                    "lw_session_unlock",
                                                    "mount"};
  switch (group) {
    case EventGroup::kProcess:
      return process;
    case EventGroup::kFiles:
      return files;
    case EventGroup::kSecurity:
      return security;
  }
  return process;
}

// Compares in upper case, ASCII letters only, so the tool's wording may vary in case. The order
// decides when several words occur: a text holding both NOT_PERMITTED and root gives no_fda. Text
// that matches nothing, empty text included, gives failed.
std::string classify_eslogger_stderr(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto has = [&](std::string_view word) { return upper.find(word) != std::string::npos; };
  if (has("NOT_PERMITTED") || has("FULL DISK ACCESS") || has("TCC")) return "no_fda";
  if (has("NOT_PRIVILEGED") || has("ROOT") || has("SUPER-USER")) return "not_root";
  if (has("TOO_MANY_CLIENTS")) return "too_many_clients";
  return "failed";
}

// Works on the raw text, which spares a parse of lines about other users, and finds the keys at
// any depth of the JSON. The whole run of digits must match: for uid 501, "ruid": 501 passes while
// 5010 and 50 do not. A value that doesn't start with a digit leaves an empty run, which never
// matches.
bool passes_user_prefilter(std::string_view line, std::uint32_t served_uid) {
  const std::string digits = std::to_string(served_uid);
  for (std::string_view key : {std::string_view("\"ruid\""), std::string_view("\"euid\"")}) {
    for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
      std::size_t i = at + key.size();
      auto skip_space = [&] {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) {
          ++i;
        }
      };
      skip_space();
      if (i >= line.size() || line[i] != ':') continue;
      ++i;
      skip_space();
      const std::size_t start = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (line.substr(start, i - start) == digits) return true;
    }
  }
  return false;
}

std::string eslogger_path(const HelperParams& params) {
  if (!params.eslogger.empty()) return params.eslogger;
  // An install carries the event tool beside the helper; a build tree runs the one it made.
  if (const auto self = platform::own_executable()) {
    if (auto beside = platform::program_beside(*self, "ombrel-eslogger-linux")) return *beside;
  }
  return OT_ESLOGGER_PATH;
}

// Holds its own share of the state and its own sender, so both last as long as the thread. Each
// turn of the loop runs one child: start it, read its two pipes on two threads, wait for it, then
// publish why it ended and pause.
void run_eslogger(std::shared_ptr<DaemonState> state, Sender<HubMessage> hub, EventGroup group,
                  const HelperParams& params) {
  const std::string tool = eslogger_path(params);
  const Component component = component_of(group);
  std::vector<std::string> names = group_event_names(group);
  // The process names are passed as they are. The other groups keep just the names the tool lists:
  // if it prints "open close exec", files keeps open and close. When the listing fails or is
  // blank, the full list stays.
  if (group != EventGroup::kProcess) {
    if (auto listed = platform::run_capturing(tool, {"--list-events"})) {
      const std::string text = core::to_utf8_lossy(*listed);
      std::vector<std::string> words;
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
      }
      if (!words.empty()) {
        std::erase_if(names, [&](const std::string& name) {
          return std::find(words.begin(), words.end(), name) == words.end();
        });
      }
    }
    // The list is asked for once, before the loop, so there is nothing to retry; returning ends
    // the thread and gives up its sender.
    if (names.empty()) {
      state->set_component(component, "unsupported",
                           std::string(core::platform_text(core::Text::HelperNoEvents)));
      return;
    }
  }
  for (;;) {
    // The empty detail wipes the reason shown for the previous run.
    state->set_component(component, "starting", std::string());
    auto child = platform::PipedChild::start(tool, names);
    if (!child) {
      state->set_component(component, "failed", sanitize_detail(child.error()));
      std::this_thread::sleep_for(params.restart_pause);
      continue;
    }
    // Written by the stderr thread and read here only after the join. The second thread is needed
    // because a child blocks once either pipe is full, so reading one to its end before the other
    // could leave both sides waiting.
    std::string stderr_text;
    // Only the process group's tool names its source; the status shows it while it runs.
    std::thread stderr_reader([fd = child->take_stderr(), &stderr_text, &state, component, group] {
      stderr_text = read_eslogger_stderr(fd, [&](std::string_view source) {
        if (group == EventGroup::kProcess) state->set_detail(component, process_detail(source));
      });
    });
    const int out = child->take_stdout();
    bool first = true;
    bool hub_gone = false;
    // Process events go to the hub a read at a time (they must all arrive, so they wait for
    // room); file events are offered one by one, as a full hub drops them and counts each.
    std::vector<HubMessage> batch;
    read_lines(
        out, kStdoutBuffer,
        [&](std::string_view line) {
          if (!core::is_utf8(line)) return true;
          if (first) {
            first = false;
            // Said at the first readable line, before the user filter, so the status turns to
            // running even when the events belong to others. nullopt leaves the detail alone,
            // because the stderr thread may have put the source there already.
            state->set_component(component, "running", std::nullopt);
          }
          if (group == EventGroup::kFiles && !passes_user_prefilter(line, state->served_uid)) {
            return true;
          }
          auto event = parse_event_line(line);
          if (!event) return true;
          if (group == EventGroup::kProcess) {
            batch.emplace_back(std::move(*event));
          } else {
            const Offer offered = hub.offer(HubMessage(std::move(*event)));
            // Security events come this way too, and one that finds the hub full is counted in the
            // same files_dropped.
            if (offered == Offer::kFull) state->files_dropped.fetch_add(1);
            hub_gone = offered == Offer::kDisconnected;
          }
          return !hub_gone;
        },
        [&] {
          if (!batch.empty()) hub_gone = !hub.send_all(batch);
          return !hub_gone;
        });
    // Closed before the wait: when reading stopped early because the hub had gone, a child blocked
    // on a full pipe could otherwise never end. The join comes before the return below, as
    // destroying a joinable thread object ends the process.
    platform::close_fd(out);
    const auto end = child->wait();
    stderr_reader.join();
    if (hub_gone) return;
    const std::string word = classify_eslogger_stderr(stderr_text);
    const std::string text = trim(stderr_text) + " " + (end ? end->describe() : std::string());
    const std::string detail =
        group == EventGroup::kProcess ? process_detail(text) : sanitize_detail(text);
    state->set_component(component, word, detail);
    // The pause follows the word: no_fda waits no_fda_pause, and the other words wait
    // restart_pause, so a tool that ends at once doesn't spin the loop.
    std::this_thread::sleep_for(word == "no_fda" ? params.no_fda_pause : params.restart_pause);
  }
}

// Each thread's function holds copies of the state pointer, the sender and the parameters, so it
// doesn't depend on the caller's objects after this returns. The copied sender counts as a
// separate producer in the queue.
void start_readers(const std::shared_ptr<DaemonState>& state, const Sender<HubMessage>& hub,
                   const HelperParams& params) {
  const std::pair<const char*, EventGroup> readers[] = {
      {"eslogger", EventGroup::kProcess},
      {"eslogger-files", EventGroup::kFiles},
      {"eslogger-security", EventGroup::kSecurity}};
  for (const auto& [name, group] : readers) {
    (void)platform::start_named_thread(
        name, [state, hub, group, params] { run_eslogger(state, hub, group, params); });
  }
}

}  // namespace ot::audit_helper
