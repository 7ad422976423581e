// Keeps the command table honest: every row's name, place of running and owning module match
// the commands the page is meant to have, and every command the page invokes has a row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/commands.hpp"

namespace {

using ot::ipc::Runs;

// What a command's row must agree with. The command's name is the key of the map below, so it
// isn't repeated here.
struct Expected {
  Runs runs;
  std::string owner;
};

// The whole command set, by owning module; rows land in the table as their modules are built.
const std::map<std::string, Expected>& expected_commands() {
  // Built by the lambda on the first call and kept for the whole run, so the iterators and
  // references the tests take from it stay valid.
  static const std::map<std::string, Expected> table = [] {
    std::map<std::string, Expected> t;
    // One call covers commands that share both an owner and a place to run, which is why a module
    // can appear in several calls. emplace keeps the first entry for a name: listing a name twice
    // drops the second without a word, and only the count checked in the test below gives it away.
    auto add = [&](std::string owner, Runs runs, std::initializer_list<const char*> names) {
      for (const char* n : names) t.emplace(n, Expected{runs, owner});
    };
    add("agents", Runs::Main,
        {"agents_disconnect", "agents_get", "agents_set", "api_pending", "api_reply"});
    add("menu", Runs::Main, {"app_command"});
    add("audit", Runs::Main,
        {"audit_collector", "audit_helper_approve", "audit_helper_fda", "audit_label", "audit_rev",
         "audit_smoke_precise", "audit_smoke_report"});
    // audit_info takes the store's lock, which a running search holds: waiting for it on the main
    // thread held every window's drawing and every reply.
    add("audit", Runs::TaskPool,
        {"audit_helper_disable", "audit_helper_enable", "audit_info", "audit_query"});
    add("clipboard", Runs::Main, {"clipboard_read", "clipboard_write", "open_url"});
    add("cmdlog", Runs::Main, {"cmdlog_label", "cmdlog_query", "cmdlog_rev", "cmdlog_status"});
    add("contents", Runs::Main, {"contents_delete", "contents_flushed"});
    add("contents", Runs::TaskPool, {"contents_load", "contents_save"});
    add("keys", Runs::TaskPool, {"fonts_list"});
    add("keys", Runs::Main,
        {"ghostty_import", "ghostty_info", "keys_get", "keys_reveal", "keys_set",
         "keys_smoke_write", "user_theme_font", "user_themes_list", "user_themes_open",
         "user_themes_smoke"});
    add("keys", Runs::Task, {"keys_export", "keys_import"});
    add("recent", Runs::Main,
        {"history_claude_plan", "history_closed", "history_forget", "history_list",
         "history_resume_in", "history_take", "history_terminal_closed"});
    add("options", Runs::Main, {"options_get", "options_set"});
    add("pane-menu", Runs::Main, {"pane_menu"});
    add("permissions", Runs::Main,
        {"permissions_dismiss", "permissions_dismissed", "permissions_open"});
    add("permissions", Runs::TaskPool, {"permissions_startup", "permissions_status"});
    add("terminals", Runs::TaskPool, {"pty_busy", "pty_busy_all", "pty_info"});
    add("terminals", Runs::Main,
        {"pty_attach", "pty_attachable", "pty_kill", "pty_resize", "pty_spawn", "pty_write"});
    add("shell", Runs::Main, {"shell_info"});
    add("quit", Runs::Main, {"quit_app"});
    add("session", Runs::Main, {"session_restore", "session_save"});
    add("self-test", Runs::Main, {"smoke_drop", "smoke_report"});
    add("terms", Runs::Main,
        {"terms_accept", "terms_quit", "terms_smoke_bump", "terms_smoke_offer_update",
         "terms_status"});
    add("terms", Runs::Task, {"terms_smoke_probe"});
    add("updates", Runs::Task,
        {"update_check", "update_download", "update_log", "update_smoke_auto", "update_whats_new"});
    add("updates", Runs::Main,
        {"update_open_history", "update_prompt_later", "update_smoke_feed", "update_smoke_plan",
         "update_smoke_restarts", "update_status"});
    add("updates", Runs::TaskPool, {"update_restart", "update_smoke_wait"});
    add("vm", Runs::Main, {"vm_available", "vm_checkpoints", "vm_rollback", "vm_status"});
    add("vm", Runs::TaskPool,
        {"vm_checkpoint", "vm_delete", "vm_end_terminal", "vm_list", "vm_suspend"});
    return t;
  }();
  return table;
}

// Checks in one direction only, from the table to the expected set. An expected command that has
// no row yet passes here.
TEST(CommandTable, EveryRowIsAKnownCommandRunWhereItShouldBe) {
  // The number of distinct names added above. Adding or removing a command there means changing
  // this number too, and a mismatch ends the test before any row is looked at.
  ASSERT_EQ(expected_commands().size(), 99u);
  std::set<std::string> seen;
  for (const auto& row : ot::app::command_table()) {
    const std::string name(row.name);
    EXPECT_TRUE(seen.insert(name).second) << "two rows named " << name;
    auto it = expected_commands().find(name);
    // An assertion rather than an expectation, because the iterator is dereferenced next. The
    // first unknown name therefore ends the test and later rows go unchecked.
    ASSERT_NE(it, expected_commands().end()) << name << " is not a command of the page";
    EXPECT_EQ(row.runs, it->second.runs) << name;
    EXPECT_EQ(row.owner, it->second.owner) << name;
    EXPECT_TRUE(row.handler) << name;
  }
}

TEST(CommandTable, EveryCommandThePageInvokesHasARow) {
  // Finds only names written out as literals, in any of the three quote styles, with optional
  // white space or line breaks before the quote. A name held in a variable, or a template
  // containing ${...}, doesn't match and so isn't checked.
  const std::regex call(R"(invoke\(\s*['"`]([A-Za-z0-9_:|]+)['"`])");
  std::set<std::string> rows;
  for (const auto& row : ot::app::command_table()) rows.emplace(row.name);
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(OT_UI_DIR)) {
    const auto& path = entry.path();
    // Tested against the whole path, so the walk still enters such folders but reads nothing in
    // them.
    if (path.string().find("node_modules") != std::string::npos) continue;
    if (path.extension() != ".js" && path.extension() != ".html") continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The regex iterators point into this string, so it has to be a named object that outlives the
    // loop.
    const std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), call); it != std::sregex_iterator();
         ++it) {
      // Counts calls, not distinct names: a command invoked twice adds two.
      ++found;
      EXPECT_TRUE(rows.count((*it)[1].str()))
          << path.filename() << " invokes " << (*it)[1].str() << ", which has no row";
    }
  }
  // Without this, a wrong folder or a changed call style would match nothing and the test would
  // pass without checking anything.
  EXPECT_GT(found, 0u) << "no invoke found under " << OT_UI_DIR;
}

}  // namespace
