// Attribution, filtering and deduplication on the hub thread.
#include "audit-helper/hub.hpp"

#include <array>

#include "audit-helper/server.hpp"
#include "core/utf8.hpp"

namespace ot::audit_helper {
namespace {

using nlohmann::json;

// Turns queued events, packets and socket ends into output lines for one served user. Fork, exec
// and exit events keep two caches keyed by pid, one for uids and one for the place in the app's
// process tree; file and security events are filtered against the tree, and packets against the
// uids before they count into flows. A pid the caches don't know is looked up in the process
// table. The run loop owns the hub, feeds it from the queue, sweeps it at intervals and broadcasts
// its lines, so the caches are used from one thread and have no lock.
constexpr std::string_view kAppName = "ombrel-terminal";
constexpr std::array<std::string_view, 4> kOwnNames = {
    "ombrel-terminal", "ombrel-vm", "ombrel-audit-helper", "Ombrel Terminal Auditor"};
// Plain text prefixes: the closing slash keeps "/dev/" from matching "/device", while the last
// entry ends in a dot so that it covers every name beginning that way.
constexpr std::array<std::string_view, 10> kExcludedPrefixes = {"/dev/",
                                                                "/System/",
                                                                "/usr/lib/",
                                                                "/usr/share/",
                                                                "/usr/libexec/",
                                                                "/private/var/db/",
                                                                "/Library/Apple/",
                                                                "/AppleInternal/",
                                                                "/private/var/folders/",
                                                                "/Library/Caches/com.apple."};

// An ended process stays known this long, so events and packets still queued behind its exit can
// be attributed.
constexpr std::int64_t kExitGraceMs = 10000;
constexpr std::int64_t kLiveProcInfoMs = 60000;
constexpr std::int64_t kLiveUidMs = 30000;
constexpr std::int64_t kDedupMs = 5000;
constexpr std::size_t kCacheLimit = 100000;
constexpr std::size_t kDedupSweepAbove = 50000;
constexpr std::int64_t kRateWindowMs = 60000;
constexpr std::uint32_t kRateLimit = 20;
constexpr int kAncestorSteps = 32;
constexpr auto kSweepPeriod = std::chrono::milliseconds(500);
constexpr auto kReceiveWait = std::chrono::milliseconds(100);
// At most this many queued messages are handled before the lines they made go out.
constexpr int kDrainAtOnce = 256;

bool is_own_name(std::string_view name) {
  for (auto own : kOwnNames) {
    if (name == own) return true;
  }
  return false;
}

bool excluded(std::string_view path) {
  for (auto prefix : kExcludedPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// The code points Unicode gives the White_Space property. Zero-width characters such as U+200B are
// not among them, so they don't end a user name in redact_text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the UTF-8 sequence starting with lead byte b (1 for anything odd).
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

// Replaces the name after each "/Users/" unless it is empty, "Shared" or the served user's own.
// With home "/Users/a", the text "/Users/b/x:/Users/a/y" becomes "/Users/(another
// user)/x:/Users/a/y". An empty home matches no name, so every name but "Shared" is replaced.
std::string redact_text(std::string_view text, std::string_view home) {
  constexpr std::string_view kUsers = "/Users/";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto found = text.find(kUsers, pos);
    if (found == std::string_view::npos) break;
    const std::size_t seg_start = found + kUsers.size();
    out.append(text.substr(pos, seg_start - pos));
    std::size_t end = seg_start;
    while (end < text.size()) {
      // Cut to what is left, so a sequence broken off at the end of the text isn't read past it.
      // Bytes that give no code point count as part of the name.
      const std::size_t len = std::min(sequence_length(text[end]), text.size() - end);
      const auto points = core::code_points(text.substr(end, len));
      const char32_t c = points.empty() ? 0 : points.front();
      if (c == '/' || c == '"' || c == '\'' || c == ',' || c == ':' || c == ';' ||
          is_white_space(c)) {
        break;
      }
      end += len;
    }
    const std::string_view segment = text.substr(seg_start, end - seg_start);
    if (segment.empty() || segment == "Shared" ||
        (home.starts_with(kUsers) && home.substr(kUsers.size()) == segment)) {
      out.append(segment);
    } else {
      out.append("(another user)");
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string_view path_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Walks arrays and objects to their string values and changes them in place; object keys are left
// as they are.
void redact_other_users(json& value, std::string_view home) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The new text is complete before the assignment, which destroys the string that `text` refers
    // to.
    if (text.find("/Users/") != std::string::npos) value = redact_text(text, home);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_other_users(element, home);
  }
}

// When the user can't be looked up, name and home stay empty: security events that list user names
// are then dropped, and redaction spares no home.
Hub::Hub(HubOptions options) : options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = helper_now_ms;
  if (!options_.user) options_.user = platform::lookup_user(options_.served_uid);
  if (options_.user) {
    user_name_ = core::to_utf8_lossy(options_.user->name);
    home_ = core::to_utf8_lossy(options_.user->home);
  }
}

// Either uid is enough, so a set-uid root program started by the user (real 501, effective 0)
// still counts as theirs.
bool Hub::served(const ProcessRecord& p) const {
  return p.ruid == options_.served_uid || p.euid == options_.served_uid;
}

std::optional<std::string> Hub::process_path(std::uint32_t pid) const {
  auto path = options_.processes->executable_path(pid);
  if (!path || path->empty()) return std::nullopt;
  return core::to_utf8_lossy(*path);
}

// Answers from the cache, or else climbs the live parent chain looking for the app. With app 100,
// shell 200 and tool 300, asking for 300 passes 200, finds 100 and sets under_app. The app itself
// gets is_app, not under_app, unless another app process is above it. A chain that breaks off or
// exceeds the step limit counts as outside.
ProcInfo Hub::process_info(std::uint32_t pid) {
  if (auto it = proc_info_cache_.find(pid); it != proc_info_cache_.end()) return it->second;
  ProcInfo info;
  const auto path = process_path(pid);
  const std::string_view name = path ? path_file_name(*path) : std::string_view();
  info.is_app = name == kAppName;
  info.is_own = is_own_name(name);
  std::uint32_t current = pid;
  for (int step = 0; step < kAncestorSteps; ++step) {
    const auto facts = options_.processes->facts(current);
    if (!facts) break;
    const std::uint32_t parent = facts->ppid;
    if (parent <= 1 || parent == current) break;
    const auto parent_path = process_path(parent);
    if (parent_path && path_file_name(*parent_path) == kAppName) {
      info.under_app = true;
      break;
    }
    current = parent;
  }
  // A full cache still gives the right answer, only without keeping it; the sweep makes room
  // again.
  if (proc_info_cache_.size() < kCacheLimit) {
    const std::int64_t now = options_.now_ms();
    info.expiry = (now > 0 ? now : 0) + kLiveProcInfoMs;
    proc_info_cache_[pid] = info;
  }
  return info;
}

// A cached entry wins. Otherwise the parents named in the record are tried first, because they
// were noted at the time of the event and still lead to the app when the process itself has left
// the table. The fallback joins the live answer with the name in the record.
ProcInfo Hub::process_info_of_record(const ProcessRecord& record) {
  if (auto it = proc_info_cache_.find(record.pid); it != proc_info_cache_.end()) {
    return it->second;
  }
  const std::string_view name = path_file_name(record.exe);
  const bool is_app = name == kAppName;
  const bool is_own = is_own_name(name);
  for (std::uint32_t parent : {record.ppid, record.oppid}) {
    if (parent > 1 && parent != record.pid) {
      const ProcInfo p = process_info(parent);
      if (p.under_app || p.is_app) return ProcInfo{true, is_app, is_own, std::nullopt};
    }
  }
  const ProcInfo p = process_info(record.pid);
  return ProcInfo{p.under_app, p.is_app || is_app, p.is_own || is_own, std::nullopt};
}

bool Hub::is_served_user_process(std::int64_t pid, std::int64_t now) {
  // Without the range check the cast would wrap: 4294967297 would be looked up as pid 1.
  if (pid <= 0 || pid > 0xFFFFFFFF) return false;
  const auto key = static_cast<std::uint32_t>(pid);
  if (auto it = uid_cache_.find(key); it != uid_cache_.end()) {
    return it->second.ruid == options_.served_uid || it->second.euid == options_.served_uid;
  }
  // Recorded pids mean nothing in the live process table, where the same number may be another
  // process. In a replay only the cached uids count.
  if (options_.replay) return false;
  const auto facts = options_.processes->facts(key);
  if (!facts) return false;
  uid_cache_[key] = UidEntry{facts->ruid, facts->euid, now + kLiveUidMs};
  return facts->ruid == options_.served_uid || facts->euid == options_.served_uid;
}

void Hub::handle(const HubMessage& message, std::vector<std::string>& out) {
  if (const auto* event = std::get_if<EsEvent>(&message)) {
    handle_event(*event, out);
  } else if (const auto* packet = std::get_if<PacketMessage>(&message)) {
    if (packet->owner && packet->owner->first > 0) {
      // The packet's process may have ended already: its uid came with the packet, taken when
      // the process used the socket. It is newer than what a fork event said (a root shell's
      // child that switched users before it ran the program whose exec event may still be on
      // its way).
      const auto [pid, uid] = *packet->owner;
      auto [it, fresh] = uid_cache_.try_emplace(static_cast<std::uint32_t>(pid),
                                                UidEntry{uid, uid, options_.now_ms() + kLiveUidMs});
      // Only the real uid is replaced, and only when neither matches. A child cached as 0/0 whose
      // packet came with 501 becomes 501/0 and so counts as served. The expiry is left alone.
      if (!fresh && it->second.ruid != uid && it->second.euid != uid) it->second.ruid = uid;
    }
    flows_.handle_packet(
        packet->ts, packet->bytes,
        [this](std::int64_t pid, std::int64_t ts) { return is_served_user_process(pid, ts); }, out);
  } else if (const auto* ended = std::get_if<SocketEnded>(&message)) {
    flows_.handle_socket_ended(*ended, out);
  } else {
    sweep(options_.now_ms(), out);
  }
}

// Fork, exec and exit update the caches for any user's process, since a served process may descend
// from one that isn't; the served check applies only to the line written at the end. File and
// security events return early because their own functions filter them.
void Hub::handle_event(const EsEvent& event, std::vector<std::string>& out) {
  const ProcessRecord& p = event.process();
  if (const auto* fork = std::get_if<ForkEvent>(&event.body)) {
    const ProcInfo parent = process_info(fork->process.ppid);
    const auto name = path_file_name(p.exe);
    // A child is under the app if its parent is, or if its parent is the app. Overwriting the
    // whole entry also clears the expiry left by an earlier process with the same pid, which would
    // otherwise remove the new one.
    proc_info_cache_[p.pid] =
        ProcInfo{parent.under_app || parent.is_app, name == kAppName, is_own_name(name), {}};
    uid_cache_[p.pid] = UidEntry{p.ruid, p.euid, std::nullopt};
  } else if (std::holds_alternative<ExecEvent>(event.body)) {
    // Read before the entry is replaced: an exec changes the program's name but not its place in
    // the tree, so under_app is carried over.
    const ProcInfo self = process_info(p.pid);
    const auto name = path_file_name(p.exe);
    proc_info_cache_[p.pid] = ProcInfo{self.under_app, name == kAppName, is_own_name(name), {}};
    uid_cache_[p.pid] = UidEntry{p.ruid, p.euid, std::nullopt};
  } else if (std::holds_alternative<ExitEvent>(event.body)) {
    if (auto it = proc_info_cache_.find(p.pid); it != proc_info_cache_.end()) {
      it->second.expiry = event.ts + kExitGraceMs;
    }
    if (auto it = uid_cache_.find(p.pid); it != uid_cache_.end()) {
      it->second.expiry = event.ts + kExitGraceMs;
    }
  } else if (const auto* file = std::get_if<FileEvent>(&event.body)) {
    if (auto line = file_line(event, *file)) out.push_back(std::move(*line));
    return;
  } else if (const auto* sec = std::get_if<SecEvent>(&event.body)) {
    if (auto line = sec_line(event, *sec)) out.push_back(std::move(*line));
    return;
  }
  if (served(p)) out.push_back(event_to_json(event));
}

std::optional<std::string> Hub::file_line(const EsEvent& event, const FileEvent& file) {
  if (!served(file.process)) return std::nullopt;
  const ProcInfo info = process_info_of_record(file.process);
  if (!info.under_app || info.is_app || info.is_own) return std::nullopt;
  // The cached answer may predate the program now running, so the name in the event is checked
  // too.
  if (is_own_name(path_file_name(file.process.exe))) return std::nullopt;
  // A two-path event is dropped only when both ends are excluded: a move from
  // "/private/var/folders/" into a home is kept.
  if (excluded(file.path) && (!file.path2 || excluded(*file.path2))) return std::nullopt;
  auto key = std::make_tuple(file.process.pid, file.kind, file.path);
  // The window runs from the last line written, because dropped repeats don't renew it. Equal
  // events at 0, 3000 and 5000 ms give a line, nothing, and a line.
  if (auto it = file_dedup_.find(key);
      it != file_dedup_.end() && event.ts - it->second < kDedupMs) {
    return std::nullopt;
  }
  if (file_dedup_.size() >= kCacheLimit) {
    std::erase_if(file_dedup_, [&](const auto& e) { return event.ts - e.second >= kDedupMs; });
    // If all entries are recent, forgetting them costs some repeated lines but keeps the map
    // bounded.
    if (file_dedup_.size() >= kCacheLimit) file_dedup_.clear();
  }
  file_dedup_[key] = event.ts;
  return event_to_json(event);
}

// Security events are kept by whom they concern, whatever the actor's place in the tree, which is
// only marked. Other events need a served actor under the app that is neither the app nor one of
// its own programs. Both kinds then pass the same rate limit, which comes last so that events
// dropped earlier don't use it up.
std::optional<std::string> Hub::sec_line(const EsEvent& event, const SecEvent& sec) {
  const ProcessRecord& actor = sec.process;
  const bool security = is_security_event_name(sec.ev);
  std::optional<std::pair<const char*, bool>> marker;
  if (security) {
    const bool actor_ok = served(actor) || actor.ruid == 0;
    bool keep = false;
    if (const auto* names = std::get_if<std::vector<std::string>>(&sec.subject)) {
      keep = !user_name_.empty() &&
             std::find(names->begin(), names->end(), user_name_) != names->end();
    } else if (const auto* uid = std::get_if<std::uint32_t>(&sec.subject)) {
      // An event about root is kept only when the served user or real root caused it.
      keep = *uid == options_.served_uid || (*uid == 0 && actor_ok);
    } else {
      keep = actor_ok;
    }
    if (!keep) return std::nullopt;
    const ProcInfo i = process_info_of_record(actor);
    marker = {"under_ombrel", i.under_app && !i.is_app};
  } else {
    if (!served(actor)) return std::nullopt;
    const ProcInfo i = process_info_of_record(actor);
    if (!i.under_app || i.is_app || i.is_own) return std::nullopt;
    if (!sec.target) {
      if (sec.ev == "trace" || sec.ev == "signal" || sec.ev == "get_task" ||
          sec.ev == "remote_thread_create") {
        return std::nullopt;
      }
    } else {
      // Acts on oneself are dropped, and so are signals between processes of the app's tree; other
      // acts within the tree are kept and marked.
      if (sec.target->pid == actor.pid) return std::nullopt;
      const ProcInfo t = process_info_of_record(*sec.target);
      if (sec.ev == "signal" && t.under_app) return std::nullopt;
      marker = {"target_under_ombrel", t.under_app};
    }
  }
  // A new window starts at count 0 and the test below raises it first, so the 20th event for a pid
  // and event name passes and the 21st is dropped. An event exactly 60000 ms after the start still
  // belongs to the window; one at 60001 opens the next.
  auto [it, fresh] = sec_rate_.try_emplace({actor.pid, sec.ev}, RateWindow{event.ts, 0});
  RateWindow& window = it->second;
  if (event.ts - window.start <= kRateWindowMs) {
    if (++window.count > kRateLimit) return std::nullopt;
  } else {
    window = RateWindow{event.ts, 1};
  }
  json line = json::parse(event_to_json(event), nullptr, false);
  if (line.is_discarded()) return std::nullopt;
  if (marker) line["detail"][marker->first] = marker->second;
  // Security events can be kept because of their actor alone, so their text may name other
  // accounts' homes.
  if (security) redact_other_users(line, home_);
  return compact_text(line);
}

// Entries without an expiry, as fork and exec leave them, stay until an exit event sets one.
void Hub::sweep(std::int64_t now, std::vector<std::string>& out) {
  flows_.sweep_flows(now, out);
  std::erase_if(uid_cache_,
                [&](const auto& e) { return e.second.expiry && *e.second.expiry <= now; });
  std::erase_if(proc_info_cache_,
                [&](const auto& e) { return e.second.expiry && *e.second.expiry <= now; });
  std::erase_if(sec_rate_, [&](const auto& e) { return now - e.second.start > kRateWindowMs; });
  if (file_dedup_.size() > kDedupSweepAbove) {
    std::erase_if(file_dedup_, [&](const auto& e) { return now - e.second >= kDedupMs; });
  }
  flows_.prune_dns(now);
}

void run_hub(HubOptions options, Receiver<HubMessage> receiver,
             const std::function<void(const std::string&)>& broadcast) {
  using Clock = std::chrono::steady_clock;
  // Copied before the options are moved into the hub, which leaves them unusable here.
  std::function<std::int64_t()> now_ms = options.now_ms ? options.now_ms : helper_now_ms;
  Hub hub(std::move(options));
  auto last_sweep = Clock::now();
  std::vector<std::string> pending;
  HubMessage message;
  for (;;) {
    // The wait is bounded so that sweeps go on when nothing arrives: idle flows are closed and
    // changed counts written without a new message.
    const auto got = receiver.receive(message, Clock::now() + kReceiveWait);
    if (got == Receive::kDisconnected) {
      // A last sweep when the queue is disconnected; earlier lines were broadcast at the end of
      // their own round.
      hub.sweep(now_ms(), pending);
      for (const auto& line : pending) broadcast(line);
      return;
    }
    if (got == Receive::kValue) {
      hub.handle(message, pending);
      // What queued meanwhile is handled before anything is broadcast, so a burst reaches the
      // clients as one wake-up rather than one a line.
      for (int more = 0; more < kDrainAtOnce && receiver.try_receive(message); ++more) {
        hub.handle(message, pending);
      }
    }
    // Also reached after a full drain, so a steady stream of messages can't put off the sweep.
    if (Clock::now() - last_sweep >= kSweepPeriod) {
      hub.sweep(now_ms(), pending);
      last_sweep = Clock::now();
    }
    for (const auto& line : pending) broadcast(line);
    pending.clear();
  }
}

}  // namespace ot::audit_helper
