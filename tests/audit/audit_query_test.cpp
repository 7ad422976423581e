// Reading audit.db for the panel: which rows each kind and filter selects and in what order, the
// search words and their escapes, page bounds, the row objects by storage class, the session
// list, the footer's status, failures, and the revision against a writer running meanwhile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_query.hpp"
#include "audit/audit_store.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using ot::audit::Audit;
using ot::audit::AuditFilter;
using ot::audit::parse_audit_filter;
using ot::audit::run_audit_query;

// Five processes over three sessions (one unlabelled), three connections (one of a process row
// that doesn't exist, labelled with a session no process has), three file events and three
// security events. Texts hold the characters a search must take literally: % _ and \.
constexpr const char* kFixture = R"sql(
INSERT INTO processes (id, pid, ppid, started, pty_id, window, session, terminal, name, exe,
  cmdline, cwd, is_shell, first_seen, last_seen, exited, bytes_in, bytes_out) VALUES
 (1, 100, 1, 900, 1, 'term-1', 'Work', 'Main', 'bash', '/bin/bash', '-bash', '/home/me', 1,
  1000, 9000, NULL, NULL, NULL),
 (2, 4431, 100, 1990, 1, 'term-1', 'Work', 'Main', 'curl', '/usr/bin/curl',
  'curl https://example.com/a_b', '/home/me', 0, 2000, 2500, 2600, 120, 80),
 (3, 200, 1, 2990, 2, 'term-1', 'Play', 'Side', 'python3', '/usr/bin/python3',
  'python3 100%.py', 'C:\dir', 0, 3000, 3500, NULL, NULL, NULL),
 (4, 300, 1, 3990, 3, 'term-2', NULL, NULL, 'ssh', '/usr/bin/ssh', 'ssh host', X'00ff', 0,
  4000, 4100, NULL, 1.5, NULL),
 (5, 301, 1, 400, 4, 'term-2', 'Old', 'Gone', 'sleep', '/bin/sleep', 'sleep 100', '/', 0,
  500, 600, 700, NULL, NULL);
UPDATE processes SET precise = 1, exit_status = -9 WHERE id = 2;
INSERT INTO connections (id, proc_id, pid, process, pty_id, window, session, terminal, proto,
  family, local_ip, local_port, remote_ip, remote_port, direction, state, host, host_source,
  first_seen, last_seen, closed, bytes_in, bytes_out) VALUES
 (1, 2, 4431, 'curl', 1, 'term-1', 'Work', 'Main', 'tcp', 4, '10.0.0.2', 50000,
  '93.184.216.34', 443, 'out', 'ESTABLISHED', 'example.com', 'argv+dns', 2100, 2400, 2500,
  100, 50),
 (2, 3, 200, 'python3', 2, 'term-1', 'Play', 'Side', 'udp', 30, '::', 5353, '::1', 53, 'out',
  '', NULL, NULL, 3100, 3100, NULL, NULL, NULL),
 (3, 99, 77, 'ghost', 5, 'term-3', 'OnlyConn', NULL, 'tcp', 2, '0.0.0.0', 8080, NULL, NULL,
  'listen', 'LISTEN', NULL, NULL, 3100, 3200, NULL, NULL, NULL);
INSERT INTO files (id, ts, proc_id, pid, process, exe, pty_id, window, session, terminal, kind,
  path, path2, sensitive) VALUES
 (1, 5000, 2, 4431, 'curl', '/usr/bin/curl', 1, 'term-1', 'Work', 'Main', 'read',
  '/home/me/.ssh/id_rsa', NULL, 'ssh key'),
 (2, 5100, 3, 200, 'python3', '/usr/bin/python3', 2, 'term-1', 'Play', 'Side', 'write',
  '/tmp/out_1.txt', NULL, NULL),
 (3, 5200, 3, 200, 'python3', '/usr/bin/python3', 2, 'term-1', 'Play', 'Side', 'rename',
  '/tmp/a', '/tmp/b', NULL);
INSERT INTO security (id, ts, event, category, severity, summary, proc_id, pid, process, exe,
  pty_id, window, session, terminal, scope, detail) VALUES
 (1, 6000, 'sudo', 'privilege', 'high', 'sudo to root', 2, 4431, 'curl', '/usr/bin/curl', 1,
  'term-1', 'Work', 'Main', 'terminal', '{"target":"root","uid":0}'),
 (2, 6100, 'tcc', 'privacy', 'medium', 'camera asked', 3, 200, 'python3', '/usr/bin/python3', 2,
  'term-1', 'Play', 'Side', 'terminal', 'not json at all'),
 (3, 6200, 'login', 'auth', 'low', 'login seen', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  'system', NULL);
)sql";

