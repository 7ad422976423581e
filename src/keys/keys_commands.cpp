// A save from the page is all or nothing: one bad entry refuses the whole change, so the page
// never believes in a binding the file doesn't hold.
#include "keys/keys_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/file_io.hpp"
#include "core/json_file.hpp"
#include "core/platform_text.hpp"
#include "core/smoke.hpp"
#include "core/utf8.hpp"
#include "ipc/state.hpp"
#include "keys/apply.hpp"
#include "platform/file_dialog.hpp"
#include "platform/file_manager.hpp"

namespace ot::keys {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starting from object() makes an empty map come out as {} and not as null.
json map_json(const BindingMap& map) {
  json out = json::object();
  for (const auto& [id, list] : map) out[id] = list;
  return out;
}

// Creates the folder and its missing parents, private to the person like the other state
// folders; the failure is the system's own sentence.
std::expected<void, std::string> make_folders(const fs::path& folder) {
  // Ends the recursion for a relative path: for "a/b" the calls go "a/b", "a", then the empty
  // parent.
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // Parents come first because create_directory makes only the last component of a path.
  if (auto parent = make_folders(folder.parent_path()); !parent) return parent;
  // A false result without an error code means the folder is already there, made by someone else
  // since the check above, and that is no failure.
  if (!fs::create_directory(folder, ec) && ec) return std::unexpected(ec.message());
  // Reached only for a folder that was missing at the check; one that already existed returned
  // earlier and keeps its permissions.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

// Shared by import and export, so both dialogs filter on the same pattern and carry the label of
// the window that made the call.
platform::FileDialogRequest json_dialog(platform::FileDialogRequest::Kind kind,
                                        const ipc::Call& call) {
  platform::FileDialogRequest request;
  request.kind = kind;
  request.window_label = call.request.window_label;
  request.filter_name = "JSON";
  request.filter_pattern = "*.json";
  if (kind == platform::FileDialogRequest::Kind::Save) request.suggested_name = "keybindings.json";
  return request;
}

}  // namespace

// The accelerators, both override maps and the error are built from one snapshot, so they describe
// the same moment even if the watcher thread reloads the file meanwhile.
json keys_state_reply(const Keys& keys) {
  const OverridesSnapshot overrides = keys_overrides_snapshot(keys);
  json accels = json::object();
  for (const auto& [id, text] : menu_accelerators(command_table(), overrides.bindings)) {
    // A command without an accelerator still gets an entry, as null, so the reply has one for each
    // command id in the table.
    accels[id] = text ? json(*text) : json();
  }
  const std::optional<std::string>& error = overrides.error;
  return {
      {"accels", std::move(accels)},
      {"error", error ? json(*error) : json()},
      {"globalStatus", keys.global_status()},
      {"globalsEnabled", !core::is_smoke()},
      {"overrides",
       {{"bindings", map_json(overrides.bindings)}, {"global", map_json(overrides.global)}}},
      {"path", core::display_path(keys.path())},
      {"table", command_table_json()},
  };
}

// The order matters: parse, write, take into the state, apply. Each failure returns before saved()
// runs, so a refused or failed save leaves the bindings in memory as they were. The reply comes
// last so that it is built from the new state.
std::expected<json, std::string> keys_set_in(shell::App& app, Keys& keys, const json& overrides) {
  auto parsed = parse_overrides(overrides, true);
  if (!parsed) return std::unexpected(parsed.error());
  // Has to be built before the maps are moved into the state below.
  const std::string text = keybindings_file_text(parsed->bindings, parsed->global);
  if (auto folders = make_folders(keys.path().parent_path()); !folders) {
    return std::unexpected(folders.error());
  }
  if (auto written = core::write_text_file(keys.path(), text, std::nullopt); !written) {
    return std::unexpected(fmt::format("Couldn't save keybindings.json: {}", written.error()));
  }
  // The stamp must be taken after the write. Taken earlier, it would describe the old file, and
  // the next reload would see a difference and read this very save back.
  keys.saved(std::move(parsed->bindings), std::move(parsed->global), file_stamp(keys.path()));
  apply_key_bindings(app);
  return keys_state_reply(keys);
}

std::expected<json, std::string> keys_get(const ipc::Call& call) {
  auto keys = ipc::state<Keys>(call, "keys");
  if (!keys) return std::unexpected(keys.error());
  return keys_state_reply(**keys);
}

std::expected<json, std::string> keys_set(const ipc::Call& call) {
  auto keys = ipc::state<Keys>(call, "keys");
  if (!keys) return std::unexpected(keys.error());
  auto overrides = call.args.value("overrides");
  if (!overrides) return std::unexpected(overrides.error());
  return keys_set_in(call.app, **keys, *overrides);
}

// Hands the chosen file's text to the page as it stands: it is neither parsed here nor put into
// the Keys state, so importing alone changes no binding.
std::expected<json, std::string> keys_import(const ipc::Call& call) {
  auto dialogs = ipc::state<platform::FileDialogs>(call, "dialogs");
  if (!dialogs) return std::unexpected(dialogs.error());
  auto chosen = (*dialogs)->choose(json_dialog(platform::FileDialogRequest::Kind::Open, call));
  // No choice is answered with null, which the page can tell apart from both a text and an error.
  if (!chosen) return nullptr;
  // The same size limit that reload() puts on keybindings.json itself.
  auto text = core::read_text_file(*chosen, kMaxKeybindingsBytes);
  if (!text) {
    // Each case has to return, because the code after this block dereferences text, which holds an
    // error here and no value.
    switch (text.error().kind) {
      case core::ReadError::Kind::TooLarge:
        return std::unexpected(std::string("That file is too big to be key bindings."));
      case core::ReadError::Kind::NotText:
        return std::unexpected(std::string("Couldn't read that file as text."));
      case core::ReadError::Kind::Unreadable:
        return std::unexpected(std::move(text.error().text));
    }
  }
  // Gone between the dialog and the read.
  if (!*text) return std::unexpected(core::describe_errno(ENOENT));
  // The first dereference opens the expected, the second the optional that is empty for a missing
  // file.
  return **text;
}

std::expected<json, std::string> keys_export(const ipc::Call& call) {
  auto keys = ipc::state<Keys>(call, "keys");
  if (!keys) return std::unexpected(keys.error());
  auto dialogs = ipc::state<platform::FileDialogs>(call, "dialogs");
  if (!dialogs) return std::unexpected(dialogs.error());
  // Taken before the dialog opens, which may stay up for a long time: the exported file holds the
  // bindings as they were when the export began, not changes saved while the person was choosing.
  const OverridesSnapshot overrides = keys_overrides_snapshot(**keys);
  const std::string text = keybindings_file_text(overrides.bindings, overrides.global);
  auto chosen = (*dialogs)->choose(json_dialog(platform::FileDialogRequest::Kind::Save, call));
  if (!chosen) return nullptr;
  if (auto written = core::write_text_file(*chosen, text, std::nullopt); !written) {
    return std::unexpected(fmt::format("Couldn't save it: {}", written.error()));
  }
  return core::display_path(*chosen);
}

std::expected<json, std::string> keys_reveal(const ipc::Call& call) {
  auto keys = ipc::state<Keys>(call, "keys");
  if (!keys) return std::unexpected(keys.error());
  const fs::path& path = (*keys)->path();
  // Test runs open no file manager but still get the path as their answer.
  if (!core::is_smoke()) {
    // Without a file, as before the first save, there is nothing to point at, so its folder is
    // shown instead.
    const fs::path target = file_stamp(path) ? path : path.parent_path();
    if (auto shown = platform::reveal_in_file_manager(target); !shown) {
      return std::unexpected(
          fmt::format(fmt::runtime(core::platform_text(core::Text::RevealFailed)), shown.error()));
    }
  }
  return core::display_path(path);
}

// Writes the text unparsed, so a test can also put a broken file in place. The Keys state isn't
// told; the change is left for a reload to find by its stamp.
std::expected<json, std::string> keys_smoke_write(const ipc::Call& call) {
  if (!core::is_smoke()) return std::unexpected(std::string("test runs only"));
  auto keys = ipc::state<Keys>(call, "keys");
  if (!keys) return std::unexpected(keys.error());
  auto text = call.args.text("text");
  if (!text) return std::unexpected(text.error());
  const fs::path& path = (*keys)->path();
  if (auto folders = make_folders(path.parent_path()); !folders) {
    return std::unexpected(folders.error());
  }
  // Straight over the file, no temporary: the watcher must see it as a person's edit.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(core::describe_errno(errno));
  const bool written = std::fwrite(text->data(), 1, text->size(), file) == text->size();
  // Kept at once, because fclose below may overwrite errno before the failed write is reported.
  const int write_errno = errno;
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too: fwrite may only have filled the buffer, and a full disk can then show up first when
  // closing flushes it.
  if (std::fclose(file) != 0 || !written) {
    return std::unexpected(core::describe_errno(written ? errno : write_errno));
  }
  return nullptr;
}

}  // namespace ot::keys
