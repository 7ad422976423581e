// Event parsing and event lines: eslogger objects built in the tests, read back and written out.
#include "audit-helper/eslog.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ot::audit_helper {
namespace {

using nlohmann::json;

// Builds eslogger-style JSON by hand, passes it through parse_event_line and usually
// event_to_json, and checks what comes out. process() makes the object that serves both as the
// acting process and as a nested child or target, with ruid and euid equal. line() wraps an event
// and its actor in an envelope with a fixed time, and parsed() does the whole round trip, giving
// nullopt when the parser refuses. Tests that look at the parsed struct itself, such as a security
// event's subject, call parse_event_line directly.
json process(unsigned pid, const std::string& exe = "/bin/cat", unsigned uid = 501) {
  return {{"audit_token", {{"pid", pid}, {"ruid", uid}, {"euid", uid}}},
          {"ppid", 1},
          {"original_ppid", 1},
          {"executable", {{"path", exe}}},
          {"start_time", "2024-01-02T03:04:05.678000Z"}};
}

// The time is fixed so that every expected line can carry the same ts, 1704164646000. The actor
// has pid 42 unless a test passes another, which lets a test tell the actor's fields from those of
// a child or target.
std::string line(const json& event, const json& proc = process(42)) {
  return json{{"schema_version", 1},
              {"time", "2024-01-02T03:04:06.000000000Z"},
              {"event", event},
              {"process", proc}}
      .dump();
}

// Parsing the written line again also proves it to be valid JSON, as json::parse throws otherwise.
std::optional<json> parsed(const json& event, const json& proc = process(42)) {
  auto e = parse_event_line(line(event, proc));
  if (!e) return std::nullopt;
  return json::parse(event_to_json(*e));
}

TEST(Iso8601, ReadsTheFormsEsloggerWritesAndRefusesOthers) {
  // An empty ms means the text is refused, which keeps failure apart from negative results such as
  // -1000 for the second before 1970. Fractions are scaled and cut to milliseconds: .9 gives 900
  // and .123456789 gives 123. Only a final Z is taken as the zone. Month 13 and hour 24 are
  // refused, but second 60 is counted on to 60000.
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:05.123456789Z", 5123},
      {"1970-01-01T00:00:05Z", 5000},
      {"1970-01-01T00:00:05.9Z", 5900},
      {"1970-01-01T00:00:05+00:00", std::nullopt},
      {"1970-01-01 00:00:05Z", std::nullopt},
      {"1970-01-01T00:00:05.1Zx", std::nullopt},
      {"1970-13-01T00:00:05Z", std::nullopt},
      {"1970-01-01T24:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", 1714521600000},  // counts on into the 1st of May
      {"2024-02-29T12:00:00.000Z", 1709208000000},
      {"1969-12-31T23:59:59Z", -1000},
      {"1970-01-01T00:00:60Z", 60000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601_ms(c.text), c.ms) << c.text;
}

TEST(TruncateUtf8, CutsAtACharacterBoundary) {
  std::string path;
  while (path.size() < 3000) path += "\xc3\xa9";  // é, two bytes each
  // The one-byte slash shifts each two-byte character to an odd offset, so byte 1024 falls inside
  // one. The cut must step back to 1 + 2 * 511 = 1023 bytes.
  path.insert(0, "/");
  auto cut = truncate_utf8(path, 1024);
  EXPECT_LE(cut.size(), 1024u);
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(truncate_utf8("abc", 3), "abc");
  // When not even the first character fits, the result is empty rather than a broken sequence.
  EXPECT_EQ(truncate_utf8("\xe2\x82\xac", 2), "");
}

TEST(EventLines, GoldenLinePerType) {
  json exec_target = process(7, "/usr/bin/curl");
  // The line describes the target, pid 7, and not the actor, pid 42. The number 5 among the
  // arguments is dropped, leaving curl and -s.
  auto exec = parsed(
      {{"exec",
        {{"target", exec_target}, {"args", {"curl", 5, "-s"}}, {"cwd", {{"path", "/tmp"}}}}}});
  ASSERT_TRUE(exec);
  // nlohmann::json sorts its keys on dump, so this pins members and values but not the order in
  // which event_to_json wrote them.
  EXPECT_EQ(exec->dump(),
            R"({"argv":["curl","-s"],"cwd":"/tmp","euid":501,"exe":"/usr/bin/curl","oppid":1,)"
            R"("pid":7,"ppid":1,"ruid":501,"start":1704164645678,"t":"exec","ts":1704164646000})");

  auto fork = parsed({{"fork", {{"child", process(8)}}}});
  ASSERT_TRUE(fork);
  EXPECT_EQ((*fork)["t"], "fork");
  // A fork is reported with the child's pid, 8, not that of the parent that made the event.
  EXPECT_EQ((*fork)["pid"], 8);

  // The directory already ends in a slash, and joining it with the name must give /d/b, not /d//b.
  auto file = parsed(
      {{"rename",
        {{"source", {{"path", "/a"}}},
         {"destination", {{"new_path", {{"dir", {{"path", "/d/"}}}, {"filename", "b"}}}}}}}});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->dump(),
            R"({"euid":501,"exe":"/bin/cat","kind":"rename","oppid":1,"path":"/a","path2":"/d/b",)"
            R"("pid":42,"ppid":1,"ruid":501,"start":1704164645678,"t":"file","ts":1704164646000})");