// Opens a store on disk in a temporary directory and leaves it empty, for tests that need no rows
// or make their own.
class AuditQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real file and not :memory:, so the status reply has a path that can be compared.
    auto opened = ot::audit::open_audit_db((tmp_ / "audit.db").string(), 1'700'000'000'000);
    ASSERT_TRUE(opened) << opened.error();
    audit_ = std::make_shared<Audit>(opened->path, std::move(opened->db), "helper.sock");
  }

  // Holds the connection for this one call and gives it back on return, so a query that follows
  // can take it.
  void exec(const std::string& sql) {
    auto db = audit_->connection()->lock();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error();
  }

  // Runs the two steps a request goes through, parsing the filter and then querying. On failure it
  // records the error with the filter and returns an empty object instead of null, because callers
  // read keys from the result and value() throws on anything but an object.
  json query(const json& filter) {
    auto parsed = parse_audit_filter(filter);
    EXPECT_TRUE(parsed) << filter.dump() << ": " << parsed.error();
    if (!parsed) return json::object();
    auto reply = run_audit_query(*audit_, *parsed);
    EXPECT_TRUE(reply) << filter.dump() << ": " << reply.error();
    return reply ? *reply : json::object();
  }

  // The ids of the page, in the order sent.
  std::vector<std::int64_t> ids(const json& filter) {
    // Keeps the order of the reply, so comparing with a list checks the sorting as well as the
    // selection. A failed query gives an empty list, with the failure already recorded by query().
    std::vector<std::int64_t> out;
    for (const json& row : query(filter).value("rows", json::array())) {
      out.push_back(row["id"].get<std::int64_t>());
    }
    return out;
  }

  // Declared before the store: members are destroyed in reverse order, so this fixture lets go of
  // its database before the directory is removed.
  ot::test::TempDir tmp_;
  std::shared_ptr<Audit> audit_;
};

// Adds the fixture rows on top of the empty store. Tests that need exact counts of their own rows
// use the base class.
class AuditQueryFixture : public AuditQuery {
 protected:
  void SetUp() override {
    AuditQuery::SetUp();
    exec(kFixture);
  }
};

using Ids = std::vector<std::int64_t>;

// One row of a table-driven test. The list is compared in order, and the tests that use it rely on
// the default page size being larger than the five rows of the biggest table.
struct FilterCase {
  const char* what;
  json filter;
  Ids ids;  // the whole page, newest first
};

