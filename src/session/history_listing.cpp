// The open windows are read from the Session before the History lock is taken, except for the
// plan of the last set, which must see the records and the windows at the same moment.
#include "session/history_listing.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "session/session.hpp"
#include "session/session_tree.hpp"

namespace ot::session {

using json = nlohmann::json;

namespace {

// What the open windows hold at one moment: tab uids, and for each open VM id the place it is open
// in. A saved tab is compared with both to decide whether it is open.
struct OpenNow {
  std::set<std::string> uids;
  std::map<std::string, VmSessionPlace> vms;
};

// Without a registered Session both sets stay empty, so nothing counts as open. The two reads lock
// the Session separately, so a window saved between them may show in the second only.
OpenNow open_now(History& history) {
  OpenNow out;
  if (auto session = history.app().state().get<Session>()) {
    out.uids = session->open_tab_uids();
    out.vms = session->open_vm_sessions();
  }
  return out;
}

// Gives JSON null for a tab without a sandbox, so callers can pass the result straight to
// json_kind and vm_id_of.
json sandbox_of(const json& tab) {
  if (tab.is_object() && tab.contains("sandbox")) return tab["sandbox"];
  return nullptr;
}

// Whole minutes, with the remainder dropped: a gap of 119,000 ms gives 1.
std::int64_t minutes_ago(std::int64_t now, std::int64_t then) {
  return (now - then) / 60'000;
}

// Builds the part of a listing entry that closed sessions and last-set tabs share; history_listing
// adds the id, times or open_now afterwards. A tab without a tree still gets an entry, with no
// terminals and a conversation count of 0.
json session_json(const json& tab, const std::string& name, const History& history,
                  const OpenNow& open) {
  const json sandbox = sandbox_of(tab);
  const auto kind = json_kind(sandbox);
  const auto vm = vm_id_of(sandbox);
  const bool exists = vm && vm_exists(history.vm_folder(), *vm);
  const bool vm_open = vm && open.vms.contains(*vm);
  json terminals = json::array();
  std::size_t convs = 0;
  if (tab.is_object() && tab.contains("tree")) {
    for (const json* pane : walk_tree_leaves(tab["tree"])) {
      json list = json::array();
      for (const Conv& c : read_convs(*pane)) list.push_back(json(conv_to_json(c)));
      // Counted before the list is moved into the terminal's object below, after which its size
      // would no longer be reliable.
      convs += list.size();
      terminals.push_back({{"name", pane->contains("name") ? (*pane)["name"] : json(nullptr)},
                           {"cwd", pane->contains("cwd") ? (*pane)["cwd"] : json(nullptr)},
                           {"claude", std::move(list)}});
    }
  }
  json out = {{"name", name},
              {"sandboxed", kind.has_value()},
              {"sandbox_kind", kind ? json(*kind) : json(nullptr)},
              {"reopenable", !vm || exists},
              {"note", nullptr},
              {"terminals", std::move(terminals)},
              {"claude_conversations", convs}};
  // Only sessions with a VM id get a note and a "vm" object. A deleted VM is tested first, so its
  // note wins over the one for an open VM. Sessions without a VM id are always marked reopenable.
  if (vm) {
    if (!exists) {
      out["note"] = "a Linux VM session whose VM was deleted, so it can't be reopened";
    } else if (vm_open) {
      out["note"] = "its Linux VM is open in a session now: reopening switches to it";
    } else {
      out["note"] =
          "a Linux VM session: its VM was kept, and reopening resumes it exactly where it was";
    }
    out["vm"] = {{"id", *vm}, {"exists", exists}, {"open", vm_open}};
  }
  return out;
}

// A missing or non-string name falls back to "Session".
std::string tab_name(const json& tab) {
  if (tab.is_object() && tab.contains("name") && tab["name"].is_string()) {
    return tab["name"].get<std::string>();
  }
  return "Session";
}

// Flattens the tabs of all windows in order, skipping windows without a tabs array. The pointers
// lead into the given set, so they may only be used while it is unchanged, which here means inside
// the with_records callback.
std::vector<const json*> last_set_tabs(const LastSet& set) {
  std::vector<const json*> out;
  for (const json& w : set.windows) {
    if (!w.is_object() || !w.contains("tabs") || !w["tabs"].is_array()) continue;
    for (const json& tab : w["tabs"]) out.push_back(&tab);
  }
  return out;
}

// Either match is enough: a tab whose uid is unknown still counts as open when its VM is in use by
// another tab.
bool tab_open_now(const json& tab, const OpenNow& open) {
  if (tab.is_object() && tab.contains("uid") && tab["uid"].is_string() &&
      open.uids.contains(tab["uid"].get<std::string>())) {
    return true;
  }
  auto vm = vm_id_of(sandbox_of(tab));
  return vm && open.vms.contains(*vm);
}

// Marks the conversation a reopened pane should resume: the first that was running at the close
// and isn't running now. With A and B both running at the close and A running again elsewhere, the
// pane gets B. If none qualifies, the pane has no "resume".
void pick_pane_resume(json& pane, bool resume, const std::set<std::string>& running) {
  if (!pane.is_object()) return;
  // Both keys go even when resume is false, so a snapshot never carries an old terminal reference
  // or an earlier choice into the reopened tab.
  pane.erase("pty");
  pane.erase("resume");
  if (!resume) return;
  for (const Conv& c : read_convs(pane)) {
    if (c.running && !running.contains(c.id)) {
      pane["resume"] = c.id;
      return;
    }
  }
}

}  // namespace

// Missing times become JSON null. An empty kind compares unequal to "vm", so a record without a
// sandbox has both "sandboxed" and "vm" false.
json conv_record_json(const ConvRecord& r) {
  const auto kind = json_kind(r.sandbox);
  const Conv& c = r.conv;
  return {{"id", c.id},
          {"cwd", c.cwd},
          {"first_active", c.first_active ? json(*c.first_active) : json(nullptr)},
          {"last_active", c.last_active ? json(*c.last_active) : json(nullptr)},
          {"confidence", c.confidence},
          {"candidates", c.candidates},
          {"running_at_close", c.running},
          {"session", r.session},
          {"from", r.from},
          {"sandboxed", kind.has_value()},
          {"vm", kind == "vm"},
          {"open_now", r.open_now},
          {"resume_command", *claude_resume_command(c.id)}};
}

// Gathers conversations from closed sessions, closed terminals and the last set, keeping one
// record per id, then filters, marks and sorts them. The records are copies, so they stay usable
// after the History lock is released.
std::vector<ConvRecord> collect_claude_convs(History& history, bool filter_on,
                                             std::int64_t cutoff) {
  const auto running = running_claude_convs(history.app());
  std::vector<ConvRecord> records;
  // Maps a conversation id to its position in records. Positions stay right when push_back moves
  // the vector's storage, where pointers would not.
  std::map<std::string, std::size_t> index;
  auto offer = [&](const json& pane, const std::string& session, const std::string& from,
                   const json& sandbox, std::int64_t time) {
    for (Conv& c : read_convs(pane)) {
      ConvRecord r{c, session, from, sandbox, time, false};
      auto it = index.find(c.id);
      if (it == index.end()) {
        index.emplace(c.id, records.size());
        records.push_back(std::move(r));
        continue;
      }
      ConvRecord& kept = records[it->second];
      // A missing last_active counts as -1, so a sighting with a real time beats one without.
      const auto a = r.conv.last_active.value_or(-1);
      const auto b = kept.conv.last_active.value_or(-1);
      // The later activity wins, and on a tie the later noted time. With last_active 500 in both,
      // a sighting noted at 900 replaces one noted at 800. It is replaced in place, so the
      // position in index stays valid.
      if (a > b || (a == b && r.time > kept.time)) kept = std::move(r);
    }
  };
  history.with_records([&](const std::vector<Entry>& closed,
                           const std::vector<ClosedTerminal>& terminals,
                           const std::optional<LastSet>& last_set) {
    for (const Entry& e : closed) {
      if (!e.state.is_object() || !e.state.contains("tree")) continue;
      for (const json* pane : walk_tree_leaves(e.state["tree"])) {
        offer(*pane, e.title, e.id, sandbox_of(e.state), e.closed_at);
      }
    }
    for (const ClosedTerminal& t : terminals) {
      if (t.pane.is_object()) offer(t.pane, t.session, "terminal", t.sandbox, t.closed_at);
    }
    if (last_set) {
      for (const json* tab : last_set_tabs(*last_set)) {
        if (!tab->is_object() || !tab->contains("tree")) continue;
        for (const json* pane : walk_tree_leaves((*tab)["tree"])) {
          offer(*pane, tab_name(*tab), "last", sandbox_of(*tab), last_set->saved_at);
        }
      }
    }
  });
  // The time used for both cutoff and order: the last activity, or when the record was noted if
  // that is unknown.
  auto when = [](const ConvRecord& r) { return r.conv.last_active.value_or(r.time); };
  // Runs after the merge, so a conversation is judged by its best sighting. It shifts positions,
  // so index must not be used from here on.
  if (filter_on) std::erase_if(records, [&](const ConvRecord& r) { return when(r) < cutoff; });
  for (ConvRecord& r : records) r.open_now = running.contains(r.conv.id);
  // Equal times keep the order of gathering: closed sessions, then terminals, then the last set.
  std::stable_sort(records.begin(), records.end(),
                   [&](const ConvRecord& a, const ConvRecord& b) { return when(a) > when(b); });
  return records;
}

json history_listing(History& history, std::optional<double> since_hours, bool claude_only) {
  const auto now = static_cast<std::int64_t>(core::now_ms());
  // Missing, NaN, infinite, zero or negative hours turn the filter off, so everything is listed.
  // The finite test also keeps infinity and NaN out of the integer conversion below.
  const bool filter_on = since_hours && std::isfinite(*since_hours) && *since_hours > 0;
  // Hours to milliseconds: 1.5 hours puts the cutoff 5,400,000 ms before now.
  const std::int64_t cutoff =
      filter_on ? now - static_cast<std::int64_t>(*since_hours * 3'600'000.0) : 0;
  const OpenNow open = open_now(history);
  json closed_list = json::array();
  json last = nullptr;
  history.with_records([&](const std::vector<Entry>& closed, const std::vector<ClosedTerminal>&,
                           const std::optional<LastSet>& last_set) {
    // Walks from the back, so the entry stored last is listed first.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
      if (filter_on && it->closed_at < cutoff) continue;
      json s = session_json(it->state, it->title, history, open);
      if (claude_only && s["claude_conversations"].get<std::size_t>() == 0) continue;
      s["id"] = it->id;
      s["closed_at"] = it->closed_at;
      s["closed_minutes_ago"] = minutes_ago(now, it->closed_at);
      s["window"] = it->window;
      closed_list.push_back(std::move(s));
    }
    // A set older than the cutoff leaves "last_set" null. A set that passes but has no session
    // left after claude_only still appears, with an empty list.
    if (last_set && (!filter_on || last_set->saved_at >= cutoff)) {
      json sessions = json::array();
      std::size_t reopenable = 0;
      for (const json* tab : last_set_tabs(*last_set)) {
        json s = session_json(*tab, tab_name(*tab), history, open);
        if (claude_only && s["claude_conversations"].get<std::size_t>() == 0) continue;
        s["open_now"] = tab_open_now(*tab, open);
        // Counts what reopening the set would bring back. Of three sessions, one open and one
        // whose VM was deleted, the count is 1.
        if (s["reopenable"].get<bool>() && !s["open_now"].get<bool>()) ++reopenable;
        sessions.push_back(std::move(s));
      }
      last = {{"id", "last"},
              {"saved_at", last_set->saved_at},
              {"saved_minutes_ago", minutes_ago(now, last_set->saved_at)},
              {"sessions", std::move(sessions)},
              {"reopenable", reopenable}};
    }
  });
  json convs = json::array();
  // Called after the callback above has ended, because it takes the History lock itself. The
  // conversations may thus be slightly newer than the lists before them.
  for (const ConvRecord& r : collect_claude_convs(history, filter_on, cutoff)) {
    convs.push_back(conv_record_json(r));
  }
  return {{"now", now},       {"retention_days", nullptr},  {"closed", std::move(closed_list)},
          {"last_set", last}, {"claude", std::move(convs)}, {"note", kListingNote}};
}