  json noproc = process(9);
  // Without a start time the member stays in the line as null instead of vanishing.
  noproc.erase("start_time");
  auto sec = parsed({{"signal", {{"sig", 15}, {"target", process(10, "/bin/sleep")}}}}, noproc);
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->dump(),
            R"({"detail":{"sig":15},"euid":501,"ev":"signal","exe":"/bin/cat","oppid":1,"pid":9,)"
            R"("ppid":1,"ruid":501,"start":null,"t":"sec","target":{"exe":"/bin/sleep","pid":10,)"
            R"("ruid":501},"ts":1704164646000})");
}

TEST(EventLines, ExitWritesSignalOrCodeNeverBoth) {
  // stat is laid out as a wait status: the low 7 bits hold the signal and the next 8 the exit
  // code. So 256 gives code 1, and -1, with all its bits set, gives signal 127. A fraction, a
  // string or 2^63, one more than a signed 64-bit integer holds, counts as 0 and so as a plain
  // exit with code 0.
  struct Case {
    json stat;
    std::int64_t status;
    const char* key;
    int value;
  } cases[] = {{9, 9, "signal", 9},
               {256, 256, "code", 1},
               {0, 0, "code", 0},
               {1.5, 0, "code", 0},
               {"9", 0, "code", 0},
               {-1, -1, "signal", 127},
               {json(9223372036854775808ull), 0, "code", 0}};
  for (const auto& c : cases) {
    auto out = parsed({{"exit", {{"stat", c.stat}}}});
    ASSERT_TRUE(out) << c.stat;
    EXPECT_EQ((*out)["status"], c.status) << c.stat;
    EXPECT_EQ((*out)[c.key], c.value) << c.stat;
    // Looks for the key the row does not expect. The std::string makes this a comparison of text
    // and not of pointers.
    EXPECT_FALSE(out->contains(std::string(c.key) == "code" ? "signal" : "code")) << c.stat;
  }
}