TEST_F(AuditQueryFixture, KindsFiltersActionsAndTimeBounds) {
  // Processes sort by first_seen, newest first: 4000, 3000, 2000, 1000, 500 give 4, 3, 2, 1, 5, so
  // row 5 comes last although its id is the highest. Connections 2 and 3 share 3100 and the higher
  // id wins. In the last case Play and changes both leave files 2 and 3, both paths hold tmp, and
  // the upper bound of 5150 drops file 3 at 5200.
  const FilterCase cases[] = {
      {"no kind reads connections, ties by id", json::object(), {3, 2, 1}},
      {"another case of a kind reads connections", {{"kind", "Files"}}, {3, 2, 1}},
      {"processes newest first", {{"kind", "processes"}}, {4, 3, 2, 1, 5}},
      {"files", {{"kind", "files"}}, {3, 2, 1}},
      {"security", {{"kind", "security"}}, {3, 2, 1}},
      {"session", {{"kind", "processes"}, {"session", "Work"}}, {2, 1}},
      {"empty session adds nothing", {{"kind", "processes"}, {"session", ""}}, {4, 3, 2, 1, 5}},
      {"null session adds nothing", {{"kind", "processes"}, {"session", nullptr}}, {4, 3, 2, 1, 5}},
      {"terminal", {{"kind", "processes"}, {"terminal", "Side"}}, {3}},
      {"session of a connection alone", {{"session", "OnlyConn"}}, {3}},
      {"protocol", {{"protocol", "udp"}}, {2}},
      {"direction", {{"direction", "listen"}}, {3}},
      {"protocol ignored for processes",
       {{"kind", "processes"}, {"protocol", "udp"}},
       {4, 3, 2, 1, 5}},
      {"reads", {{"kind", "files"}, {"action", "reads"}}, {1}},
      {"changes", {{"kind", "files"}, {"action", "changes"}}, {3, 2}},
      {"sensitive", {{"kind", "files"}, {"action", "sensitive"}}, {1}},
      {"actions are case-sensitive", {{"kind", "files"}, {"action", "Reads"}}, {3, 2, 1}},
      {"file action on processes", {{"kind", "processes"}, {"action", "reads"}}, {4, 3, 2, 1, 5}},
      {"category on files", {{"kind", "files"}, {"category", "privacy"}}, {3, 2, 1}},
      {"high", {{"kind", "security"}, {"action", "high"}}, {1}},
      {"medium takes high too", {{"kind", "security"}, {"action", "medium"}}, {2, 1}},
      {"security action on files", {{"kind", "files"}, {"action", "high"}}, {3, 2, 1}},
      {"category", {{"kind", "security"}, {"category", "privacy"}}, {2}},
      {"since is inclusive", {{"kind", "processes"}, {"since", 2000}}, {4, 3, 2}},
      {"until is inclusive", {{"kind", "processes"}, {"until", 2000}}, {2, 1, 5}},
      {"since and until", {{"kind", "files"}, {"since", 5050}, {"until", 5150}}, {2}},
      {"until on security", {{"kind", "security"}, {"until", 6100}}, {2, 1}},
      {"every condition together",
       {{"kind", "files"},
        {"session", "Play"},
        {"action", "changes"},
        {"text", "tmp"},
        {"since", 5000},
        {"until", 5150}},
       {2}},
  };
  // A filter that doesn't apply to the kind, or a value it doesn't know, must leave the full list.
  // The cases expect that instead of an error or an empty page.
  for (const FilterCase& c : cases) {
    EXPECT_EQ(ids(c.filter), c.ids) << c.what;
    // The total comes from the same conditions as the rows. It equals the size of the page here
    // because nothing is cut off by the limit.
    EXPECT_EQ(query(c.filter)["total"], c.ids.size()) << c.what;
  }
}

TEST_F(AuditQueryFixture, SearchWordsMatchLiterallyAndAllMustMatch) {
  // The words of a text are joined with AND, and each may match in a different column: Work is
  // found in the session and bash in the name. If % or _ acted as wildcards, h%p would match https
  // in row 2 and ba_h would match bash in row 1, so the empty results prove the escaping. The
  // search for https finds connection 1 through its process, row 2, since the connection itself
  // doesn't hold that text.
  const FilterCase cases[] = {
      {"a name", {{"kind", "processes"}, {"text", "curl"}}, {2}},
      {"ASCII case is ignored", {{"kind", "processes"}, {"text", "CURL"}}, {2}},
      {"digits find a pid", {{"kind", "processes"}, {"text", "443"}}, {2}},
      {"digits find a port", {{"text", "443"}}, {1}},
      {"the owning process's command line", {{"text", "https"}}, {1}},
      {"percent is no wildcard", {{"kind", "processes"}, {"text", "100%"}}, {3}},
      {"percent where the text has none", {{"kind", "processes"}, {"text", "h%p"}}, {}},
      {"underscore is no wildcard", {{"kind", "processes"}, {"text", "a_b"}}, {2}},
      {"lone underscore", {{"kind", "files"}, {"text", "_"}}, {2, 1}},
      {"underscore where the text has another character",
       {{"kind", "processes"}, {"text", "ba_h"}},
       {}},
      {"lone backslash", {{"kind", "processes"}, {"text", "\\"}}, {3}},
      {"every word must match", {{"kind", "processes"}, {"text", "curl example"}}, {2}},
      {"words match different columns", {{"kind", "processes"}, {"text", "Work bash"}}, {1}},
      {"a word matching nothing", {{"kind", "processes"}, {"text", "curl python3"}}, {}},
      {"Unicode spaces split and trim",
       {{"kind", "processes"}, {"text", "\u3000curl\u00a0example\u2003"}},
       {2}},
      {"blanks only", {{"kind", "processes"}, {"text", " \t\n "}}, {4, 3, 2, 1, 5}},
      {"the ninth word counts",
       {{"kind", "processes"}, {"text", "curl curl curl curl curl curl curl curl nothing"}},
       {}},
      {"a word far past the eighth counts",
       {{"kind", "processes"},
        {"text", "curl https example com a_b usr bin 4431 Work Main home me nothing"}},
       {}},
      {"twelve words that all match",
       {{"kind", "processes"},
        {"text", "curl https example com a_b usr bin 4431 Work Main home me"}},
       {2}},
      {"a repeated word in another case asks nothing more",
       {{"kind", "processes"}, {"text", "curl CURL Curl example EXAMPLE"}},
       {2}},
      {"file paths", {{"kind", "files"}, {"text", "id_rsa"}}, {1}},
      {"second path", {{"kind", "files"}, {"text", "/tmp/b"}}, {3}},
      {"sensitive reason", {{"kind", "files"}, {"text", "ssh key"}}, {1}},
      {"a file's process command line", {{"kind", "files"}, {"text", "100%.py"}}, {3, 2}},
      {"security detail text", {{"kind", "security"}, {"text", "root"}}, {1}},
      {"security summary", {{"kind", "security"}, {"text", "camera"}}, {2}},
  };
  // The cases with nine or more words fail if the search stops reading after a fixed number:
  // dropping the final word, nothing, would bring row 2 back.
  for (const FilterCase& c : cases) {
    EXPECT_EQ(ids(c.filter), c.ids) << c.what;
  }
}

