// The descriptions are the agent's whole manual: they say how to behave around its own
// terminal, so they are kept here word for word rather than assembled. Those that name the
// system's sandbox, keyring or machine come from its text table.
#include "api/mcp_tools.hpp"

#include "core/platform_text.hpp"

namespace ot::api {
namespace {

using nlohmann::json;

using core::platform_text;
using core::Text;

// Builds the JSON Schema of one argument: prop("string") gives {"type":"string"}, and a
// description is added beside it when there is one. The result is an ordinary JSON value, so a
// caller may still add keys to it, as with_enum does.
json prop(const char* type, std::string_view description = {}) {
  json p = {{"type", type}};
  // An empty description means none: the key is left out rather than sent as an empty string, so
  // arguments such as run_command's `command` carry just their type.
  if (!description.empty()) p["description"] = description;
  return p;
}

// Makes one entry of the tools/list reply. `properties` maps argument names to schemas made by
// prop and its relatives; `required` is an array naming the arguments a call must carry. Both are
// taken by value and moved into the schema, so temporaries built in the call aren't copied again.
json tool(const char* name, std::string_view description, json properties, json required = json()) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // The default, json(), is null and stands for "nothing is required": the key is then absent. The
  // test is for null, not for emptiness, so an empty array passed in would still be written as
  // "required": [].
  if (!required.is_null()) schema["required"] = std::move(required);
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// For a tool that must be told its terminal: read_terminal also lists `terminal` as required.
// Where it may be left out, helper_terminal_schema is used instead.
json terminal_schema() {
  return prop("integer", "Terminal id (from list_sessions or create_session).");
}

// Used by run_command and send_input, whose `required` arrays leave `terminal` out. The two go
// together: making `terminal` required there would contradict the advice to omit it.
json helper_terminal_schema() {
  return prop("integer",
              "Terminal id (from list_sessions or create_terminal). Never your own terminal "
              "(whoami's home_terminal). Leave it out when you run inside Ombrel: a helper "
              "terminal next to yours is used (or opened), and its id is returned.");
}

// The schema of create_session's `sandbox` argument, an object nested inside that tool's
// properties. It has no `required` of its own, so an empty object fits it, and so does
// {"home":"pick","shares":[{"path":"/work","rw":true}]}. The defaults are told only in the
// descriptions: tools_call fills none in and passes the arguments on as they came, so a default
// changed where sandboxes are made must be changed in these texts too.
json sandbox_schema() {
  json home = prop("string",
                   "Home folder access. \"read\" (default): readable, not writable; only `shares` "
                   "with rw true can change. \"pick\": only `shares` are usable. \"write\": whole "
                   "home writable, risky: sandboxed code can leave programs your normal terminals "
                   "will run (not allowed for sandbox-only agents).");
  // Three bare strings in braces become a JSON array, because none of them is itself a name and
  // value pair; that is the form `enum` needs.
  home["enum"] = {"read", "pick", "write"};
  // Each share is an object in which `path` must be present and `rw` may be missing. json::array
  // is spelled out for the single name because braces around one element can be read as the
  // element itself instead of a list holding it.
  json shares = {{"type", "array"},
                 {"items",
                  {{"type", "object"},
                   {"properties", {{"path", {{"type", "string"}}}, {"rw", {{"type", "boolean"}}}}},
                   {"required", json::array({"path"})}}}};
  // The nested braces become objects because every inner list is a pair starting with a string; an
  // entry that breaks this pattern would silently turn the whole level into an array. Two
  // descriptions come from the system's text table, the others are the same everywhere.
  return {
      {"type", "object"},
      {"description", platform_text(Text::McpSandbox)},
      {"properties",
       {{"home", home},
        {"shares", shares},
        {"hideRest", prop("boolean", "With home \"pick\": hide the rest of the home folder.")},
        {"network",
         prop("boolean",
              "Internet access (default true). false blocks outgoing connections (localhost "
              "still works); servers started inside can still be reached from the local "
              "network.")},
        {"protectSecrets", prop("boolean", "Hide SSH keys, tokens, browser data (default true).")},
        {"keychain", prop("boolean", platform_text(Text::McpKeychain))}}}};
}

// Limits an argument to a fixed set of values and returns the changed copy, so it can be used
// inline in a properties list. For example, prop("string") with {"auto", "right", "down"} gives
// type "string" and enum ["auto","right","down"]. An `enum` already in the schema is replaced.
json with_enum(json schema, json values) {
  schema["enum"] = std::move(values);
  return schema;
}

}  // namespace

// Goes into the `instructions` field of the reply to initialize, so a client gets it before it
// asks for the tools. The result is a view, so the text behind it has to outlive the call; the
// JSON reply takes its own copy.
std::string_view mcp_instructions() {
  return platform_text(Text::McpInstructions);
}

// Turns a tool's name into the control-API method that tools_call asks for. Only whoami differs,
// becoming "status"; "run_command" stays "run_command". An unknown or empty name also passes
// through unchanged, so it is the called side that has to answer for it.
std::string mcp_tool_method(const std::string& tool) {
  return tool == "whoami" ? "status" : tool;
}

json mcp_tools() {
  // An empty object, not null: tools without arguments then still publish "properties": {}, which
  // keeps their schema a valid object schema.
  const json none = json::object();
  return json::array({
      tool("whoami",
           "How Ombrel Terminal identifies this agent: client name, the program it approved, its "
           "access mode (full / sandbox / ask), and, when you are running inside an Ombrel "
           "terminal, that terminal (home_terminal), its session (home_session) and the helper "
           "terminals you opened there. Call this first.",
           none),
      tool("list_sessions",
           "List every Ombrel Terminal session (tab) and the terminals inside it: ids, names, "
           "folders, running program, whether sandboxed, which is focused. Your own session and "
           "terminal are marked \"yours\": true; helper terminals you opened there are marked "
           "\"opened_by_you\".",
           none),
      tool("create_session",
           "Open a new session (a new tab in the sidebar) with one terminal. Returns the session "
           "id and terminal id. If you are running inside Ombrel (see whoami), prefer "
           "create_terminal, which adds a terminal to your own session; use this only for "
           "separate work or a sandbox.",
           {{"name", prop("string")},
            {"cwd", prop("string", "Starting folder (absolute path).")},
            {"sandbox", sandbox_schema()}}),
      tool("create_terminal",
           "Add a terminal to a session by splitting. direction: auto (tile), right or down. "
           "Returns the new terminal id. Without session (and terminal) it splits your own "
           "session when you run inside Ombrel: the normal way to get a helper terminal next to "
           "you. The keyboard stays on your terminal.",
           {{"session",
             prop("integer",
                  "Session id (optional when you run inside Ombrel: default your own session).")},
            {"terminal", prop("integer", "Terminal to split (optional; default: the largest).")},
            {"direction", with_enum(prop("string"), {"auto", "right", "down"})},
            {"name",
             prop("string",
                  "Name shown for the terminal (default: your client name and a number).")}}),
      tool("run_command",
           "Run one shell command line in a terminal and wait for it to finish. Returns its "
           "output, exit code and the terminal used. For interactive programs use send_input "
           "instead. Refused for your own terminal. Without terminal (inside Ombrel) it runs in "
           "an idle helper terminal next to you, opening one if needed.",
           {{"terminal", helper_terminal_schema()},
            {"command", prop("string")},
            {"timeout_s",
             prop("number",
                  "Give up waiting after this many seconds (default 60; the command keeps "
                  "running).")}},
           json::array({"command"})),
      tool("send_input",
           "Type text into a terminal, like a person would. Use for interactive programs "
           "(answers, editors, REPLs, Claude). Control keys: \\u0003 = Ctrl-C, \\u0004 = "
           "Ctrl-D, \\u001b = Esc. Refused for your own terminal. Without terminal (inside "
           "Ombrel) it types into the helper terminal you used last (opening one if needed).",
           {{"terminal", helper_terminal_schema()},
            {"text", prop("string")},
            {"enter", prop("boolean", "Press Return after the text.")}},
           json::array({"text"})),
      tool("read_terminal", "Read the last lines a terminal printed (plain text).",
           {{"terminal", terminal_schema()},
            {"lines", prop("integer", "How many lines (default 80).")}},
           json::array({"terminal"})),
      tool("rename", "Rename a session or a terminal (pass one of session / terminal).",
           {{"session", prop("integer")}, {"terminal", prop("integer")}, {"name", prop("string")}},
           json::array({"name"})),
      tool("focus", "Bring a session or terminal to the front.",
           {{"session", prop("integer")}, {"terminal", prop("integer")}}),
      tool("close", platform_text(Text::McpClose),
           {{"session", prop("integer")},
            {"terminal", prop("integer")},
            {"delete_vm",
             prop("boolean",
                  "Linux VM sessions only: delete the VM instead of keeping it (default "
                  "false).")}}),
      tool("set_theme",
           "Switch the color theme (e.g. keld, violet-hour, kelp, nocturne, daylight, parchment; "
           "the person's own themes are user:<folder>).",
           {{"theme", prop("string")}}, json::array({"theme"})),
      tool("list_recent_sessions",
           "Closed sessions (kept until removed, unless auto-expire is on), newest first: id, "
           "name, when closed, terminals (folder, name) and the Claude Code conversations that "
           "ran in each (conversation id, folder, last active, confidence of the match). Also "
           "`last_set`: the sessions that were open when Ombrel last quit (id \"last\"), and "
           "`claude`: every remembered Claude conversation once, newest first (open_now = "
           "running in a terminal right now). Linux VM sessions carry vm {id, exists, open}: "
           "kept VMs stay listed (and reopenable) until the VM is deleted. Use it for requests "
           "like \"what did I close yesterday\" or before resuming Claude sessions.",
           {{"since_hours",
             prop("number",
                  "Only sessions closed (and conversations active) in the last N hours. Default: "
                  "everything kept.")},
            {"claude_only", prop("boolean", "Only sessions in which Claude Code ran.")}}),
      tool("reopen_session",
           "Reopen a closed session as it was: name, split layout, each terminal's folder and "
           "name, and its sandbox settings. A Linux VM session whose VM was kept resumes that VM "
           "exactly where it was, each terminal reattached (if its VM is open already, that "
           "session is brought forward instead; if the VM was deleted it can't be reopened). "
           "Terminals where Claude Code was running when it closed resume that conversation "
           "(claude --resume). id \"last\" reopens every session from the last quit that isn't "
           "open now. Returns the session and terminal ids.",
           {{"id", prop("string", "Session id from list_recent_sessions, or \"last\".")},
            {"resume_claude",
             prop("boolean", "Resume the Claude conversations that were running (default true).")}},
           json::array({"id"})),
      tool("resume_claude_sessions",
           "Resume the Claude Code conversations from closed sessions (and from the last quit) "
           "that were active in the last since_hours: each in its own terminal, in its original "
           "folder, running `claude --resume <id>`. layout \"one_session\" (default) tiles them "
           "all in one new session (up to 6 per session, more spill into another; conversations "
           "from a sandbox session get a session with the same sandbox), \"separate\" opens one "
           "session each. Conversations already running in a terminal are skipped. Returns the "
           "new sessions and terminal ids, and what was skipped and why. For \"resume all recent "
           "claude sessions\" call this directly.",
           {{"since_hours",
             prop("number", "How far back (default 48; 24 = a day, 120 = everything kept).")},
            {"layout", with_enum(prop("string",
                                      "All in one tiled session (default) or one "
                                      "session each."),
                                 {"one_session", "separate"})}}),
  });
}

}  // namespace ot::api