TEST(FileEvents, RulesPerMember) {
  // An open gives a read for fflag 1 and for a missing or non-integer flag, but nothing for 3. A
  // close counts only when modified is the boolean true. A create with existing_file gives
  // nothing, even beside a complete new_path. A missing source drops a rename, while a missing
  // destination only costs it path2; in the same way a link or copy keeps its event when the
  // target name is empty or contains a slash.
  struct Case {
    const char* name;
    json event;
    // An empty kind means the parser must give no event at all. A row with a kind must also have a
    // path, as the loop dereferences it unchecked.
    std::optional<std::string> kind, path, path2;
  } cases[] = {
      {"open rw", {{"open", {{"file", {{"path", "/f"}}}, {"fflag", 3}}}}, {}, {}, {}},
      {"open r", {{"open", {{"file", {{"path", "/f"}}}, {"fflag", 1}}}}, "read", "/f", {}},
      {"open no flag", {{"open", {{"file", {{"path", "/f"}}}}}}, "read", "/f", {}},
      {"open float flag",
       {{"open", {{"file", {{"path", "/f"}}}, {"fflag", 3.0}}}},
       "read",
       "/f",
       {}},
      {"open empty path", {{"open", {{"file", {{"path", ""}}}}}}, {}, {}, {}},
      {"close modified",
       {{"close", {{"target", {{"path", "/f"}}}, {"modified", true}}}},
       "write",
       "/f",
       {}},
      {"close unmodified",
       {{"close", {{"target", {{"path", "/f"}}}, {"modified", false}}}},
       {},
       {},
       {}},
      {"close string",
       {{"close", {{"target", {{"path", "/f"}}}, {"modified", "true"}}}},
       {},
       {},
       {}},
      {"close missing", {{"close", {{"target", {{"path", "/f"}}}}}}, {}, {}, {}},
      {"create new",
       {{"create",
         {{"destination", {{"new_path", {{"dir", {{"path", "/d"}}}, {"filename", "n"}}}}}}}},
       "create",
       "/d/n",
       {}},
      {"create existing without path",
       {{"create",
         {{"destination",
           {{"existing_file", {{"size", 1}}},
            {"new_path", {{"dir", {{"path", "/d"}}}, {"filename", "n"}}}}}}}},
       {},
       {},
       {}},
      {"rename no destination", {{"rename", {{"source", {{"path", "/a"}}}}}}, "rename", "/a", {}},
      {"rename no source",
       {{"rename", {{"destination", {{"existing_file", {{"path", "/b"}}}}}}}},
       {},
       {},
       {}},
      {"unlink", {{"unlink", {{"target", {{"path", "/x"}}}}}}, "delete", "/x", {}},
      {"truncate", {{"truncate", {{"target", {{"path", "/x"}}}}}}, "truncate", "/x", {}},
      {"link dir slash",
       {{"link",
         {{"source", {{"path", "/s"}}},
          {"target_dir", {{"path", "/tmp/"}}},
          {"target_filename", "x"}}}},
       "link",
       "/s",
       "/tmp/x"},
      {"link slash name",
       {{"link",
         {{"source", {{"path", "/s"}}},
          {"target_dir", {{"path", "/tmp/"}}},
          {"target_filename", "a/b"}}}},
       "link",
       "/s",
       {}},
      {"link root dir",
       {{"link",
         {{"source", {{"path", "/s"}}},
          {"target_dir", {{"path", "///"}}},
          {"target_filename", "x"}}}},
       "link",
       "/s",
       "/x"},
      {"clone file",
       {{"clone", {{"source", {{"path", "/s"}}}, {"target_file", {{"path", "/t"}}}}}},
       "clone",
       "/s",
       "/t"},
      {"copyfile",
       {{"copyfile",
         {{"source", {{"path", "/s"}}}, {"target_dir", {{"path", "/d"}}}, {"target_name", ""}}}},
       "copy",
       "/s",
       {}},
  };
  for (const auto& c : cases) {
    auto out = parsed(c.event);
    ASSERT_EQ(out.has_value(), c.kind.has_value()) << c.name;
    if (!out) continue;
    EXPECT_EQ((*out)["kind"], *c.kind) << c.name;
    EXPECT_EQ((*out)["path"], *c.path) << c.name;
    // An unknown second path must be left out of the line, not written as null.
    EXPECT_EQ(out->contains("path2"), c.path2.has_value()) << c.name;
    if (c.path2) {
      EXPECT_EQ((*out)["path2"], *c.path2) << c.name;
    }
  }
}

TEST(Parsing, UnusableLinesGiveNothing) {
  EXPECT_FALSE(parse_event_line("not json"));
  EXPECT_FALSE(parse_event_line(R"({"time":"2024-01-02T03:04:06Z"})"));
  EXPECT_FALSE(parse_event_line(R"({"event":{"fork":{}}})"));
  // The bad pid goes into the fork's child while the actor stays valid, so the refusal can only
  // come from the child.
  json bad_pid = process(1);
  bad_pid["audit_token"]["pid"] = -1;
  EXPECT_FALSE(parse_event_line(line({{"fork", {{"child", bad_pid}}}})));
  bad_pid["audit_token"]["pid"] = 4294967296ull;
  EXPECT_FALSE(parse_event_line(line({{"fork", {{"child", bad_pid}}}})));
  // A float is refused even when its value is whole.
  bad_pid["audit_token"]["pid"] = 1.0;
  EXPECT_FALSE(parse_event_line(line({{"fork", {{"child", bad_pid}}}})));
  EXPECT_FALSE(parse_event_line(line({{"unknown_event", {}}})));
  json no_ppid = process(3);
  // Unlike the pid, an unreadable ppid does not cost the event; it is written as 0.
  no_ppid["ppid"] = "x";
  auto fork = parsed({{"fork", {{"child", no_ppid}}}});
  ASSERT_TRUE(fork);
  EXPECT_EQ((*fork)["ppid"], 0);
}