// The result is wrapped in % so that it matches anywhere in a column, and %, _ and the backslash
// get a backslash in front.
TEST(AuditQueryText, EscapeLikeEscapesBackslashFirst) {
  EXPECT_EQ(ot::audit::escape_like("plain"), "%plain%");
  EXPECT_EQ(ot::audit::escape_like("100%"), "%100\\%%");
  EXPECT_EQ(ot::audit::escape_like("a_b"), "%a\\_b%");
  // The order matters for a backslash followed by a percent sign. Escaping the backslash first
  // gives two backslashes, then an escaped percent. The other way round, the backslash added for
  // the percent would be doubled too, leaving four backslashes and a bare percent that acts as a
  // wildcard.
  EXPECT_EQ(ot::audit::escape_like("\\%"), "%\\\\\\%%");
  // An empty word becomes a pattern that matches any text.
  EXPECT_EQ(ot::audit::escape_like(""), "%%");
}

// The full order is 4, 3, 2, 1, 5. A limit of 0 or less becomes 1, so a page is never asked to be
// empty, and a negative offset becomes 0. Offset 3 leaves 1 and 5, and offset 5 lies just past the
// end and gives no rows.
TEST_F(AuditQueryFixture, LimitAndOffsetBounds) {
  struct Case {
    json limit;
    json offset;
    Ids ids;
  } cases[] = {
      {0, nullptr, {4}},
      {-5, nullptr, {4}},
      {2, nullptr, {4, 3}},
      {nullptr, nullptr, {4, 3, 2, 1, 5}},
      {5000, nullptr, {4, 3, 2, 1, 5}},
      {2, 1, {3, 2}},
      {10, 3, {1, 5}},
      {10, -10, {4, 3, 2, 1, 5}},
      {10, 5, {}},
  };
  for (const Case& c : cases) {
    // A case without a limit or offset sends the key with null, which has to mean the same as
    // leaving the key out.
    const json filter = {{"kind", "processes"}, {"limit", c.limit}, {"offset", c.offset}};
    const json reply = query(filter);
    EXPECT_EQ(ids(filter), c.ids) << filter.dump();
    // Checked for the empty page too: with offset 5 there are no rows but the total is still 5, so
    // a panel can tell a page past the end from a search without hits.
    EXPECT_EQ(reply["total"], 5) << "the total ignores the page: " << filter.dump();
  }
}

TEST_F(AuditQuery, PageSizeDefaultsTo200AndStopsAt2000) {
  // 2100 rows are more than the largest page, and the time of each is its number, so the newest
  // row can be named exactly. The recursion stops when i reaches 2100.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) "
      "INSERT INTO security (ts, event, severity) SELECT i, 'e', 'low' FROM n;");
  EXPECT_EQ(query({{"kind", "security"}})["rows"].size(), 200u);
  // A limit above the maximum is cut to 2000; it doesn't fall back to the default of 200.
  const json big = query({{"kind", "security"}, {"limit", 5000}});
  EXPECT_EQ(big["rows"].size(), 2000u);
  EXPECT_EQ(big["total"], 2100);
  // The page is cut from the old end: the newest row is still first.
  EXPECT_EQ(big["rows"][0]["ts"], 2100);
}

