/*
 * Checks that the agent policy reader turns a well-formed text into the exact settings and gives
 * nothing for any text it can't take as one complete policy. Two tables drive it: one pairs texts
 * with the settings expected from them, the other lists texts that must be refused. Each row has a
 * short description that is printed when it fails. The cases need no files or sockets, since the
 * reader takes the text itself, and no row depends on another.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/agent_settings.hpp"

namespace {

using ot::api::Blocked;
using ot::api::Client;
using ot::api::Mode;
using ot::api::read_agent_settings;
using ot::api::Settings;

// A policy that uses every member, written the way the page's writer lays it out.
constexpr const char* kFull = R"({
  "enabled": false,
  "defaultMode": "sandbox",
  "clients": {
    "claude|/usr/bin/node /home/p/cli.js": {"name": "claude", "program": "/usr/bin/node /home/p/cli.js", "mode": "ask"},
    "x|/bin/x": {"name": "x", "program": "/bin/x", "mode": "full"}
  },
  "allowCodeHosts": true,
  "blocked": {"bad|/bin/bad": {"name": "bad", "program": "/bin/bad", "when": 1700000000123}}
})";

// The same policy as kFull, built by hand. The two must be changed together, because the first
// valid case compares them member by member.
Settings full_settings() {
  Settings s;
  s.enabled = false;
  s.default_mode = Mode::Sandbox;
  s.clients["claude|/usr/bin/node /home/p/cli.js"] =
      Client{"claude", "/usr/bin/node /home/p/cli.js", Mode::Ask};
  s.clients["x|/bin/x"] = Client{"x", "/bin/x", Mode::Full};
  s.allow_code_hosts = true;
  s.blocked["bad|/bin/bad"] = Blocked{"bad", "/bin/bad", 1700000000123};
  return s;
}

// What a policy with just the three required members must give. Code hosts and blocked agents keep
// the defaults of Settings, so the comparison also shows that missing optional members fall back
// to those.
Settings minimal_settings() {
  Settings s;
  s.enabled = true;
  s.default_mode = Mode::Ask;
  return s;
}

// One accepted text with the settings it must produce; the description names the row in a failure
// message.
struct ValidCase {
  const char* what;
  std::string text;
  Settings expected;
};

TEST(AgentSettings, ReadsValidPolicies) {
  const ValidCase cases[] = {
      {"every member", kFull, full_settings()},
      {"optional members missing", R"({"enabled": true, "defaultMode": "ask", "clients": {}})",
       minimal_settings()},
      {"white space around the value",
       " \n\t{\"enabled\": true, \"defaultMode\": \"ask\", \"clients\": {}} \r\n ",
       minimal_settings()},
      {"unknown members ignored, whatever they hold, repeated or not",
       R"({"enabled": true, "v": 1, "v": [1], "defaultMode": "ask", "clients": {},
           "extra": {"a": {"name": 1, "name": 2}}, "blockedd": null})",
       minimal_settings()},
      {"an entry's key is not compared with its name",
       R"({"enabled": true, "defaultMode": "full", "clients": {"k": {"name": "n", "program": "p",
           "mode": "sandbox", "note": 1}}})",
       [] {
         // The text says enabled and full, yet neither is set here, so this row also relies on
         // those being the defaults of a new Settings. The key "k" differs from the name "n" and
         // is kept as written.
         Settings s;
         s.clients["k"] = Client{"n", "p", Mode::Sandbox};
         return s;
       }()},
      {"when zero", R"({"enabled": true, "defaultMode": "ask", "clients": {},
           "blocked": {"k": {"name": "n", "program": "p", "when": 0}}})",
       [] {
         Settings s = minimal_settings();
         // Zero is the lowest time accepted; -1 is among the refused cases below.
         s.blocked["k"] = Blocked{"n", "p", 0};
         return s;
       }()},
  };
  for (const auto& c : cases) {
    auto settings = read_agent_settings(c.text);
    // Stops at the first text that isn't read, since the next line uses the value and there would
    // be none.
    ASSERT_TRUE(settings.has_value()) << c.what;
    EXPECT_EQ(*settings, c.expected) << c.what;
  }
}

TEST(AgentSettings, RefusesAnythingButOneCompletePolicy) {
  // The end of a valid policy, from the second required member to the closing brace. A row puts
  // its own beginning in front, so the part under test is the one thing wrong with the text.
  const char* base_tail = R"("defaultMode": "ask", "clients": {}})";
  // Most rows break a valid policy in a single place. The time beyond 64 bits is
  // 18446744073709551616, one more than an unsigned 64-bit number can hold. Repeated members are
  // refused when the reader knows their name, whereas the valid cases repeat unknown ones freely.
  // The nesting row hides 200 open lists in an unknown member, so being ignored doesn't excuse its
  // depth.
  const std::pair<const char*, std::string> cases[] = {
      {"empty text", ""},
      {"not JSON", "enabled: true"},
      {"not an object", "[]"},
      {"cut short", R"({"enabled": true, "defaultMode": "ask")"},
      {"text after the value", std::string(R"({"enabled": true, )") + base_tail + " x"},
      {"a second value", std::string(R"({"enabled": true, )") + base_tail + "{}"},
      {"enabled missing", R"({"defaultMode": "ask", "clients": {}})"},
      {"defaultMode missing", R"({"enabled": true, "clients": {}})"},
      {"clients missing", R"({"enabled": true, "defaultMode": "ask"})"},
      {"enabled as a string", std::string(R"({"enabled": "true", )") + base_tail},
      {"enabled null", std::string(R"({"enabled": null, )") + base_tail},
      {"mode in another case", R"({"enabled": true, "defaultMode": "Sandbox", "clients": {}})"},
      {"unknown mode", R"({"enabled": true, "defaultMode": "none", "clients": {}})"},
      {"clients as a list", R"({"enabled": true, "defaultMode": "ask", "clients": []})"},
      {"allowCodeHosts null",
       std::string(R"({"enabled": true, "allowCodeHosts": null, )") + base_tail},
      {"blocked null", std::string(R"({"enabled": true, "blocked": null, )") + base_tail},
      {"client without mode",
       R"({"enabled": true, "defaultMode": "ask", "clients": {"k": {"name": "n", "program": "p"}}})"},
      {"client name a number",
       R"({"enabled": true, "defaultMode": "ask", "clients": {"k": {"name": 1, "program": "p", "mode": "ask"}}})"},
      {"negative when", R"({"enabled": true, "defaultMode": "ask", "clients": {},
           "blocked": {"k": {"name": "n", "program": "p", "when": -1}}})"},
      {"fractional when", R"({"enabled": true, "defaultMode": "ask", "clients": {},
           "blocked": {"k": {"name": "n", "program": "p", "when": 1.5}}})"},
      {"when beyond 64 bits", R"({"enabled": true, "defaultMode": "ask", "clients": {},
           "blocked": {"k": {"name": "n", "program": "p", "when": 18446744073709551616}}})"},
      {"repeated field", std::string(R"({"enabled": true, "enabled": false, )") + base_tail},
      {"repeated field of a client",
       R"({"enabled": true, "defaultMode": "ask", "clients": {"k": {"name": "n", "name": "m",
           "program": "p", "mode": "ask"}}})"},
      {"repeated field of a blocked agent", R"({"enabled": true, "defaultMode": "ask",
           "clients": {}, "blocked": {"k": {"name": "n", "program": "p", "when": 1, "when": 2}}})"},
      {"nesting beyond any policy", std::string(R"({"enabled": true, "x": )") +
                                        std::string(200, '[') + std::string(200, ']') + ", " +
                                        base_tail},
  };
  for (const auto& [what, text] : cases) {
    // A wrongly accepted text is reported and the loop goes on, so one run shows every failing
    // row.
    EXPECT_FALSE(read_agent_settings(text).has_value()) << what;
  }
  // Having no text is a separate input from the empty text in the table, and it must also give no
  // settings.
  EXPECT_FALSE(read_agent_settings(std::nullopt).has_value()) << "no text at all";
}

}  // namespace
