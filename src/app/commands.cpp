// Adding a command is one row here plus its handler beside the module that owns it.
#include "app/commands.hpp"

#include "api/agents_commands.hpp"
#include "api/page_requests.hpp"
#include "app/app_commands.hpp"
#include "app/clipboard_commands.hpp"
#include "app/pane_menu.hpp"
#include "app/quit.hpp"
#include "app/services.hpp"
#include "app/smoke_commands.hpp"
#include "audit/audit_commands.hpp"
#include "audit/audit_helper.hpp"
#include "audit/audit_helper_commands.hpp"
#include "audit/audit_label.hpp"
#include "audit/audit_state.hpp"
#include "cmdlog/cmdlog_commands.hpp"
#include "fonts/font_list.hpp"
#include "ghostty/ghostty_commands.hpp"
#include "keys/keys_commands.hpp"
#include "permissions/permissions_commands.hpp"
#include "session/contents_commands.hpp"
#include "session/history_commands.hpp"
#include "session/session_commands.hpp"
#include "settings/options_commands.hpp"
#include "settings/settings.hpp"
#include "terminals/pty_commands.hpp"
#include "terms/terms_commands.hpp"
#include "updates/update_commands.hpp"
#include "user_themes/theme_font_edit.hpp"
#include "user_themes/user_themes_commands.hpp"
#include "vm/vm_commands.hpp"
#include "vm/vm_run_commands.hpp"