TEST_F(AuditQueryFixture, RowsCarryEveryColumnByItsStorageClass) {
  const json processes = query({{"kind", "processes"}})["rows"];
  ASSERT_EQ(processes.size(), 5u);
  // The first row is process 4. Its bytes_in is a REAL and its cwd a BLOB, so one row covers the
  // storage classes that need care.
  const json& ssh = processes[0];
  // Columns holding null still have their key, so the number of keys is the same whatever the row
  // contains.
  EXPECT_EQ(ssh.size(), 22u);
  EXPECT_EQ(ssh["bytes_in"], 1.5) << "a REAL stays a number";
  EXPECT_TRUE(ssh["cwd"].is_null()) << "a BLOB is null";
  EXPECT_TRUE(ssh["session"].is_null());
  // Counted from the connections table through proc_id. No connection points to process 4, and one
  // points to process 2, compared below.
  EXPECT_EQ(ssh["connections"], 0);
  const json& curl = processes[2];
  // Comparing the whole object also fails on an extra or misspelled key, which checks of single
  // fields would miss. The values for precise and exit_status come from the UPDATE in the fixture.
  EXPECT_EQ(curl, json::parse(R"({"id":2,"first_seen":2000,"last_seen":2500,"exited":2600,
    "session":"Work","terminal":"Main","window":"term-1","pty_id":1,"sandbox":0,"pid":4431,
    "ppid":100,"started":1990,"name":"curl","exe":"/usr/bin/curl",
    "cmdline":"curl https://example.com/a_b","cwd":"/home/me","is_shell":0,"bytes_in":120,
    "bytes_out":80,"connections":1,"precise":1,"exit_status":-9})"));

  const json connections = query(json::object())["rows"];
  ASSERT_EQ(connections.size(), 3u);
  // The command line is read from process 2 through proc_id. The value of precise is the
  // connection's own 0, not the 1 of its process.
  EXPECT_EQ(connections[2], json::parse(R"({"id":1,"first_seen":2100,"last_seen":2400,
    "closed":2500,"session":"Work","terminal":"Main","window":"term-1","pty_id":1,"sandbox":0,
    "pid":4431,"process":"curl","cmdline":"curl https://example.com/a_b","proto":"tcp",
    "family":4,"local_ip":"10.0.0.2","local_port":50000,"remote_ip":"93.184.216.34",
    "remote_port":443,"direction":"out","state":"ESTABLISHED","host":"example.com",
    "host_source":"argv+dns","bytes_in":100,"bytes_out":50,"precise":0})"));
  // Connection 3 points to process 99, which doesn't exist. The connection must still be listed
  // with a null command line, as a join that needs both sides would drop it.
  EXPECT_TRUE(connections[0]["cmdline"].is_null()) << "no process row";
  EXPECT_TRUE(connections[0]["remote_ip"].is_null());

  const json files = query({{"kind", "files"}})["rows"];
  ASSERT_EQ(files.size(), 3u);
  // A rename fills both paths. The command line again comes from the process, here row 3, and
  // sensitive is a null and not false.
  EXPECT_EQ(files[0], json::parse(R"({"id":3,"ts":5200,"session":"Play","terminal":"Side",
    "window":"term-1","pty_id":2,"sandbox":0,"pid":200,"process":"python3",
    "exe":"/usr/bin/python3","cmdline":"python3 100%.py","kind":"rename","path":"/tmp/a",
    "path2":"/tmp/b","sensitive":null})"));

  const json security = query({{"kind", "security"}})["rows"];
  ASSERT_EQ(security.size(), 3u);
  // The detail is stored as text and sent as a JSON object, so the page doesn't have to parse a
  // string inside the reply.
  EXPECT_EQ(security[2], json::parse(R"({"id":1,"ts":6000,"event":"sudo",
    "category":"privilege","severity":"high","summary":"sudo to root","pid":4431,
    "process":"curl","exe":"/usr/bin/curl","session":"Work","terminal":"Main",
    "window":"term-1","pty_id":1,"sandbox":0,"scope":"terminal",
    "detail":{"target":"root","uid":0}})"));
  // Text that doesn't parse becomes null and the rest of the row is kept, so one malformed detail
  // can't fail the page.
  EXPECT_TRUE(security[1]["detail"].is_null()) << "text that isn't JSON";
  EXPECT_TRUE(security[0]["detail"].is_null());
  // Event 3 has no process, session or terminal, and it still carries the same 16 keys.
  EXPECT_EQ(security[0].size(), 16u);
}