TEST(Parsing, ExecArgumentsAreLimited) {
  json args = json::array();
  // Odd positions hold strings and even ones numbers. The limit of 256 applies before the numbers
  // are dropped, so 128 strings remain and not all 150.
  for (int i = 0; i < 300; ++i) args.push_back(i % 2 ? json("a") : json(i));
  auto exec = parsed({{"exec", {{"target", process(7)}, {"args", args}}}});
  ASSERT_TRUE(exec);
  EXPECT_EQ((*exec)["argv"].size(), 128u);
  EXPECT_TRUE((*exec)["cwd"].is_null());
  json many = json::array();
  for (int i = 0; i < 300; ++i) many.push_back(std::string(5000, 'x'));
  exec = parsed({{"exec", {{"target", process(7)}, {"args", many}}}});
  ASSERT_TRUE(exec);
  EXPECT_EQ((*exec)["argv"].size(), 256u);
  // Each argument is also cut on its own, here from 5000 bytes to 4096.
  EXPECT_EQ((*exec)["argv"][0].get<std::string>().size(), 4096u);
}

TEST(SecurityEvents, DetailActorTargetAndSubject) {
  // Twenty members, of which the detail may keep 8. The same event shows that nested arrays lose
  // their innermost content, leaving [[]], and that a null member is left out.
  json wide = json::object();
  for (int i = 0; i < 20; ++i) wide["k" + std::to_string(10 + i)] = i;
  auto out = parse_event_line(
      line({{"tcc_modify", {{"service", wide}, {"identity", {{{1}}}}, {"reason", nullptr}}}}));
  ASSERT_TRUE(out);
  json l = json::parse(event_to_json(*out));
  EXPECT_EQ(l["detail"]["service"].size(), 8u);
  EXPECT_EQ(l["detail"]["identity"], json::array({json::array()}));
  EXPECT_FALSE(l["detail"].contains("reason"));

  out = parse_event_line(line({{"mount", {{"responsible", process(77, "/sbin/mount")}}}}));
  ASSERT_TRUE(out);
  // A process inside the detail is reduced to the path of its executable; its pid and the rest are
  // dropped.
  EXPECT_EQ(json::parse(event_to_json(*out))["detail"], json({{"responsible", "/sbin/mount"}}));

  out = parse_event_line(line({{"sudo",
                                {{"petitioner", nullptr},
                                 {"instigator", {{"x", 1}}},
                                 {"reject_info", {{"failure_message", "no"}}}}}}));
  ASSERT_TRUE(out);
  l = json::parse(event_to_json(*out));
  // Neither the null petitioner nor an instigator without process fields can be the actor, so the
  // event falls back to the process that reported it, pid 42.
  EXPECT_EQ(l["pid"], 42);
  // Members of nested objects are lifted into the detail under a dotted key.
  EXPECT_EQ(l["detail"]["reject_info.failure_message"], "no");

  out = parse_event_line(line({{"btm_launch_item_add",
                                {{"instigator", process(5, "/bin/launchctl")},
                                 {"item", {{"uid", 501}, {"item_type", 3}}}}}}));
  ASSERT_TRUE(out);
  const auto& sec = std::get<SecEvent>(out->body);
  // Here the instigator is a usable process and takes the place of pid 42 as the actor.
  EXPECT_EQ(sec.process.pid, 5u);
  // The subject is a variant: a number when the event names a uid, a list of strings when it names
  // users, as in the login below. std::get throws if the other kind is held, which fails the test.
  EXPECT_EQ(std::get<std::uint32_t>(sec.subject), 501u);
  EXPECT_EQ(sec.detail["item.item_type"], 3);

  out = parse_event_line(line({{"login_login", {{"username", "ann"}, {"success", true}}}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<std::vector<std::string>>(std::get<SecEvent>(out->body).subject),
            std::vector<std::string>{"ann"});
  // A string where the process object belongs leaves no actor to report, and the line is refused.
  EXPECT_FALSE(parse_event_line(line({{"kextload", {}}}, json("no process"))));
}

}  // namespace
}  // namespace ot::audit_helper
