// Requests from a page: the app's own commands go to the IPC hook; the shell's built-in
// commands (events, window operations, the folder picker) pass the page grant first.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/json_bounded.hpp"
#include "core/pools.hpp"
#include "platform/caret_gtk.hpp"
#include "platform/shell_gtk.hpp"

namespace ot::shell::gtk {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// A message at least this large is parsed on a worker thread: a terminal's saved contents are
// megabytes of escaped text, whose parse on the main thread held every window's output and
// drawing for a tenth of a second or more.
constexpr std::size_t kParseAsideBytes = 256 * 1024;

bool is_invoke(const Json& message) {
  return message.value("k", "") == "invoke";
}

// The command a request names, read from the start of its text as the page's bridge writes it,
// without parsing the rest; empty when the text doesn't start that way.
std::string_view peek_command(std::string_view text) {
  constexpr std::string_view kHead = R"({"k":"invoke","id":)";
  constexpr std::string_view kCmd = R"(,"cmd":")";
  if (!text.starts_with(kHead)) return {};
  std::size_t at = kHead.size();
  while (at < text.size() && at < 64 && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == kHead.size() || text.substr(at, kCmd.size()) != kCmd) return {};
  at += kCmd.size();
  const std::size_t end = text.find('"', at);
  if (end == std::string_view::npos || end - at > 64) return {};
  const std::string_view name = text.substr(at, end - at);
  for (const char c : name) {
    if (c == '\\') return {};
  }
  return name;
}

// The shell's built-in commands and the grant flag each needs; a command that no flag covers
// (emit, size queries, save dialogs, ...) is known but never allowed to a page.
struct Builtin {
  std::string_view name;
  bool Grant::*flag;
};

constexpr Builtin kBuiltins[] = {
    {"plugin:event|listen", &Grant::event_listen},
    {"plugin:event|unlisten", &Grant::event_listen},
    {"plugin:event|emit", nullptr},
    {"plugin:event|emit_to", nullptr},
    {"plugin:window|close", &Grant::window_close},
    {"plugin:window|minimize", &Grant::window_minimize},
    {"plugin:window|toggle_maximize", &Grant::window_toggle_maximize},
    {"plugin:window|internal_toggle_maximize", &Grant::window_internal_toggle_maximize},
    {"plugin:window|start_dragging", &Grant::window_start_dragging},
    {"plugin:window|set_fullscreen", &Grant::window_set_fullscreen},
    {"plugin:window|is_fullscreen", &Grant::window_is_fullscreen},
    {"plugin:window|facts", &Grant::window_facts},
    {"plugin:window|start_resize_dragging", &Grant::window_start_resize_dragging},
    {"plugin:window|titlebar_click", &Grant::window_titlebar_click},
    {"plugin:window|set_menu_row", &Grant::window_menu_row},
    {"plugin:window|inner_size", nullptr},
    {"plugin:window|outer_size", nullptr},
    {"plugin:window|outer_position", nullptr},
    {"plugin:window|set_size", nullptr},
    {"plugin:window|set_title", nullptr},
    {"plugin:dialog|open", &Grant::dialog_open},
    {"plugin:dialog|save", nullptr},
    {"plugin:dialog|message", nullptr},
};

const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& b : kBuiltins) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

struct DialogRequest {
  std::shared_ptr<Reply> reply;
  bool multiple = false;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    Json paths = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      paths.push_back(static_cast<const char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    if (request->multiple) {
      result = std::move(paths);
    } else if (!paths.empty()) {
      result = paths[0];
    }
  }
  request->reply->ok(std::move(result));
  delete request;
  g_object_unref(dialog);
}

}  // namespace

void ShellWindow::on_message(std::string text) {
  if (text.size() >= kParseAsideBytes) {
    const std::string_view command = peek_command(text);
    const bool aside =
        !command.empty() && app_.hooks().runs_aside && app_.hooks().runs_aside(command);
    auto entry = std::make_shared<Inbound>(Inbound{outbox_, std::nullopt, text.size(), aside});
    inbound_.push_back(entry);
    core::worker_pool().submit([weak = weak_from_this(), entry, text = std::move(text)] {
      Json parsed = core::parse_bounded_json_value(text).value_or(Json());
      post_to_main([weak, entry, parsed = std::move(parsed)]() mutable {
        entry->message = std::move(parsed);
        if (auto self = weak.lock()) self->drain_inbound();
      });
    });
    return;
  }
  // Nesting is refused while parsing: copying or answering a deep value would run out of stack.
  Json message = core::parse_bounded_json_value(text).value_or(Json());
  if (!message.is_object()) return;
  // Requests keep their order behind one still being parsed, unless its command runs off the
  // main thread: its effect was never ordered with what came after it, and a terminal's saved
  // contents then hold no key (a Ctrl-C during a flood, most often) while they are parsed. Output's
  // credit and the caret's state never wait.
  if (is_invoke(message) &&
      !std::ranges::all_of(inbound_, [](const auto& entry) { return entry->aside; })) {
    inbound_.push_back(
        std::make_shared<Inbound>(Inbound{outbox_, std::move(message), text.size(), false}));
    return;
  }
  dispatch(message, outbox_, text.size());
}

void ShellWindow::drain_inbound() {
  while (!inbound_.empty() && inbound_.front()->message) {
    const std::shared_ptr<Inbound> entry = inbound_.front();
    inbound_.pop_front();
    // Dispatched with the outbox of the document that sent it: a page reloaded meanwhile gets
    // no reply meant for the one before.
    if (entry->message->is_object()) dispatch(*entry->message, entry->box, entry->size);
  }
}