TEST_F(AuditQueryFixture, TextThatIsNotUtf8StillSerialises) {
  // The byte ff can't occur in UTF-8. The cast stores the bytes as TEXT; left as a BLOB the name
  // would be sent as null and the repair wouldn't be reached.
  exec("UPDATE processes SET name = CAST(X'6375726cff' AS TEXT) WHERE id = 2;");
  // The session filter leaves processes 2 and 1, so the altered row is the first.
  const json rows = query({{"kind", "processes"}, {"session", "Work"}})["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // The bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8, and the readable part before
  // it stays.
  EXPECT_EQ(rows[0]["name"], "curl\xEF\xBF\xBD");
  // dump() throws on invalid UTF-8 by default, so an unrepaired name would break the whole reply
  // and not just its own row.
  EXPECT_NO_THROW((void)rows.dump());
}

TEST_F(AuditQueryFixture, SessionsComeFromProcessesLatestFirstWhateverTheFilter) {
  // Ordered by the newest first_seen of a session: Play 3000, Work 2000, Old 500. By last_seen
  // Work would lead with 9000. Process 4 has no session and adds nothing, and OnlyConn is missing
  // because it occurs in connections alone.
  const json expected = {"Play", "Work", "Old"};
  // The list offers the sessions to choose from, so it must not shrink with the current filter,
  // even when the filter matches no rows.
  for (const json& filter : {json::object(), json{{"kind", "security"}, {"text", "nothing"}},
                             json{{"kind", "files"}, {"session", "Work"}}}) {
    EXPECT_EQ(query(filter)["sessions"], expected) << filter.dump();
  }
}

TEST_F(AuditQuery, AnEmptyStoreAnswersEmptyPartsAndTheCurrentRevision) {
  // Moves the revision from 1 to 2, so the reply has to report the current value and not a fixed
  // starting one.
  audit_->bump_revision();
  const json reply = query({{"kind", "processes"}});
  // Empty parts are arrays and a zero, never null or missing, so a reader can loop over them
  // without a check.
  EXPECT_EQ(reply, json::parse(R"({"rev":2,"total":0,"rows":[],"sessions":[]})"));
}

TEST_F(AuditQueryFixture, AFailingStatementIsTheStoresErrorAndAFailingSessionListIsEmpty) {
  // The filter itself is valid, so parsing succeeds and the failure appears when the statement is
  // run.
  exec("DROP TABLE files;");
  auto parsed = parse_audit_filter({{"kind", "files"}});
  ASSERT_TRUE(parsed);
  auto reply = run_audit_query(*audit_, *parsed);
  ASSERT_FALSE(reply);
  // Looks for the message inside the error, so other text around it doesn't matter.
  EXPECT_NE(reply.error().find("no such table: files"), std::string::npos) << reply.error();

  // Without the processes table, security still reads, with an empty session list.
  exec("DROP TABLE processes;");
  // Security rows carry no command line, so reading them doesn't need the processes table, while
  // the session list does. A broken list costs the list and not the rows.
  const json security = query({{"kind", "security"}});
  EXPECT_EQ(security["total"], 3);
  EXPECT_EQ(security["sessions"], json::array());
}

TEST(AuditQueryFilter, RefusesWrongTypesAndIgnoresUnknownKeys) {
  // A null for limit or text counts as absent, an unknown key is skipped whatever its value, and a
  // negative time is kept as it is. The kind is the exception: a null there is refused, as the
  // first keyed case below shows.
  auto fine = parse_audit_filter({{"kind", "files"},
                                  {"unknown", {1, 2}},
                                  {"limit", nullptr},
                                  {"since", -5},
                                  {"text", nullptr}});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->kind, "files");
  EXPECT_FALSE(fine->limit);
  EXPECT_EQ(fine->since, -5);
  EXPECT_FALSE(fine->text);

  // The reasons are compared in full: they name the type that was found, the one expected and, for
  // a key, its path in the filter.
  struct Case {
    json filter;
    const char* reason;
  } cases[] = {
      {nullptr, "invalid type: null, expected struct AuditFilter"},
      {json::array(), "invalid type: sequence, expected struct AuditFilter"},
      {{{"kind", nullptr}}, "invalid type: null, expected a string (filter.kind)"},
      {{{"session", 3}}, "invalid type: integer `3`, expected a string (filter.session)"},
      {{{"limit", 1.5}}, "invalid type: floating point `1.5`, expected i64 (filter.limit)"},
      {{{"offset", "3"}}, "invalid type: string \"3\", expected i64 (filter.offset)"},
      {{{"until", 9223372036854775808ull}},
       "invalid value: integer `9223372036854775808`, expected i64 (filter.until)"},
  };
  // 9223372036854775808 is one more than a signed 64-bit integer holds. It is reported as an
  // invalid value and not an invalid type, since it is an integer but out of range.
  for (const Case& c : cases) {
    auto parsed = parse_audit_filter(c.filter);
    ASSERT_FALSE(parsed) << c.filter.dump();
    EXPECT_EQ(parsed.error(), c.reason);
  }
  // The literal is unsigned, so JSON stores it as an unsigned number. It must be accepted because
  // its value fits: the check goes by the value and not by how the number is stored.
  auto largest = parse_audit_filter({{"until", 9223372036854775807ull}});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->until, INT64_MAX);
}

