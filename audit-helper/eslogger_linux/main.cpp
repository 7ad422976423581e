// ombrel-eslogger-linux: the Linux stand-in for the event tool the helper runs. Same contract:
// `--list-events` prints what it supports; otherwise the event names to deliver are its
// arguments, and it prints one JSON event a line in the tool's shape, gives its reason on
// standard error and ends when its output closes or its parent dies. For process events it
// also names its source on standard error ("source: ..."), which the helper shows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit-helper/es_writer.hpp"
#include "platform/helper_socket.hpp"
#include "platform/proc_facts.hpp"
#include "platform/process.hpp"
#include "platform/process_events_bpf.hpp"
#include "platform/process_table.hpp"
#include "platform/system_events.hpp"

namespace {

using nlohmann::json;
using ot::audit_helper::EsProcess;

// Set (to anything but 0) to read process events from the process connector only: the tests
// compare the two sources with it.
constexpr const char* kNoKernelProgramsVariable = "OT_ESLOGGER_NO_BPF";

const std::vector<std::string> kProcessEvents = {"exec", "fork", "exit"};
const std::vector<std::string> kFileEvents = {"open", "close", "create", "rename", "unlink"};

std::mutex output_mutex;
std::uint64_t global_seq = 0;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& reason) {
  std::fprintf(stderr, "ombrel-eslogger-linux: %s\n", reason.c_str());
  ot::platform::exit_now(1);
}

void emit(int type, std::uint64_t seq, const std::string& name, json body, const EsProcess& actor) {
  std::lock_guard lock(output_mutex);
  const std::string line = ot::audit_helper::es_event_object(now_ms(), type, seq, ++global_seq,
                                                             name, std::move(body), actor)
                               .dump(-1, ' ', false, json::error_handler_t::replace) +
                           "\n";
  // The reader has gone: nothing more to do.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    ot::platform::exit_now(0);
  }
}

// The kernel dropped events (what: "process" or "file"): the sequence numbers skip one, as the
// event tool's do when its client falls behind, and standard error says so (at most once every
// 10 s per kind, with the count, so a long overflow can't fill the reader's kept text).
void report_lost_events(const char* what, std::uint64_t& unreported, std::int64_t& last_report) {
  std::lock_guard lock(output_mutex);
  ++global_seq;
  ++unreported;
  const std::int64_t now = now_ms();
  if (last_report != 0 && now - last_report < 10000) return;
  std::fprintf(stderr,
               "ombrel-eslogger-linux: the kernel dropped %s events (its queue overflowed "
               "%llu time(s)); some are missing\n",
               what, static_cast<unsigned long long>(unreported));
  std::fflush(stderr);
  unreported = 0;
  last_report = now;
}

std::optional<EsProcess> lookup(std::uint32_t pid) {
  const auto& table = ot::platform::system_process_table();
  const auto facts = table.facts(pid);
  if (!facts) return std::nullopt;
  return EsProcess{pid,
                   facts->ppid,
                   facts->ruid,
                   facts->euid,
                   table.executable_path(pid).value_or(""),
                   facts->start_ms};
}

// Tells the helper which source its process events come from: one line on standard error,
// before the first event, that it shows in its status.
void announce_source(const std::string& source) {
  std::lock_guard lock(output_mutex);
  std::fprintf(stderr, "ombrel-eslogger-linux: source: %s\n", source.c_str());
  std::fflush(stderr);
}

EsProcess process_of(const ot::platform::KernelProcessEvent& e) {
  return EsProcess{e.pid, e.parent, e.ruid, e.euid, e.exe, e.start_ms};
}