// Only computes what to reopen: the history stays as it is, and history_take removes the entry
// afterwards. For "last", tabs that can't be reopened are skipped and only an empty result is an
// error; for a single entry each obstacle has its own error.
std::expected<std::vector<json>, std::string> reopen_plan(History& history, const std::string& id,
                                                          bool resume, bool sandbox_only) {
  // Read before the History lock is taken. With resume false the set stays empty, as
  // pick_pane_resume returns before using it.
  const std::set<std::string> running =
      resume ? running_claude_convs(history.app()) : std::set<std::string>{};
  return history.with_records([&](const std::vector<Entry>& closed,
                                  const std::vector<ClosedTerminal>&,
                                  const std::optional<LastSet>& last_set)
                                  -> std::expected<std::vector<json>, std::string> {
    std::vector<json> tabs;
    if (id == "last") {
      if (!last_set) {
        return std::unexpected("there's no last session set yet (it's saved when Ombrel quits)");
      }
      // Takes the Session's lock while History's is held. That order must hold everywhere: code
      // holding the Session's lock must not call into History, or the two could deadlock.
      const OpenNow open = open_now(history);
      for (const json* tab : last_set_tabs(*last_set)) {
        const json sandbox = sandbox_of(*tab);
        const auto kind = json_kind(sandbox);
        if (tab->is_object() && tab->contains("uid") && (*tab)["uid"].is_string() &&
            open.uids.contains((*tab)["uid"].get<std::string>())) {
          continue;
        }
        // A VM can't be open twice, so its tab is left out when the VM is already open, as well as
        // when it is deleted or has no id.
        if (kind == "vm") {
          auto vm = vm_id_of(sandbox);
          if (!vm || !vm_exists(history.vm_folder(), *vm) || open.vms.contains(*vm)) continue;
        }
        if (sandbox_only && kind != "vm" && kind != "light") continue;
        tabs.push_back(*tab);
      }
      if (tabs.empty()) {
        return std::unexpected(sandbox_only
                                   ? "nothing to reopen: no sandbox session from the last set "
                                     "is closed"
                                   : "nothing to reopen: every session from the last set is "
                                     "open");
      }
    } else {
      auto entry =
          std::find_if(closed.begin(), closed.end(), [&](const Entry& e) { return e.id == id; });
      if (entry == closed.end()) {
        return std::unexpected(fmt::format("no closed session {} (see list_recent_sessions)", id));
      }
      const json sandbox = sandbox_of(entry->state);
      const auto kind = json_kind(sandbox);
      if (kind == "vm") {
        auto vm = vm_id_of(sandbox);
        if (!vm || !vm_exists(history.vm_folder(), *vm)) {
          return std::unexpected(fmt::format(
              "\u201c{}\u201d was a Linux VM session whose VM was deleted, so it can't be "
              "reopened",
              entry->title));
        }
        // history_take has already dealt with a VM open in another window, so from there this
        // mostly catches one open in the asking window.
        if (open_now(history).vms.contains(*vm)) {
          return std::unexpected(fmt::format(
              "\u201c{}\u201d: its Linux VM is already open in a session", entry->title));
        }
      }
      if (sandbox_only && kind != "vm" && kind != "light") {
        return std::unexpected(
            "this agent may only reopen sandbox sessions (Ombrel \u203a Agent Access)");
      }
      // A copy, so the changes to panes and sandbox below never reach the stored record.
      tabs.push_back(entry->state);
    }
    for (json& tab : tabs) {
      if (tab.is_object() && tab.contains("tree")) {
        walk_tree(tab["tree"], [&](json& pane) { pick_pane_resume(pane, resume, running); });
      }
      // Only light sandboxes are narrowed, and only for callers limited to sandboxes; VM tabs pass
      // unchanged.
      if (sandbox_only && json_kind(sandbox_of(tab)) == "light") {
        restrict_sandbox_spec(tab["sandbox"]);
      }
    }
    return tabs;
  });
}