TEST_F(AuditQueryFixture, InfoCountsTablesAndTakesTheCollectorUnderTheLock) {
  *audit_->nettop()->lock() = ot::audit::NettopState::Yes;
  // While the collector's object is built, another thread can't take the store's connection.
  std::atomic<bool> other_got_it{false};
  // Starts as true, so the test also fails if the callback is never called.
  bool free_while_building = true;
  // Declared outside the callback because it can be joined only after the reply is finished.
  // Joining inside would wait for a thread that is itself waiting for the connection held here.
  std::thread other;
  // The time is one millisecond short of a day after the high event at 6000, so that event still
  // counts as within the last 24 hours.
  const json info = ot::audit::audit_info_reply(*audit_, 6000 + 86'400'000 - 1, [&] {
    other = std::thread([&] {
      auto db = audit_->connection()->lock();
      other_got_it = true;
    });
    // Gives the other thread time to start and reach the lock. If the connection were free, it
    // would take it in this time and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read before the callback returns, because the other thread gets the connection soon after
    // and sets the flag then.
    free_while_building = other_got_it.load();
    return json{{"state", "stand-in"}};
  });
  other.join();
  EXPECT_FALSE(free_while_building);
  // The oldest time is 500, the first_seen of process 5. Of the three security events one is high,
  // and the medium one at 6100 isn't counted although it is as recent. The collector's object is
  // placed in the reply unchanged.
  EXPECT_EQ(info, json({{"db", (tmp_ / "audit.db").string()},
                        {"tick_ms", 250},
                        {"burst_ms", 15},
                        {"retention_days", 30},
                        {"nettop", true},
                        {"processes", 5},
                        {"connections", 3},
                        {"files", 3},
                        {"security", 3},
                        {"security_high_24h", 1},
                        {"oldest", 500},
                        {"collector", {{"state", "stand-in"}}}}));

  *audit_->nettop()->lock() = ot::audit::NettopState::No;
  // One millisecond later the event is exactly 86,400,000 ms old and drops out, so the bound is
  // exclusive.
  const json later = ot::audit::audit_info_reply(*audit_, 6000 + 86'400'000, [] { return json(); });
  EXPECT_EQ(later["security_high_24h"], 0) << "exactly a day old is outside the last 24 hours";
  EXPECT_EQ(later["nettop"], false);
}

TEST_F(AuditQuery, InfoOnAnEmptyOrBrokenStore) {
  // The nettop state hasn't been set in this test and is sent as null, which keeps not yet known
  // apart from yes and no. The oldest time is null as well, since a 0 would read as a real time.
  json info = ot::audit::audit_info_reply(*audit_, 0, [] { return json::object(); });
  EXPECT_TRUE(info["oldest"].is_null());
  EXPECT_TRUE(info["nettop"].is_null());
  for (const char* key : {"processes", "connections", "files", "security", "security_high_24h"}) {
    EXPECT_EQ(info[key], 0) << key;
  }
  // With its table gone a count falls back to 0 and the reply is still built, so the footer keeps
  // working when part of the store can't be read.
  exec("DROP TABLE processes; DROP TABLE security;");
  info = ot::audit::audit_info_reply(*audit_, 0, [] { return json::object(); });
  EXPECT_TRUE(info["oldest"].is_null());
  EXPECT_EQ(info["processes"], 0);
  EXPECT_EQ(info["security_high_24h"], 0);
}