// The kernel's programs hand over each event with the facts taken at that moment, so nothing
// here depends on the process still being in /proc when the event is read.
[[noreturn]] void run_kernel_processes(ot::platform::KernelProcessEvents source,
                                       const std::set<std::string>& wanted) {
  using Kind = ot::platform::KernelProcessEvent::Kind;
  // The image each process runs, so an exec names the one it replaces and an exit its last.
  std::unordered_map<std::uint32_t, EsProcess> known;
  std::uint64_t seq = 0;
  std::uint64_t lost = 0;
  std::int64_t last_lost_report = 0;
  for (;;) {
    auto batch = source.next();
    if (!batch) fail(batch.error());
    for (auto& e : *batch) {
      switch (e.kind) {
        case Kind::kLost:
          report_lost_events("process", lost, last_lost_report);
          break;
        case Kind::kFork: {
          const EsProcess child = process_of(e);
          std::optional<EsProcess> parent;
          if (auto it = known.find(e.parent); it != known.end()) {
            parent = it->second;
          } else if ((parent = lookup(e.parent))) {
            known[e.parent] = *parent;
          }
          known[e.pid] = child;
          if (wanted.contains("fork") && parent) {
            emit(11, ++seq, "fork", {{"child", ot::audit_helper::es_process_object(child)}},
                 *parent);
          }
          break;
        }
        case Kind::kExec: {
          const EsProcess target = process_of(e);
          auto it = known.find(e.pid);
          const EsProcess actor = it != known.end() ? it->second : target;
          known[e.pid] = target;
          if (!wanted.contains("exec")) break;
          json body = {{"target", ot::audit_helper::es_process_object(target)},
                       {"args", std::move(e.argv)}};
          if (e.cwd) body["cwd"] = ot::audit_helper::es_file_object(*e.cwd);
          emit(9, ++seq, "exec", std::move(body), actor);
          break;
        }
        case Kind::kExit: {
          auto it = known.find(e.pid);
          EsProcess actor = it != known.end() ? it->second : process_of(e);
          if (it != known.end()) known.erase(it);
          if (actor.exe.empty()) {
            if (auto found = lookup(e.pid)) actor.exe = found->exe;
          }
          if (wanted.contains("exit")) emit(14, ++seq, "exit", {{"stat", e.wait_status}}, actor);
          break;
        }
      }
    }
    // Processes that were running before this tool started end without being known.
    if (known.size() > 200000) known.clear();
  }
}

// The process connector only says that something happened; the rest is looked up in /proc
// when the event is read, which a program that has already ended no longer answers.
void run_connector_processes(const std::set<std::string>& wanted) {
  auto source = ot::platform::ProcessActivitySource::open();
  if (!source) fail(source.error());
  std::map<std::uint32_t, EsProcess> known;
  std::uint64_t seq = 0;
  std::uint64_t lost = 0;
  std::int64_t last_lost_report = 0;
  for (;;) {
    auto batch = source->next();
    if (!batch) fail(batch.error());
    for (const auto& a : *batch) {
      using Kind = ot::platform::ProcessActivity::Kind;
      if (a.kind == Kind::kLost) {
        report_lost_events("process", lost, last_lost_report);
      } else if (a.kind == Kind::kFork) {
        auto parent = known.contains(a.parent) ? std::optional(known[a.parent]) : lookup(a.parent);
        auto child = lookup(a.pid);
        if (!child && parent) {
          child = *parent;
          child->pid = a.pid;
          child->ppid = a.parent;
          child->start_ms = now_ms();
        }
        if (!child) continue;
        known[a.pid] = *child;
        if (parent) known[a.parent] = *parent;
        if (wanted.contains("fork") && parent) {
          emit(11, ++seq, "fork", {{"child", ot::audit_helper::es_process_object(*child)}},
               *parent);
        }
      } else if (a.kind == Kind::kExec) {
        auto target = lookup(a.pid);
        if (!target) continue;
        const EsProcess actor = known.contains(a.pid) ? known[a.pid] : *target;
        known[a.pid] = *target;
        if (!wanted.contains("exec")) continue;
        json body = {{"target", ot::audit_helper::es_process_object(*target)},
                     {"args", ot::platform::process_arguments(static_cast<pid_t>(a.pid))
                                  .value_or(std::vector<std::string>{})}};
        if (auto cwd = ot::platform::process_cwd(static_cast<pid_t>(a.pid))) {
          body["cwd"] = ot::audit_helper::es_file_object(*cwd);
        }
        emit(9, ++seq, "exec", std::move(body), actor);
      } else {
        auto actor = known.contains(a.pid) ? std::optional(known[a.pid]) : lookup(a.pid);
        known.erase(a.pid);
        if (actor && wanted.contains("exit"))
          emit(14, ++seq, "exit", {{"stat", a.wait_status}}, *actor);
      }
    }
  }
}

// The kernel's programs when they load; the process connector where they can't (no BTF, a
// locked-down kernel, a container without the rights) or when a test run turns them off.
void run_processes(const std::set<std::string>& wanted) {
  std::string reason;
  const char* off = std::getenv(kNoKernelProgramsVariable);
  if (off != nullptr && *off != '\0' && std::string_view(off) != "0") {
    reason = "kernel programs turned off for this run";
  } else {
    auto kernel = ot::platform::KernelProcessEvents::open();
    if (kernel) {
      announce_source("kernel programs (eBPF)");
      run_kernel_processes(std::move(*kernel), wanted);
    }
    reason = kernel.error();
  }
  announce_source("the process connector (fallback: " + reason + ")");
  run_connector_processes(wanted);
}

