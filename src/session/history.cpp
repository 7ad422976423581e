// history.json is written through the per-path writer so the main, agent and quit threads take
// turns and an older state never lands after a newer one; its records are serialised inside
// that turn, and its temporary file is created private rather than narrowed afterwards.
#include "session/history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cmdlog/command_log.hpp"
#include "core/clock.hpp"
#include "core/json_file.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"
#include "session/contents.hpp"
#include "session/session.hpp"
#include "session/session_tree.hpp"
#include "settings/settings.hpp"
#include "vm/vm_spec.hpp"

namespace ot::session {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A parsed non-negative number is stored as unsigned, but one built in code from an int64 is
// stored as signed, so both forms are accepted.
bool is_u64(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The value must have passed is_u64. Numbers above the int64 range stop at its maximum, since a
// plain cast would turn 2^63 into a negative time that looks older than everything.
std::int64_t as_ms(const json& v) {
  const auto u = v.get<std::uint64_t>();
  return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(u);
}

// A string member, "" when absent; none when present with another type.
std::optional<std::string> optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent and null both mean no time. ok is only ever cleared here, so one flag can collect the
// result of several calls and be tested once at the end.
std::optional<std::int64_t> optional_ms(const json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!is_u64(*it)) {
    ok = false;
    return std::nullopt;
  }
  return as_ms(*it);
}

// One member of the wrong type rejects the whole record, while absent candidates or running keep
// Conv's defaults. The id's form isn't checked here; read_convs does that.
std::optional<Conv> read_conv(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  auto cwd = v.find("cwd");
  auto confidence = v.find("confidence");
  if (id == v.end() || !id->is_string() || cwd == v.end() || !cwd->is_string() ||
      confidence == v.end() || !confidence->is_string()) {
    return std::nullopt;
  }
  Conv c;
  c.id = id->get<std::string>();
  c.cwd = cwd->get<std::string>();
  c.confidence = confidence->get<std::string>();
  bool ok = true;
  c.first_active = optional_ms(v, "first_active", ok);
  c.last_active = optional_ms(v, "last_active", ok);
  if (auto it = v.find("candidates"); it != v.end()) {
    if (!is_u64(*it) || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    c.candidates = it->get<std::uint32_t>();
  }
  if (auto it = v.find("running"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    c.running = it->get<bool>();
  }
  if (!ok) return std::nullopt;
  return c;
}

// ordered_json writes keys in the order they are assigned, so the order of these lines is the
// order in the file.
nlohmann::ordered_json entry_json(const Entry& e) {
  nlohmann::ordered_json o;
  o["id"] = e.id;
  o["closed_at"] = e.closed_at;
  o["window"] = e.window;
  o["title"] = e.title;
  o["state"] = e.state;
  return o;
}

// Snapshots are written with their keys sorted (plain json), the records in their own order.
nlohmann::ordered_json history_json(const std::vector<Entry>& closed,
                                    const std::vector<ClosedTerminal>& terminals,
                                    const std::optional<LastSet>& last_set) {
  nlohmann::ordered_json o;
  o["v"] = 1;
  o["closed"] = nlohmann::ordered_json::array();
  for (const Entry& e : closed) o["closed"].push_back(entry_json(e));
  o["terminals"] = nlohmann::ordered_json::array();
  for (const ClosedTerminal& t : terminals) {
    nlohmann::ordered_json r;
    r["closed_at"] = t.closed_at;
    r["session"] = t.session;
    r["sandbox"] = t.sandbox;
    r["pane"] = t.pane;
    o["terminals"].push_back(std::move(r));
  }
  if (last_set) {
    nlohmann::ordered_json l;
    l["saved_at"] = last_set->saved_at;
    l["windows"] = last_set->windows;
    o["last_set"] = std::move(l);
  } else {
    o["last_set"] = nullptr;
  }
  return o;
}

// Newest first, those without last_active last, equals in their order; insertion sort keeps
// it stable and cheap for the handful a pane holds.
void sort_newest_first(std::vector<Conv>& convs) {
  // Stored times are never negative, so -1 places an undated conversation behind even one dated 0.
  auto key = [](const Conv& c) { return c.last_active.value_or(-1); };
  for (std::size_t i = 1; i < convs.size(); ++i) {
    // The strict comparison leaves equal keys alone, which is what makes the sort stable: keys 5a,
    // none, 9, 5b end as 9, 5a, 5b, none.
    for (std::size_t j = i; j > 0 && key(convs[j]) > key(convs[j - 1]); --j) {
      std::swap(convs[j], convs[j - 1]);
    }
  }
}

// A missing time counts as unknown, not as zero, so the other one wins; the result is empty only
// when both are.
std::optional<std::int64_t> later(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<std::int64_t> earlier(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// id, closed_at and state are required, though state may be any JSON value. An absent window or
// title becomes an empty string, but one of another type rejects the record.
std::optional<Entry> read_entry(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  auto closed_at = v.find("closed_at");
  auto state = v.find("state");
  if (id == v.end() || !id->is_string() || closed_at == v.end() || !is_u64(*closed_at) ||
      state == v.end()) {
    return std::nullopt;
  }
  auto window = optional_string(v, "window");
  auto title = optional_string(v, "title");
  if (!window || !title) return std::nullopt;
  return Entry{id->get<std::string>(), as_ms(*closed_at), *window, *title, *state};
}

// closed_at and pane are required. An absent sandbox is read as null, the same value a terminal
// without one is written with.
std::optional<ClosedTerminal> read_closed_terminal(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto closed_at = v.find("closed_at");
  auto pane = v.find("pane");
  if (closed_at == v.end() || !is_u64(*closed_at) || pane == v.end()) return std::nullopt;
  auto session = optional_string(v, "session");
  if (!session) return std::nullopt;
  json sandbox = v.contains("sandbox") ? v["sandbox"] : json(nullptr);
  return ClosedTerminal{as_ms(*closed_at), *session, sandbox, *pane};
}

// Only the outer shape is checked; the windows are taken as they are, so code that walks them must
// cope with any JSON value.
std::optional<LastSet> read_last_set(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto saved_at = v.find("saved_at");
  auto windows = v.find("windows");
  if (saved_at == v.end() || !is_u64(*saved_at) || windows == v.end() || !windows->is_array()) {
    return std::nullopt;
  }
  return LastSet{as_ms(*saved_at), windows->get<std::vector<json>>()};
}

// Wraps the readers that load uses as yes-or-no checks, so what counts as a usable record is
// decided in one place.
core::HistoryShapes history_shapes() {
  return {.entry = [](const json& v) { return read_entry(v).has_value(); },
          .closed_terminal = [](const json& v) { return read_closed_terminal(v).has_value(); },
          .last_set = [](const json& v) { return read_last_set(v).has_value(); }};
}

std::vector<Conv> read_convs(const json& pane) {
  std::vector<Conv> out;
  if (!pane.is_object()) return out;
  auto it = pane.find("claude");
  if (it == pane.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    auto c = read_conv(v);
    // A malformed record discards the whole list, including those already read, whereas a
    // well-formed record with a non-UUID id is dropped alone below.
    if (!c) return {};
    out.push_back(std::move(*c));
  }
  // note_pane_claude builds a file name from the id, so only UUIDs may get past this point.
  std::erase_if(out, [](const Conv& c) { return !cmdlog::is_uuid(c.id); });
  return out;
}

nlohmann::ordered_json conv_to_json(const Conv& c) {
  nlohmann::ordered_json o;
  o["id"] = c.id;
  o["cwd"] = c.cwd;
  // Both arms are wrapped in json to give the conditional a single type. The null written for a
  // missing time is read back as none by optional_ms.
  o["first_active"] = c.first_active ? json(*c.first_active) : json(nullptr);
  o["last_active"] = c.last_active ? json(*c.last_active) : json(nullptr);
  o["confidence"] = c.confidence;
  o["candidates"] = c.candidates;
  o["running"] = c.running;
  return o;
}

std::optional<std::string> json_kind(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("kind");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> vm_id_of(const json& spec) {
  // An empty optional compares unequal to "vm", so a value that isn't an object leaves here,
  // before find is called on it.
  if (json_kind(spec) != "vm") return std::nullopt;
  auto it = spec.find("id");
  if (it == spec.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The id is validated before it is joined to the path. With the error_code overload a failed disk
// lookup returns false instead of throwing.
bool vm_exists(const std::optional<fs::path>& vm_folder, const std::string& id) {
  if (!vm_folder || !vm::valid_vm_id(id)) return false;
  std::error_code ec;
  return fs::exists(*vm_folder / id / "config.json", ec);
}

// Changes the spec in place, adding the members that are missing. A value that isn't an object is
// left as it is.
void restrict_sandbox_spec(json& spec) {
  if (!spec.is_object()) return;
  spec["protectSecrets"] = true;
  spec["keychain"] = false;
  // Only "pick" survives; any other home value, or none, becomes "read".
  const bool pick = spec.contains("home") && spec["home"] == "pick";
  spec["home"] = pick ? "pick" : "read";
  spec["wholeHome"] = false;
  if (auto it = spec.find("shares"); it != spec.end() && it->is_array()) {
    for (json& share : *it) {
      if (share.is_object()) share["rw"] = false;
    }
  }
}

// The result is a sorted set, which the set_difference calls in history_expire and history_forget
// depend on.
std::set<std::string> history_cids(const std::vector<Entry>& closed,
                                   const std::vector<ClosedTerminal>& terminals,
                                   const std::optional<LastSet>& last_set) {
  std::set<std::string> out;
  for (const Entry& e : closed) tree_cids(e.state, out);
  for (const ClosedTerminal& t : terminals) tree_cids(t.pane, out);
  if (last_set) {
    for (const json& w : last_set->windows) tree_cids(w, out);
  }
  return out;
}

// Steps from lead byte to lead byte so that a cut never splits a character. For "é€x" (2, 3 and 1
// bytes) and a count of 2, i goes 0, 2, 5 and the result is "é€". The min keeps i inside text that
// ends in the middle of a character.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
    ++seen;
  }
  return text.substr(0, i);
}

History::History(shell::App& app, std::optional<fs::path> path, std::optional<fs::path> vm_folder)
    : app_(app), path_(std::move(path)), vm_folder_(std::move(vm_folder)) {}

// Replaces all that is in memory. An unreadable closed or terminal record is skipped on its own,
// and a last_set of null or of the wrong shape leaves none.
void History::load(const json& value) {
  std::lock_guard lock(mutex_);
  closed_.clear();
  terminals_.clear();
  last_set_.reset();
  if (!value.is_object()) return;
  if (auto it = value.find("closed"); it != value.end() && it->is_array()) {
    for (const json& v : *it) {
      if (auto e = read_entry(v)) closed_.push_back(std::move(*e));
    }
  }
  if (auto it = value.find("terminals"); it != value.end() && it->is_array()) {
    for (const json& v : *it) {
      if (auto t = read_closed_terminal(v)) terminals_.push_back(std::move(*t));
    }
  }
  if (auto it = value.find("last_set"); it != value.end()) last_set_ = read_last_set(*it);
}

// The caller must hold mutex_. dump throws on text that isn't valid UTF-8, which history_write
// catches.
std::string History::render_locked() const {
  return history_json(closed_, terminals_, last_set_).dump(2);
}

// Must be called with mutex_ released, because the callback locks it and the mutex isn't
// recursive. The write's result is dropped, so callers don't learn of a failure.
void History::history_write() {
  if (!path_) return;
  (void)core::write_text_file_in_turn(
      *path_,
      [this]() -> std::optional<std::string> {
        std::lock_guard lock(mutex_);
        try {
          return render_locked();
        } catch (const json::exception&) {
          return std::nullopt;  // text that isn't UTF-8 inside a snapshot: the next write retries
        }
      },
      0600);
}

// Expiry comes first so that the file holds the trimmed records, and the event last so that
// listeners who ask again see them too. Each step that needs mutex_ takes it itself, so the caller
// must not hold it.
void History::history_changed() {
  history_expire();
  history_write();
  app_.emit_all("history-changed", json::object());
}

// True while the virtual machine named in the entry's sandbox spec still has its config on disk.
// history_expire spares such entries from both the age limit and the cap.
bool History::keeps_vm(const Entry& entry) const {
  if (!entry.state.is_object() || !entry.state.contains("sandbox")) return false;
  auto id = vm_id_of(entry.state["sandbox"]);
  return id && vm_exists(vm_folder_, *id);
}

// Drops records by age, then by count, and finally deletes the content files that only the dropped
// records used.
void History::history_expire() {
  std::optional<double> days;
  if (auto settings = app_.state().get<settings::Settings>()) {
    auto v = settings::settings_get(*settings, "recent_expire_days");
    // A value above the int64 range turns negative in the first test and is caught by the unsigned
    // one. Zero, a negative number or another type leaves days empty: nothing expires by age, but
    // the caps still apply.
    if (v && v->is_number_integer() && v->get<std::int64_t>() > 0) {
      days = static_cast<double>(v->get<std::int64_t>());
    } else if (v && v->is_number_unsigned() && v->get<std::uint64_t>() > 0) {
      days = static_cast<double>(v->get<std::uint64_t>());
    }
  }
  const auto now = static_cast<std::int64_t>(core::now_ms());
  std::set<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    const auto before = history_cids(closed_, terminals_, last_set_);
    if (days) {
      // Worked out in double so that a huge number of days can't overflow. With now at
      // 1,000,000,000,000 and 30 days, the cutoff is 997,408,000,000; a record closed exactly then
      // stays.
      const double cutoff = static_cast<double>(now) - *days * 86'400'000.0;
      std::erase_if(closed_, [&](const Entry& e) {
        return static_cast<double>(e.closed_at) < cutoff && !keeps_vm(e);
      });
      std::erase_if(terminals_, [&](const ClosedTerminal& t) {
        return static_cast<double>(t.closed_at) < cutoff;
      });
    }
    // New entries are appended, so the walk from the front drops the oldest first. With 2003
    // entries of which the first keeps a VM, the excess is 3 and the second, third and fourth go.
    // If too few can be dropped, the list stays above the cap.
    if (closed_.size() > kMaxClosed) {
      std::size_t excess = closed_.size() - kMaxClosed;
      std::vector<Entry> kept;
      kept.reserve(closed_.size());
      for (Entry& e : closed_) {
        if (excess > 0 && !keeps_vm(e)) {
          --excess;
          continue;
        }
        kept.push_back(std::move(e));
      }
      closed_ = std::move(kept);
    }
    // Terminals have no VM exception, so the surplus is cut from the front in one go: of 2005, the
    // first 5 are erased.
    if (terminals_.size() > kMaxTerminals) {
      terminals_.erase(
          terminals_.begin(),
          terminals_.begin() + static_cast<std::ptrdiff_t>(terminals_.size() - kMaxTerminals));
    }
    const auto after = history_cids(closed_, terminals_, last_set_);
    // What was referenced before and no longer is: before {a, b, c} and after {b} give {a, c}. An
    // id shared with a surviving record is therefore not in gone.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(gone, gone.end()));
  }
  // Called after the block has released mutex_, because the sweep locks it again through
  // history_kept_cids.
  contents_sweep_unreferenced(gone);
}

std::set<std::string> History::history_kept_cids() {
  std::lock_guard lock(mutex_);
  return history_cids(closed_, terminals_, last_set_);
}

// The candidates are ids that some record has just let go of. They are checked again against the
// open windows and the current records, since a reopened session can still use the same contents.
// The caller must not hold mutex_.
void History::contents_sweep_unreferenced(const std::set<std::string>& candidates) {
  if (candidates.empty()) return;
  auto contents = app_.state().get<Contents>();
  if (!contents) return;
  std::set<std::string> kept;
  if (auto session = app_.state().get<Session>()) {
    for (const json& state : session->session_states()) tree_cids(state, kept);
  }
  const auto recent = history_kept_cids();
  kept.insert(recent.begin(), recent.end());
  for (const std::string& id : candidates) {
    if (!kept.contains(id)) contents_remove(contents->folder(), id);
  }
}

// Takes the entry out but leaves its content files, unlike history_forget. The id "last" stands
// for the last set, which can't be removed this way, so nothing is written or announced for it.
void History::history_remove(const std::string& id) {
  if (id == "last") return;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(closed_, [&](const Entry& e) { return e.id == id; });
  }
  history_changed();
}

// Drops the record together with the content files nothing else refers to. The ids have to be
// compared here, around the erase: history_expire takes its own "before" later, when they are
// already gone from the records.
void History::history_forget(const std::string& id) {
  std::set<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    const auto before = history_cids(closed_, terminals_, last_set_);
    if (id == "last") {
      last_set_.reset();
    } else {
      std::erase_if(closed_, [&](const Entry& e) { return e.id == id; });
    }
    const auto after = history_cids(closed_, terminals_, last_set_);
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(gone, gone.end()));
  }
  contents_sweep_unreferenced(gone);
  history_changed();
}

// Brings a pane's "claude" list up to date in place: the stored conversations get fresh times, the
// runs logged for its pty are merged in, and the list is sorted, capped and written back. It reads
// the disk and the command log and doesn't touch mutex_.
void History::note_pane_claude(json& pane, std::int64_t now) {
  if (!pane.is_object()) return;
  const auto projects = claude_projects_dir();
  std::vector<Conv> convs = read_convs(pane);
  for (Conv& c : convs) {
    // The stored flag describes an earlier moment, so it is cleared; only a run matched below can
    // set it again.
    c.running = false;
    if (!projects) continue;
    for (const fs::path& dir : claude_project_dirs(*projects, c.cwd)) {
      auto t = platform::system_file_times().times(dir / (c.id + ".jsonl"));
      if (!t) continue;
      // Takes the later of the file's time and the stored one, so last_active never moves back.
      // The first folder that has the file settles it.
      c.last_active = std::max(t->last_ms, c.last_active.value_or(0));
      break;
    }
  }
  if (auto it = pane.find("pty"); it != pane.end()) {
    // Copied because the erase invalidates the iterator. The pty leaves the snapshot even when no
    // run can be looked up, so a later noting of the same pane matches no runs.
    const json pty = *it;
    pane.erase("pty");
    auto log = app_.state().get<cmdlog::CommandLog>();
    if (is_u64(pty) && pty.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max() &&
        projects && log) {
      for (const cmdlog::ClaudeRun& run : log->claude_runs_of(pty.get<std::uint32_t>())) {
        auto m = claude_match(*projects, run, now);
        if (!m) continue;
        auto same =
            std::find_if(convs.begin(), convs.end(), [&](const Conv& c) { return c.id == m->id; });
        // One record per conversation id. For a known one the match replaces the folder and
        // confidence, while the times only widen: a stored 100 to 200 and a matched 150 to 300
        // give 100 to 300.
        if (same == convs.end()) {
          convs.push_back(std::move(*m));
          continue;
        }
        same->cwd = m->cwd;
        same->confidence = m->confidence;
        same->candidates = m->candidates;
        same->first_active = earlier(same->first_active, m->first_active);
        same->last_active = later(same->last_active, m->last_active);
        same->running = same->running || m->running;
      }
    }
  }
  pane.erase("resume");
  sort_newest_first(convs);
  // Relies on the sort just above: the cut takes the oldest and the undated ones at the end.
  if (convs.size() > kMaxConvsPerPane) convs.resize(kMaxConvsPerPane);
  if (convs.empty()) {
    // The key is removed rather than left as an empty list, because record_closed_terminal takes
    // its presence to mean there is something to resume.
    pane.erase("claude");
    return;
  }
  json list = json::array();
  for (const Conv& c : convs) list.push_back(json(conv_to_json(c)));
  pane["claude"] = std::move(list);
}

void History::note_tab_claude(json& tab, std::int64_t now) {
  if (!tab.is_object() || !tab.contains("tree")) return;
  walk_tree(tab["tree"], [&](json& pane) { note_pane_claude(pane, now); });
}

// All panes of the window are matched against the same now. State without a list of tabs is left
// unchanged.
void History::note_window_claude(json& state, std::int64_t now) {
  if (!state.is_object()) return;
  auto it = state.find("tabs");
  if (it == state.end() || !it->is_array()) return;
  for (json& tab : *it) note_tab_claude(tab, now);
}

void History::note_window_claude(json& state) {
  note_window_claude(state, static_cast<std::int64_t>(core::now_ms()));
}

// Works on its own copy of the tab, and ignores one without a tree. The new entry goes to the end
// of closed_, where history_expire expects the newest.
void History::record_closed_session(json tab, const std::string& window) {
  if (!tab.is_object() || !tab.contains("tree")) return;
  const auto now = static_cast<std::int64_t>(core::now_ms());
  // Done before mutex_ is taken, so that file and log lookups don't hold up other threads.
  note_tab_claude(tab, now);
  std::string title = "Session";
  // A string title wins over a string name, and "Session" is the fallback. The title is then cut
  // and moved to the entry, so it is erased from the tab.
  if (tab.contains("title") && tab["title"].is_string()) {
    title = tab["title"].get<std::string>();
  } else if (tab.contains("name") && tab["name"].is_string()) {
    title = tab["name"].get<std::string>();
  }
  title = first_chars(title, kMaxTitleChars);
  tab.erase("title");
  if (!tab.contains("uid") || !tab["uid"].is_string()) tab["uid"] = core::random_token();
  {
    std::lock_guard lock(mutex_);
    const json uid = tab["uid"];
    // Closing a session that was reopened replaces its older entry, as both carry the same uid.
    // The contains test must come first, since reading a missing key of a const json object is
    // undefined.
    std::erase_if(closed_, [&](const Entry& e) {
      return e.state.is_object() && e.state.contains("uid") && e.state["uid"] == uid;
    });
    closed_.push_back(
        Entry{core::random_token().substr(0, 12), now, window, std::move(title), std::move(tab)});
  }
  history_changed();
}

void History::record_closed_terminal(const std::string& session, json sandbox, json pane) {
  if (!pane.is_object()) return;
  const auto now = static_cast<std::int64_t>(core::now_ms());
  note_pane_claude(pane, now);
  // Noting the pane has just set or removed "claude", so this must follow it. A terminal without
  // conversations isn't recorded at all.
  if (!pane.contains("claude")) return;
  {
    std::lock_guard lock(mutex_);
    terminals_.push_back(ClosedTerminal{now, first_chars(session, kMaxTitleChars),
                                        std::move(sandbox), std::move(pane)});
  }
  history_changed();
}

// Writes directly instead of through history_changed, so nothing is expired and no event is sent
// during the quit.
void History::save_last_set_at_quit() {
  auto session = app_.state().get<Session>();
  if (!session) return;
  const auto now = static_cast<std::int64_t>(core::now_ms());
  // The states are noted inside the Session first and fetched afterwards, so the set stored below
  // includes the conversations.
  session->update_states([&](json& state) { note_window_claude(state, now); });
  auto states = session->session_states();
  // Without any window states the previous last set stays in place, both in memory and in the
  // file.
  if (states.empty()) return;
  {
    std::lock_guard lock(mutex_);
    last_set_ = LastSet{now, std::move(states)};
  }
  history_write();
}

std::optional<std::int64_t> History::last_set_saved_at() {
  std::lock_guard lock(mutex_);
  if (!last_set_) return std::nullopt;
  return last_set_->saved_at;
}

// Changes memory only; the new set reaches the file with the next write().
void History::replace_last_set(std::int64_t saved_at, std::vector<json> windows) {
  std::lock_guard lock(mutex_);
  last_set_ = LastSet{saved_at, std::move(windows)};
}

}  // namespace ot::session