void ShellWindow::dispatch(Json& message, const std::shared_ptr<Outbox>& box, std::size_t size) {
  if (!box) return;
  const std::string kind = message.value("k", "");
  if (kind == "credit") {
    const Json& ch = message["ch"];
    const Json& n = message["n"];
    if (ch.is_number_unsigned() && n.is_number_unsigned()) {
      box->credit(ch.get<std::uint64_t>(), n.get<std::uint64_t>());
    }
    return;
  }
  if (kind == "drawn") {
    if (options_.shows_when_drawn) show_held();
    return;
  }
  if (kind == "keys") {
    release_keys();
    return;
  }
  if (kind == "caret") {
    const Json& hidden = message["hidden"];
    caret_hidden_ = hidden.is_boolean() && hidden.get<bool>();
    if (is_focused()) caret_quiet(caret_hidden_);
    return;
  }
  if (kind != "invoke" || !message["id"].is_number_unsigned() || !message["cmd"].is_string()) {
    return;
  }

  box->note_page_message(size);
  auto reply = std::make_shared<ReplyImpl>(box, message["id"].get<std::uint64_t>());
  const std::string cmd = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
  if (cmd.starts_with(kPluginPrefix)) {
    handle_builtin(cmd, args, reply);
    return;
  }

  Request request;
  request.name = cmd;
  request.args = std::move(args);
  request.window_label = label_;
  request.reply = reply;
  request.channel =
      [box = std::weak_ptr<Outbox>(box)](const Json& value) -> std::shared_ptr<Channel> {
    auto outbox = box.lock();
    if (!outbox || !value.is_object()) return nullptr;
    auto it = value.find("__otChannel");
    if (it == value.end() || !it->is_number_unsigned()) return nullptr;
    return outbox->channel(it->get<std::uint64_t>());
  };
  app_.ipc(request);
}

void ShellWindow::handle_builtin(const std::string& cmd, const Json& args,
                                 const std::shared_ptr<Reply>& reply) {
  const Builtin* builtin = find_builtin(cmd);
  if (!builtin) {
    reply->error(fmt::format("Command {} not found", cmd));
    return;
  }
  if (!builtin->flag || !(app_.config().grant.*(builtin->flag))) {
    reply->error(fmt::format("{} not allowed: the page has no permission for it", cmd));
    return;
  }
  const std::string_view op = std::string_view(cmd).substr(cmd.find('|') + 1);
  auto string_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (op == "listen" || op == "unlisten") {
    auto name = string_arg("event");
    if (!name) {
      reply->error(fmt::format("invalid args `event` for command `{}`", cmd));
      return;
    }
    if (op == "listen") {
      listen(*name);
    } else {
      unlisten(*name);
    }
    reply->ok(nullptr);
  } else if (op == "close") {
    reply->ok(nullptr);
    close();
  } else if (op == "minimize") {
    minimize();
    reply->ok(nullptr);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    toggle_maximize();
    reply->ok(nullptr);
  } else if (op == "start_dragging") {
    start_dragging();
    reply->ok(nullptr);
  } else if (op == "set_fullscreen") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean()) {
      reply->error(fmt::format("invalid args `value` for command `{}`", cmd));
      return;
    }
    set_fullscreen(it->get<bool>());
    reply->ok(nullptr);
  } else if (op == "is_fullscreen") {
    reply->ok(is_fullscreen());
  } else if (op == "facts") {
    reply->ok(desktop_facts());
  } else if (op == "start_resize_dragging") {
    auto direction = string_arg("direction");
    if (!direction || !start_resize_dragging(*direction)) {
      reply->error(fmt::format("invalid args `direction` for command `{}`", cmd));
      return;
    }
    reply->ok(nullptr);
  } else if (op == "titlebar_click") {
    auto button = string_arg("button");
    if (!button || !titlebar_click(*button)) {
      reply->error(fmt::format("invalid args `button` for command `{}`", cmd));
      return;
    }
    reply->ok(nullptr);
  } else if (op == "set_menu_row") {
    auto number = [&](const char* key) -> std::optional<double> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    const auto top = number("top");
    const auto height = number("height");
    if (!top || !height || !std::isfinite(*top) || !std::isfinite(*height)) {
      reply->error(fmt::format("invalid args `top`, `height` for command `{}`", cmd));
      return;
    }
    place_menu_row(*top, *height, string_arg("color").value_or(""),
                   string_arg("accent").value_or(""));
    reply->ok(nullptr);
  } else if (op == "open") {
    const bool directory = args.value("directory", false);
    const bool multiple = args.value("multiple", false);
    const std::string title =
        args.value("title", std::string(directory ? "Choose Folders" : "Open"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (auto it = args.find("defaultPath"); it != args.end() && it->is_string()) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), it->get<std::string>().c_str());
    }
    auto* pending = new DialogRequest{reply, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  } else {
    reply->error(fmt::format("Command {} not found", cmd));
  }
}

void GtkApp::ipc(Request& request) {
  // A command the hook takes may take the request with it.
  const std::shared_ptr<Reply> reply = request.reply;
  bool handled = false;
  if (hooks_.ipc) {
    // No failure inside a command may take the process down; it becomes that command's reply.
    try {
      handled = hooks_.ipc(*this, request);
    } catch (const std::exception& e) {
      reply->error(e.what());
      return;
    }
  }
  if (!handled) reply->error(fmt::format("Command {} not found", request.name));
}

}  // namespace ot::shell::gtk