// A writer inserts one row at a time and raises the revision after each insert, as the
// collectors do. However the query interleaves with it, the rows it read are at least as new as
// the revision it reports, and the revision afterwards is newer than one read mid-way.
TEST_F(AuditQuery, TheReportedRevisionIsNeverNewerThanTheRows) {
  // The revision doesn't start at 0, so the number of rows announced so far is the revision minus
  // this value.
  const std::uint64_t start = audit_->revision()->load();
  std::atomic<bool> stop{false};
  // The row goes in before the revision moves, so at any moment there are at least as many rows as
  // the revision announces. A query keeps that relation only if it reads the revision before the
  // rows.
  std::thread writer([&] {
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      {
        // The block gives the connection back before the revision is raised, which lets a query
        // slip in between the two steps. That is the case where the rows are newer than the
        // revision.
        auto db = audit_->connection()->lock();
        auto insert = db->prepare("INSERT INTO processes (pid, first_seen) VALUES (?1, ?1)");
        if (!insert || !insert->bind_int64(1, i) || !insert->run()) break;
      }
      audit_->bump_revision();
    }
  });
  std::uint64_t mid_rev = 0;
  int queries = 0;
  // Bounds the loop on a slow machine; normally it ends when the 5000 rows are counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // One row per page keeps the queries short, so many of them fit beside the writer. The total
    // still counts the whole table.
    const json reply = query({{"kind", "processes"}, {"limit", 1}});
    const auto rev = reply["rev"].get<std::uint64_t>();
    const auto total = reply["total"].get<std::uint64_t>();
    // If the revision were read after the rows, a query could count 10 rows, miss the 11th and
    // then report revision 12. 12 - 1 = 11 is more than 10, and a reader would take its old rows
    // for current ones.
    ASSERT_GE(total, rev - start) << "rows older than the reported revision";
    // Remembers the revision of the twentieth query, a point while the writer is expected to be
    // still at work.
    if (++queries == 20) mid_rev = rev;
    if (total >= 5000) break;
  }
  // Tells the writer to stop before waiting for it, so the join doesn't have to sit through the
  // remaining inserts.
  stop = true;
  writer.join();
  ASSERT_GT(mid_rev, 0u) << "too few queries ran beside the writer";
  // A reader that kept the earlier revision sees a higher one now and knows to ask again.
  EXPECT_GT(audit_->revision()->load(), mid_rev);
}

// A panel's newer question takes the place of its older one: the older gives up before it takes
// the store, or while it runs, and never answers rows of a search typed past.
TEST_F(AuditQuery, ASupersededQueryGivesUpBeforeOrWhileItRuns) {
  // 10,000 rows whose name and command line contain the letter searched for, so the search matches
  // the whole table and runs long enough to be asked more than once whether it is still wanted.
  exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO processes (pid, name, cmdline, first_seen) SELECT i, 'sleep', 'sleep ' || i, i FROM n;
)sql");
  auto filter = parse_audit_filter({{"kind", "processes"}, {"text", "e"}});
  ASSERT_TRUE(filter);
  // true_from_look is the number of the look from which the callback says the query has been
  // passed, and most_looks is how many looks may be made before it must have given up.
  struct Case {
    const char* what;
    int true_from_look;  // 0: never
    bool gives_up;
    int most_looks;
  };
  // The first look comes before the store is taken and the second once it is held, so those cases
  // allow no further look. From the third on the statement is running, and one extra look is
  // allowed there. In the last case the callback never says stop and 1000 is just a generous
  // bound.
  const Case cases[] = {
      {"passed before it began", 1, true, 1},
      {"passed once it held the store", 2, true, 2},
      {"passed while it ran", 3, true, 4},
      {"its turn all along", 0, false, 1000},
  };
  for (const Case& c : cases) {
    int looks = 0;
    // Counts how often the query asks. Once true the answer stays true for later looks, as a newer
    // question doesn't go away.
    auto reply = run_audit_query(*audit_, *filter, [&] {
      ++looks;
      return c.true_from_look > 0 && looks >= c.true_from_look;
    });
    EXPECT_EQ(!reply, c.gives_up) << c.what;
    EXPECT_LE(looks, c.most_looks) << c.what;
    if (!reply) {
      // A superseded query has an error of its own, so the caller can tell it from a statement
      // that failed.
      EXPECT_EQ(reply.error(), ot::audit::kQuerySuperseded) << c.what;
    } else {
      EXPECT_EQ((*reply)["total"], 10000) << c.what;
      // Two looks happen before the statement runs, so four or more mean that it was asked again
      // during the work.
      EXPECT_GE(looks, 4) << c.what << ": the query was looked at as it ran";
    }
  }
}

}  // namespace