// Reads the VM id under the History lock and lets go before asking for the open windows. An
// unknown id, a session without a VM and a VM that isn't open all give nullopt. With no window
// given, a VM open in any window is reported.
std::optional<std::pair<std::string, std::string>> history_find_entry(
    History& history, const std::string& id, const std::optional<std::string>& window) {
  auto vm =
      history.with_records([&](const std::vector<Entry>& closed, const std::vector<ClosedTerminal>&,
                               const std::optional<LastSet>&) -> std::optional<std::string> {
        for (const Entry& e : closed) {
          if (e.id == id) return vm_id_of(sandbox_of(e.state));
        }
        return std::nullopt;
      });
  if (!vm) return std::nullopt;
  const OpenNow open = open_now(history);
  auto place = open.vms.find(*vm);
  if (place == open.vms.end() || (window && place->second.label == *window)) return std::nullopt;
  return std::make_pair(*vm, place->second.label);
}

// If the entry's VM is open in another window, that window is told to show it and gets the focus;
// no tabs are returned and the entry stays in the history. Otherwise the reopen plan is returned.
std::expected<json, std::string> history_take(History& history, const std::string& id, bool resume,
                                              const std::string& window) {
  if (auto found = history_find_entry(history, id, window)) {
    const auto& [vm, label] = *found;
    if (auto w = history.app().window(label)) {
      history.app().emit_to(label, "focus-vm", {{"id", vm}});
      w->focus();
    }
    return json{{"focused", vm}, {"tabs", json::array()}};
  }
  auto plan = reopen_plan(history, id, resume, false);
  if (!plan) return std::unexpected(plan.error());
  // Reached only once a plan exists, so a refused reopen leaves the entry for another try.
  history.history_remove(id);
  return json{{"tabs", *plan}};
}

}  // namespace ot::session