namespace ot::app {

namespace {

using ipc::Runs;

// The terms module lives below the application, so its acceptance gets the post-terms start-up
// handed in here.
std::expected<nlohmann::json, std::string> accept_terms(const ipc::Call& call) {
  // Hands over start_services itself, not its result: nothing is started on this line, and whether
  // and when the start-up runs is up to terms_accept. The answer to the page is whatever
  // terms_accept returns.
  return terms::terms_accept(call, start_services);
}

// Turning restore_contents off deletes the saved contents, a module the options store sits below.
std::expected<nlohmann::json, std::string> set_option(const ipc::Call& call) {
  // The store gets the page's call together with a function to run with a key and its value. That
  // function holds `call` by reference, so it must run before options_set_then returns; kept for
  // later, it would refer to a call that may be gone. The store's own result, value or error, goes
  // back to the page unchanged.
  return settings::options_set_then(call,
                                    [&call](std::string_view key, const nlohmann::json& value) {
                                      // The key isn't tested here: whatever key the store reports
                                      // is passed on, and contents_option_changed has to tell the
                                      // one it cares about from the others. A new option that
                                      // needs a follow-up in another module can be wired in beside
                                      // this line.
                                      session::contents_option_changed(call.app, key, value);
                                    });
}

// The permissions checks read the audit collector's status and open its Login Items page; both
// are the audit log's, wired here.
const permissions::PermissionLinks& permission_links() {
  // Built on the first call and kept until the program ends, so the reference handed out below
  // stays good for handlers on any thread. The language makes this first construction happen once
  // even when two threads arrive together, which matters because permissions_startup and
  // permissions_status are task-pool rows while the other permission rows are main-thread ones.
  // The functions inside capture nothing: each gets the application as its argument, so the one
  // object serves every call.
  static const permissions::PermissionLinks links{
      .collector_status = [](shell::App& app) -> nlohmann::json {
        // The three states are looked up on each call rather than when the links are built, so a
        // state registered after the first permission command is still found by the next one.
        // Keeping them in the static links would fix the answer at whatever existed at that first
        // moment.
        auto auditor = app.state().get<audit::Auditor>();
        auto audit = app.state().get<audit::Audit>();
        auto settings = app.state().get<settings::Settings>();
        // collector_status takes all three by reference, so with even one of them absent there is
        // nothing to ask. The answer is then an object with the single field `choice` set to
        // "default", not an error, and the permission checks can go on without the audit log.
        if (!auditor || !audit || !settings) return {{"choice", "default"}};
        return audit::collector_status(*auditor, *audit, *settings);
      },
      .open_login_items =
          [](shell::App& app) {
            // Without an auditor this does nothing and reports nothing; the caller can't tell that
            // from a page that was opened.
            if (auto auditor = app.state().get<audit::Auditor>()) auditor->open_login_items();
          },
      .executable = {},
      .sandbox_tool = {},
  };
  return links;
}

// Turns a handler that takes a call and the links into one that takes only the call, the shape the
// table's other handlers have. The handler is a template argument, not a captured value, so each
// use is a plain function of its own: with_permission_links<permissions::permissions_open> can
// stand in a row just as pty_spawn_command does. A permissions handler named in its row without
// this wrapper would lack its second argument.
template <auto Handler>
std::expected<nlohmann::json, std::string> with_permission_links(const ipc::Call& call) {
  // The links are fetched at the call, not when the table is built, so building the table doesn't
  // depend on them.
  return Handler(call, permission_links());
}

// A row holds the name the page calls, where the handler runs, a group word and the handler. The
// group needn't match the name or the namespace: fonts_list, ghostty_import and user_themes_list
// are all in "keys", and open_url is in "clipboard". Rows are only roughly in name order
// (audit_smoke_precise stands before audit_info), so a lookup must not rely on sorting. Changing a
// row's Runs value moves its handler to another thread, so check first what state that handler
// touches. options_set and terms_accept name the wrappers above, because the module functions need
// something more than the call.
const ipc::Command kCommands[] = {
    {"agents_disconnect", Runs::Main, "agents", api::agents_disconnect},
    {"agents_get", Runs::Main, "agents", api::agents_get},
    {"agents_set", Runs::Main, "agents", api::agents_set},
    {"api_pending", Runs::Main, "agents", api::api_pending},
    {"api_reply", Runs::Main, "agents", api::api_reply},
    {"app_command", Runs::Main, "menu", app_command},
    {"audit_collector", Runs::Main, "audit", audit::audit_collector},
    {"audit_helper_approve", Runs::Main, "audit", audit::audit_helper_approve},
    {"audit_helper_disable", Runs::TaskPool, "audit", audit::audit_helper_disable},
    {"audit_helper_enable", Runs::TaskPool, "audit", audit::audit_helper_enable},
    {"audit_helper_fda", Runs::Main, "audit", audit::audit_helper_fda},
    {"audit_label", Runs::Main, "audit", audit::audit_label},
    {"audit_smoke_precise", Runs::Main, "audit", audit::audit_smoke_precise},
    {"audit_info", Runs::TaskPool, "audit", audit::audit_info},
    {"audit_query", Runs::TaskPool, "audit", audit::audit_query},
    {"audit_rev", Runs::Main, "audit", audit::audit_rev},
    {"audit_smoke_report", Runs::Main, "audit", audit::audit_smoke_report},
    {"clipboard_read", Runs::Main, "clipboard", clipboard_read},
    {"clipboard_write", Runs::Main, "clipboard", clipboard_write},
    {"cmdlog_label", Runs::Main, "cmdlog", cmdlog::cmdlog_label},
    {"cmdlog_query", Runs::Main, "cmdlog", cmdlog::cmdlog_query},
    {"cmdlog_rev", Runs::Main, "cmdlog", cmdlog::cmdlog_rev},
    {"cmdlog_status", Runs::Main, "cmdlog", cmdlog::cmdlog_status},
    {"contents_delete", Runs::Main, "contents", session::contents_delete},
    {"contents_flushed", Runs::Main, "contents", session::contents_flushed},
    {"contents_load", Runs::TaskPool, "contents", session::contents_load},
    {"contents_save", Runs::TaskPool, "contents", session::contents_save},
    {"fonts_list", Runs::TaskPool, "keys", fonts::fonts_list},
    {"ghostty_import", Runs::Main, "keys", ghostty::ghostty_import},
    {"ghostty_info", Runs::Main, "keys", ghostty::ghostty_info},
    {"history_claude_plan", Runs::Main, "recent", session::history_claude_plan},
    {"history_closed", Runs::Main, "recent", session::history_closed},
    {"history_forget", Runs::Main, "recent", session::history_forget_command},
    {"history_list", Runs::Main, "recent", session::history_list},
    {"history_resume_in", Runs::Main, "recent", session::history_resume_in},
    {"history_take", Runs::Main, "recent", session::history_take_command},
    {"history_terminal_closed", Runs::Main, "recent", session::history_terminal_closed},
    {"keys_export", Runs::Task, "keys", keys::keys_export},
    {"keys_get", Runs::Main, "keys", keys::keys_get},
    {"keys_import", Runs::Task, "keys", keys::keys_import},
    {"keys_reveal", Runs::Main, "keys", keys::keys_reveal},
    {"keys_set", Runs::Main, "keys", keys::keys_set},
    {"keys_smoke_write", Runs::Main, "keys", keys::keys_smoke_write},
    {"open_url", Runs::Main, "clipboard", open_url},
    {"options_get", Runs::Main, "options", settings::options_get},
    {"options_set", Runs::Main, "options", set_option},
    {"pane_menu", Runs::Main, "pane-menu", pane_menu},
    {"permissions_dismiss", Runs::Main, "permissions",
     with_permission_links<permissions::permissions_dismiss>},
    {"permissions_dismissed", Runs::Main, "permissions",
     with_permission_links<permissions::permissions_dismissed>},
    {"permissions_open", Runs::Main, "permissions",
     with_permission_links<permissions::permissions_open>},
    {"permissions_startup", Runs::TaskPool, "permissions",
     with_permission_links<permissions::permissions_startup>},
    {"permissions_status", Runs::TaskPool, "permissions",
     with_permission_links<permissions::permissions_status>},
    {"pty_attach", Runs::Main, "terminals", terminals::pty_attach_command},
    {"pty_attachable", Runs::Main, "terminals", terminals::pty_attachable_command},
    {"pty_busy", Runs::TaskPool, "terminals", terminals::pty_busy_command},
    {"pty_busy_all", Runs::TaskPool, "terminals", terminals::pty_busy_all_command},
    {"pty_info", Runs::TaskPool, "terminals", terminals::pty_info_command},
    {"pty_kill", Runs::Main, "terminals", terminals::pty_kill_command},
    {"pty_resize", Runs::Main, "terminals", terminals::pty_resize_command},
    {"pty_spawn", Runs::Main, "terminals", terminals::pty_spawn_command},
    {"pty_write", Runs::Main, "terminals", terminals::pty_write_command},
    {"quit_app", Runs::Main, "quit", quit_app},
    {"session_restore", Runs::Main, "session", session::session_restore},
    {"session_save", Runs::Main, "session", session::session_save},
    {"shell_info", Runs::Main, "shell", terminals::shell_info_command},
    {"smoke_drop", Runs::Main, "self-test", smoke_drop},
    {"smoke_report", Runs::Main, "self-test", smoke_report},
    {"terms_accept", Runs::Main, "terms", accept_terms},
    {"terms_quit", Runs::Main, "terms", terms::terms_quit},
    {"terms_smoke_bump", Runs::Main, "terms", terms::terms_smoke_bump},
    {"terms_smoke_offer_update", Runs::Main, "terms", terms::terms_smoke_offer_update},
    {"terms_smoke_probe", Runs::Task, "terms", terms::terms_smoke_probe},
    {"terms_status", Runs::Main, "terms", terms::terms_status},
    {"update_check", Runs::Task, "updates", updates::update_check},
    {"update_download", Runs::Task, "updates", updates::update_download},
    {"update_log", Runs::Task, "updates", updates::update_log},
    {"update_open_history", Runs::Main, "updates", updates::update_open_history},
    {"update_prompt_later", Runs::Main, "updates", updates::update_prompt_later},
    {"update_restart", Runs::TaskPool, "updates", updates::update_restart},
    {"update_smoke_auto", Runs::Task, "updates", updates::update_smoke_auto},
    {"update_smoke_feed", Runs::Main, "updates", updates::update_smoke_feed},
    {"update_smoke_plan", Runs::Main, "updates", updates::update_smoke_plan},
    {"update_smoke_restarts", Runs::Main, "updates", updates::update_smoke_restarts},
    {"update_smoke_wait", Runs::TaskPool, "updates", updates::update_smoke_wait},
    {"update_status", Runs::Main, "updates", updates::update_status},
    {"update_whats_new", Runs::Task, "updates", updates::update_whats_new},
    {"user_theme_font", Runs::Main, "keys", user_themes::user_theme_font},
    {"user_themes_list", Runs::Main, "keys", user_themes::user_themes_list},
    {"user_themes_open", Runs::Main, "keys", user_themes::user_themes_open},
    {"user_themes_smoke", Runs::Main, "keys", user_themes::user_themes_smoke},
    {"vm_available", Runs::Main, "vm", vm::vm_available},
    {"vm_checkpoint", Runs::TaskPool, "vm", vm::vm_checkpoint},
    {"vm_checkpoints", Runs::Main, "vm", vm::vm_checkpoints},
    {"vm_delete", Runs::TaskPool, "vm", vm::vm_delete},
    {"vm_end_terminal", Runs::TaskPool, "vm", vm::vm_end_terminal},
    {"vm_list", Runs::TaskPool, "vm", vm::vm_list},
    {"vm_rollback", Runs::Main, "vm", vm::vm_rollback},
    {"vm_status", Runs::Main, "vm", vm::vm_status},
    {"vm_suspend", Runs::TaskPool, "vm", vm::vm_suspend},
};

}  // namespace

// A view of the static array, not a copy: it costs nothing to call and stays valid for the whole
// run. The length comes from the array's type, so a new row is included without a count to keep in
// step.
std::span<const ipc::Command> command_table() {
  return kCommands;
}

}  // namespace ot::app
