/*
 * Answers questions about VMs from what is on disk and deletes them. The list starts from the
 * folders under vms, takes state, size, last use and spec from each, and sorts them by last use.
 * Names are then joined in by VM id: an open session's name wins over one remembered in the
 * history. Deleting stops the runner before its files go, then tells every window that the history
 * changed.
 */
#include "vm/vm_commands.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "ipc/state.hpp"
#include "platform/link_facts.hpp"
#include "session/history.hpp"
#include "session/session.hpp"
#include "session/session_tree.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The check comes before the id is used as a folder or socket name; vm_delete removes a whole
// folder by it.
std::expected<std::string, std::string> vm_id_argument(const ipc::Call& call) {
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  if (!valid_vm_id(*id)) return std::unexpected(std::string("bad VM id"));
  return *id;
}

namespace {

// The newest modification time among the folder's own entries.
std::optional<std::int64_t> last_used(const fs::path& folder) {
  std::optional<std::int64_t> newest;
  std::error_code error;
  // Only direct entries are examined, so a write deeper down may not count. An error ends the walk
  // and keeps the newest time found so far; an empty or unreadable folder gives none.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    auto facts = platform::link_facts(it->path());
    if (facts && facts->modified_ms && (!newest || *facts->modified_ms > *newest)) {
      newest = facts->modified_ms;
    }
  }
  return newest;
}

// A missing or unparsable file gives an empty object, so one damaged spec doesn't stop the list.
// Other valid JSON is passed on as it is.
json spec_as_stored(const fs::path& folder) {
  std::ifstream in(folder / "spec.json", std::ios::binary);
  if (!in) return json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// VM id -> the name Recent remembers: the last set's tabs first, then closed sessions, each
// later find replacing an earlier one.
std::map<std::string, std::string> remembered_names(shell::App& app) {
  std::map<std::string, std::string> names;
  auto history = app.state().get<session::History>();
  if (!history) return names;
  history->with_records([&](const std::vector<session::Entry>& closed, const auto&,
                            const std::optional<session::LastSet>& last_set) {
    if (last_set) {
      for (const json& tab : session::saved_tabs(last_set->windows)) {
        if (!tab.is_object() || !tab.contains("sandbox")) continue;
        auto id = session::vm_id_of(tab["sandbox"]);
        auto name = tab.find("name");
        // A tab without a name adds nothing, so its VM isn't listed under an empty name.
        if (id && name != tab.end() && name->is_string() && !name->get<std::string>().empty()) {
          names[*id] = name->get<std::string>();
        }
      }
    }
    for (const auto& entry : closed) {
      if (!entry.state.is_object() || !entry.state.contains("sandbox")) continue;
      if (auto id = session::vm_id_of(entry.state["sandbox"])) names[*id] = entry.title;
    }
    return 0;
  });
  return names;
}

}  // namespace

// A folder counts as a VM when its name is a valid id and it holds a config.json. Other entries
// are skipped without an error, and a missing vms folder gives an empty list.
json vm_list_items(shell::App& app, const Vms& vms) {
  struct Item {
    std::string id;
    std::optional<std::int64_t> last_used;
    json value;
  };
  std::vector<Item> items;
  std::error_code error;
  const fs::path folder = vms.vm_root() / "vms";
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!valid_vm_id(name)) continue;
    auto facts = platform::link_facts(it->path());
    if (!facts || !facts->is_folder) continue;
    std::error_code missing;
    // symlink_status looks at the entry itself, so a link counts even when its target is gone.
    if (!fs::exists(fs::symlink_status(it->path() / "config.json", missing))) continue;
    std::error_code saved_error;
    const bool saved = fs::exists(fs::symlink_status(it->path() / "state.vzvmsave", saved_error));
    // A live runner wins over a save file, so a running VM with an old save still reads "running".
    const char* state = vms.vm_runner_alive(name) ? "running" : saved ? "saved" : "stopped";
    const auto used = last_used(it->path());
    items.push_back({name, used,
                     json{{"id", name},
                          {"state", state},
                          {"bytes", disk_usage(it->path())},
                          {"last_used", used ? json(*used) : json(nullptr)},
                          {"checkpoints", vm_checkpoints_of(vms.vm_root(), name).size()},
                          {"spec", spec_as_stored(it->path())}}});
  }
  // Times of 300, none and 500 come out as 500, 300, none. Equal times, and folders without one,
  // keep the order they were read in.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.last_used && b.last_used) return *a.last_used > *b.last_used;
    return a.last_used.has_value() && !b.last_used.has_value();
  });

  std::map<std::string, session::VmSessionPlace> open;
  if (auto sessions = app.state().get<session::Session>()) open = sessions->open_vm_sessions();
  const auto remembered = remembered_names(app);
  json out = json::array();
  for (auto& item : items) {
    // Stays null when neither an open session nor the history knows the VM.
    json name = nullptr;
    const auto place = open.find(item.id);
    if (place != open.end()) {
      name = place->second.name;
    } else if (auto known = remembered.find(item.id); known != remembered.end()) {
      name = known->second;
    }
    item.value["name"] = std::move(name);
    item.value["open"] = place != open.end();
    out.push_back(std::move(item.value));
  }
  return out;
}

std::expected<json, std::string> vm_status(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  return (*vms)->vm_status_of(*id);
}

std::expected<json, std::string> vm_checkpoints(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = call.args.text("id");
  if (!id) return std::unexpected(id.error());
  // A malformed id answers an empty list here, not an error, and never becomes part of a path.
  if (!valid_vm_id(*id)) return json::array();
  return checkpoints_json(vm_checkpoints_of((*vms)->vm_root(), *id));
}

std::expected<json, std::string> vm_list(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  return vm_list_items(call.app, **vms);
}

// Without ifUnused the VM is deleted even while a session has it open. With it, an open session
// refuses the call before anything is touched.
std::expected<json, std::string> vm_delete(const ipc::Call& call) {
  auto vms = ipc::state<Vms>(call, "vms");
  if (!vms) return std::unexpected(vms.error());
  auto id = vm_id_argument(call);
  if (!id) return std::unexpected(id.error());
  auto if_unused = call.args.optional_boolean("ifUnused");
  if (!if_unused) return std::unexpected(if_unused.error());
  if (if_unused->value_or(false)) {
    if (auto sessions = call.app.state().get<session::Session>()) {
      const auto open = sessions->open_vm_sessions();
      if (auto place = open.find(*id); place != open.end()) {
        return std::unexpected(fmt::format(
            "\u201c{}\u201d is open in a session. Close that session first (Keep VM), then "
            "delete it here.",
            place->second.name));
      }
    }
  }
  (*vms)->kill_vm_runner(*id);
  // Removal errors are dropped, so deleting a VM whose folder or socket is already gone still
  // succeeds and the later steps still run.
  std::error_code ignored;
  fs::remove_all(vm_dir((*vms)->vm_root(), *id), ignored);
  fs::remove(vm_control_socket_path(*id), ignored);
  (*vms)->forget_vm_status(*id);
  // Sent last, so a window that reads the list again on this event finds the deletion done.
  call.app.emit_all("history-changed", json::object());
  return nullptr;
}

}  // namespace ot::vm