std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void run_files(const std::set<std::string>& wanted) {
  auto source =
      ot::platform::FileActivitySource::open([](const std::string& mount, const std::string& why) {
        std::fprintf(stderr, "ombrel-eslogger-linux: not watching %s: %s\n", mount.c_str(),
                     why.c_str());
      });
  if (!source) fail(source.error());
  using ot::audit_helper::es_file_object;
  std::uint64_t seq = 0;
  // A program that closes its files as it exits is gone when the close is read: remember each
  // process from its earlier opens (its loader's at least).
  std::map<std::uint32_t, EsProcess> seen;
  std::uint64_t lost = 0;
  std::int64_t last_lost_report = 0;
  for (;;) {
    auto batch = source->next();
    if (!batch) fail(batch.error());
    for (const auto& a : *batch) {
      if (a.kind == ot::platform::FileActivity::Kind::kLost) {
        report_lost_events("file", lost, last_lost_report);
        continue;
      }
      auto actor = lookup(a.pid);
      if (actor && actor->exe.empty() && seen.contains(a.pid)) actor = seen[a.pid];
      if (actor) {
        if (seen.size() > 20000) seen.clear();
        seen[a.pid] = *actor;
      } else if (seen.contains(a.pid)) {
        actor = seen[a.pid];
      } else {
        continue;
      }
      using Kind = ot::platform::FileActivity::Kind;
      switch (a.kind) {
        case Kind::kOpen:
        case Kind::kLost:
          break;
        case Kind::kReadClose:
          if (wanted.contains("open")) {
            emit(10, ++seq, "open", {{"file", es_file_object(a.path)}, {"fflag", 1}}, *actor);
          }
          break;
        case Kind::kWriteClose:
          if (wanted.contains("close")) {
            emit(12, ++seq, "close", {{"modified", true}, {"target", es_file_object(a.path)}},
                 *actor);
          }
          break;
        case Kind::kCreate:
          if (wanted.contains("create")) {
            const auto [dir, name] = split_path(a.path);
            emit(13, ++seq, "create",
                 {{"destination_type", 1},
                  {"destination",
                   {{"new_path",
                     {{"dir", es_file_object(dir)}, {"filename", name}, {"mode", 420}}}}}},
                 *actor);
          }
          break;
        case Kind::kDelete:
          if (wanted.contains("unlink")) {
            emit(32, ++seq, "unlink",
                 {{"target", es_file_object(a.path)},
                  {"parent_dir", es_file_object(split_path(a.path).first)}},
                 *actor);
          }
          break;
        case Kind::kRename:
          if (wanted.contains("rename") && a.path2) {
            const auto [dir, name] = split_path(*a.path2);
            emit(25, ++seq, "rename",
                 {{"source", es_file_object(a.path)},
                  {"destination_type", 1},
                  {"destination",
                   {{"new_path", {{"dir", es_file_object(dir)}, {"filename", name}}}}}},
                 *actor);
          }
          break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--list-events") {
    for (const auto* list : {&kProcessEvents, &kFileEvents}) {
      for (const auto& name : *list) std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  if (args.empty()) fail("name at least one event to deliver");
  std::set<std::string> wanted;
  bool processes = false, files = false;
  for (const auto& name : args) {
    const bool process_event =
        std::find(kProcessEvents.begin(), kProcessEvents.end(), name) != kProcessEvents.end();
    const bool file_event =
        std::find(kFileEvents.begin(), kFileEvents.end(), name) != kFileEvents.end();
    if (!process_event && !file_event) fail("unsupported event: " + name);
    processes = processes || process_event;
    files = files || file_event;
    wanted.insert(name);
  }
  if (ot::platform::effective_uid() != 0) fail("must be run as root to watch the system's events");
  ot::platform::end_with_parent();
  const auto parent = ot::platform::parent_pid();
  if (processes) std::thread(run_processes, wanted).detach();
  if (files) std::thread(run_files, wanted).detach();
  // The kernel's parent-death signal can miss a parent that died just before it was asked for.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (ot::platform::parent_pid() != parent) ot::platform::exit_now(0);
  }
}
