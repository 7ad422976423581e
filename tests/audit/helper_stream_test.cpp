// The precise collector's reader against scripted servers on real Unix sockets: status and
// dropped lines, batch sizes and gathering, over-long lines, deferred lines and their age limit, a
// failed COMMIT, the end of closed flows' linger, the hand-over of open flows at the stream's end
// and the peer rule.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "audit/audit_store.hpp"
#include "audit/audit_test_support.hpp"
#include "audit/helper_events.hpp"
#include "audit/helper_stream.hpp"
#include "platform/helper_socket.hpp"
#include "support/test_support.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;

// Gives each test its own database in a temporary directory, a collector on it and a clock that
// stands still. A test either drives batches directly with batch() or sends text through a real
// socket with serve(), and both routes end in inputs(), which records how batches were cut. The
// members are destroyed in reverse order, so the collector goes before the feeds and the audit it
// was built on, and the directory goes last.
struct StreamFixture {
  test::TempDir dir;
  std::shared_ptr<Audit> audit;
  AuditFeeds feeds;
  std::unique_ptr<AuditCollector> collector;
  std::vector<std::uint64_t> events_at_batch;  // HelperStatus events when each batch started
  // Milliseconds, handed to a batch through inputs(). Nothing advances it, so a test sets it
  // before the batch that should see the new time.
  std::int64_t now = 10'000;

  StreamFixture() {
    auto opened = open_audit_db((dir / "audit.db").string(), 1000);
    EXPECT_TRUE(opened);
    audit = std::make_shared<Audit>((dir / "audit.db").string(), std::move(opened->db), "");
    collector = std::make_unique<AuditCollector>(*audit, feeds);
  }
  // Runs when a batch asks for its inputs, before its lines are applied, so the size of
  // events_at_batch is the number of batches and each entry is the event total before that batch.
  // It takes the helper_status lock for a moment, so do not call it with that lock held.
  HelperBatchInputs inputs() {
    events_at_batch.push_back(audit->helper_status()->lock()->events);
    HelperBatchInputs in;
    in.terminals = {{7, "main", 100}};
    in.now_ms = now;
    return in;
  }
  // Goes past the socket and its gathering: the given lines form exactly one batch at the current
  // value of now. An empty list is still a batch, which the expiry tests use to let time take
  // effect.
  void batch(const std::vector<json>& lines) {
    apply_helper_batch(*collector, *audit, lines, inputs());
  }
  // Serves text on a fresh socket, closes it, and reads the whole stream.
  void serve(const std::string& text) {
    const auto path = dir / "helper.sock";
    // Binding a Unix socket fails while a file exists at its path, and removing a missing file is
    // no error.
    std::filesystem::remove(path);
    auto listener = platform::UnixListener::bind(path, 0600);
    ASSERT_TRUE(listener) << listener.error();
    // accept() blocks until the connect below, so it needs a thread of its own. The client handle
    // is closed when the lambda returns, and that is the end of stream the reader waits for.
    std::thread server([&] {
      auto client = listener->accept();
      ASSERT_TRUE(client);
      EXPECT_TRUE(platform::write_all(*client, text));
    });
    auto socket = platform::connect_unix_socket(path, std::chrono::milliseconds(5000));
    ASSERT_TRUE(socket) << socket.error();
    // This order needs a text that fits in the socket's buffers, because nobody reads before
    // write_all has returned. A test with more data has to run its own server and join it after
    // the reading.
    server.join();  // everything is in the socket's buffer before the reader starts
    read_helper_connection(std::move(*socket), true, *collector, *audit,
                           [this] { return inputs(); });
  }
  // One string per result row, with the columns joined by a vertical bar, as in "999|1000|1998".
  std::vector<std::string> rows(const std::string& sql) { return test::query_rows(*audit, sql); }
};

// The default parent, 100, is the same number that inputs() gives for the terminal "main", so
// change the two together.
json fork_line(std::int64_t pid, std::int64_t ppid = 100) {
  return {{"t", "fork"}, {"pid", pid},    {"ppid", ppid},
          {"ts", 5000},  {"start", 5000}, {"exe", "/bin/sh"}};
}

// Only 1000 of the lines sent count as events: the 999 forks and the last line with just a pid.
// The status line, the three dropped lines and the line that is not JSON are handled without
// adding to the count.
TEST(HelperStream, StatusDroppedAndBatchesOf512) {
  StreamFixture f;
  std::string text = R"({"t":"status","v":7,"eslogger":"running"})"
                     "\n"
                     R"({"t":"dropped","n":5})"
                     "\n"
                     R"({"t":"dropped","n":-3})"
                     "\n"
                     R"({"t":"dropped"})"
                     "\n"
                     "not json\n";
  for (int i = 0; i < 999; ++i) text += fork_line(1000 + i).dump() + "\n";
  text += R"({"pid":1})";  // no line feed at the end of the stream: still a line
  // Seeds an open flow for pid 1000, the first process the stream forks. The process is therefore
  // live when the stream ends, and the hand-over has exactly one flow to turn into a live
  // connection.
  f.collector->precise_flows[{1000, "tcp|1|1.2.3.4|2"}] = PreciseFlow{};
  f.serve(text);
  // Two batches: the first takes 512 events and the second starts at 512 with the remaining 488.
  EXPECT_EQ(f.events_at_batch, (std::vector<std::uint64_t>{0, 512}));
  const auto status = *f.audit->helper_status()->lock();
  EXPECT_EQ(status.events, 1000u);
  // Only the line with n = 5 adds to the sum. The negative count and the missing one change
  // nothing.
  EXPECT_EQ(status.dropped, 5u);
  EXPECT_FALSE(status.connected);  // the stream ended
  ASSERT_TRUE(status.status);
  EXPECT_EQ((*status.status)["v"], 7);
  // The last line counted as an event but made no process row: pid 1 would otherwise be the
  // minimum, and the count would be 1000.
  EXPECT_EQ(f.rows("SELECT count(*), min(pid), max(pid) FROM processes"),
            (std::vector<std::string>{"999|1000|1998"}));
  // The end: helper events are no longer live, pending lines go, open flows are handed over.
  EXPECT_FALSE(f.collector->helper_events_live);
  EXPECT_TRUE(f.collector->precise_flows.empty());
  EXPECT_EQ(f.collector->live_connections.size(), 1u);
  EXPECT_GE(f.audit->revision()->load(), 3u);
}

TEST(HelperStream, LineAfterAQuietSpellGoesAtOnceAndASteadyStreamIsGathered) {
  StreamFixture f;
  const auto path = f.dir / "helper.sock";
  auto listener = platform::UnixListener::bind(path, 0600);
  ASSERT_TRUE(listener) << listener.error();
  constexpr int kSteady = 8;
  bool first_alone = false;
  std::thread server([&] {
    auto client = listener->accept();
    ASSERT_TRUE(client);
    EXPECT_TRUE(platform::write_all(*client, fork_line(101).dump() + "\n"));
    // Nothing more comes until the first line is stored: it must not wait for company.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The assignment is part of the condition: first_alone keeps the result of the latest
    // comparison, so it is true only if the loop ended because the event was stored. The deadline
    // turns a reader that waits for more lines into a failed check instead of a hang.
    while (!(first_alone = f.audit->helper_status()->lock()->events == 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kSteady; ++i) {
      EXPECT_TRUE(platform::write_all(*client, fork_line(200 + i).dump() + "\n"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto socket = platform::connect_unix_socket(path, std::chrono::milliseconds(5000));
  ASSERT_TRUE(socket) << socket.error();
  // Reading starts while the server still runs, unlike in serve(). The server holds back its later
  // lines until the first is stored, so joining it first would only use up its ten seconds.
  read_helper_connection(std::move(*socket), true, *f.collector, *f.audit,
                         [&f] { return f.inputs(); });
  server.join();
  EXPECT_TRUE(first_alone);
  EXPECT_EQ(f.audit->helper_status()->lock()->events, 1u + kSteady);
  // The second batch began with one event counted, so the first held the lone line and nothing
  // else. The size check below then leaves at most seven batches for the eight steady lines, so at
  // least two of them shared one.
  EXPECT_EQ(f.events_at_batch.at(1), 1u);
  // Lines a millisecond apart share transactions (one each only if every gap took 10 ms).
  EXPECT_LT(f.events_at_batch.size(), 1u + kSteady);
  EXPECT_EQ(f.rows("SELECT count(*) FROM processes"),
            (std::vector<std::string>{std::to_string(1 + kSteady)}));
}

TEST(HelperStream, StatusWordsSetLiveAndEventsNeedNoStatus) {
  // A new fixture for each word, so that a flag set by one word cannot carry over to the next.
  for (const auto& [word, live] : std::vector<std::pair<std::string, bool>>{
           {"running", true}, {"replay", true}, {"failed", false}, {"", false}}) {
    SCOPED_TRACE(word);
    StreamFixture f;
    // Watch the flag from inside the stream: the first batch runs after the status line.
    bool live_in_batch = !live;
    // Starts as the wrong answer, as live_in_batch does with !live, so both checks fail if the
    // callback is never called.
    bool connected_in_batch = false;
    const auto path = f.dir / "helper.sock";
    auto listener = platform::UnixListener::bind(path, 0600);
    ASSERT_TRUE(listener);
    std::thread server([&] {
      auto client = listener->accept();
      ASSERT_TRUE(client);
      const json status = {{"t", "status"}, {"eslogger", word}};
      EXPECT_TRUE(
          platform::write_all(*client, status.dump() + "\n" + fork_line(101).dump() + "\n"));
    });
    auto socket = platform::connect_unix_socket(path, std::chrono::milliseconds(5000));
    ASSERT_TRUE(socket);
    server.join();
    // The callback is the one place where the test can look while the stream is open. After
    // read_helper_connection returns, the end of the stream has already cleared the live flag,
    // whatever the word was.
    read_helper_connection(std::move(*socket), true, *f.collector, *f.audit, [&] {
      live_in_batch = f.collector->helper_events_live;
      connected_in_batch = f.audit->helper_status()->lock()->connected;
      return f.inputs();
    });
    EXPECT_EQ(live_in_batch, live);
    EXPECT_TRUE(connected_in_batch);
    EXPECT_FALSE(f.collector->helper_events_live);
  }
  // Without a status line the fork is stored all the same, and the stored status stays empty
  // instead of getting a default.
  StreamFixture f;
  f.serve(fork_line(101).dump() + "\n");
  EXPECT_EQ(f.rows("SELECT pid FROM processes"), (std::vector<std::string>{"101"}));
  EXPECT_FALSE(f.audit->helper_status()->lock()->status);
}

TEST(HelperStream, OverlongLineIsSkippedInPieces) {
  StreamFixture f;
  const auto path = f.dir / "helper.sock";
  auto listener = platform::UnixListener::bind(path, 0600);
  ASSERT_TRUE(listener);
  std::thread server([&] {
    auto client = listener->accept();
    ASSERT_TRUE(client);
    // 2 MiB without a line feed, then normal lines, written while the reader reads.
    EXPECT_TRUE(platform::write_all(*client, "{\"t\":\"fork\",\"x\":\"" +
                                                 std::string(2 * 1024 * 1024, 'x') + "\n" +
                                                 fork_line(101).dump() + "\n"));
  });
  auto socket = platform::connect_unix_socket(path, std::chrono::milliseconds(5000));
  ASSERT_TRUE(socket);
  // The server is joined only after this call: 2 MiB do not fit in the socket's buffers, so its
  // write can finish only while the reader drains them.
  read_helper_connection(std::move(*socket), true, *f.collector, *f.audit,
                         [&] { return f.inputs(); });
  server.join();
  EXPECT_EQ(f.rows("SELECT pid FROM processes"), (std::vector<std::string>{"101"}));
  // The long line starts like a fork, but neither it nor its pieces count as events. Only the fork
  // of 101 after it does, which also shows that the reader found the next line start again.
  EXPECT_EQ(f.audit->helper_status()->lock()->events, 1u);
}

TEST(HelperStream, LineReaderLimits) {
  test::TempDir dir;
  const auto path = dir / "s.sock";
  auto listener = platform::UnixListener::bind(path, 0600);
  ASSERT_TRUE(listener);
  // Ten bytes over the limit, so that the line comes back as one full piece and a short rest.
  const std::string big(kHelperMaxLine + 10, 'a');
  std::thread server([&] {
    auto client = listener->accept();
    ASSERT_TRUE(client);
    EXPECT_TRUE(platform::write_all(*client, "one\n\n" + big + "\nlast"));
  });
  auto socket = platform::connect_unix_socket(path, std::chrono::milliseconds(5000));
  ASSERT_TRUE(socket);
  HelperLineReader reader(*socket);
  std::vector<std::size_t> sizes;
  std::string line;
  while (reader.next(line) == HelperLineReader::Result::Line) sizes.push_back(line.size());
  server.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 1, kHelperMaxLine, 11, 4}));
  EXPECT_EQ(reader.next(line), HelperLineReader::Result::End);
}

TEST(HelperStream, PendingLinesWaitAtMostThreeSeconds) {
  StreamFixture f;
  f.now = 1000;
  f.batch({fork_line(101)});
  json bytes = {{"t", "flow_bytes"}, {"pid", 101}, {"proto", "tcp"}, {"lport", 1},
                {"rip", "1.2.3.4"},  {"rport", 2}, {"in", 9}};
  json late = bytes;
  late["rport"] = 3;
  // Process 101 is known but neither flow has been opened, so both lines are deferred with
  // since_ms 1000.
  f.batch({bytes, late});
  ASSERT_EQ(f.collector->pending_helper_events.size(), 2u);
  // Retried and deferred again: keeps its first deferral time.
  f.now = 3500;
  json open = bytes;
  open["t"] = "flow_open";
  // Opens only the flow to remote port 2. The deferred line for it is retried in the same batch
  // and its 9 bytes are stored, while the line for port 3 still finds no flow.
  f.batch({open});
  EXPECT_EQ(f.rows("SELECT bytes_in FROM connections"), (std::vector<std::string>{"9"}));
  ASSERT_EQ(f.collector->pending_helper_events.size(), 1u);
  EXPECT_EQ(f.collector->pending_helper_events[0].since_ms, 1000);
  // 3001 ms after the first deferral. Had the retry at 3500 restarted the time, the line would be
  // only 501 ms old here and would stay.
  f.now = 4001;
  f.batch({});
  EXPECT_TRUE(f.collector->pending_helper_events.empty());
  // Flows expire 15 s after their close, at the first batch at or after that time.
  json close = bytes;
  close["t"] = "flow_close";
  // Closed with the clock at 4001, so the flow is due at 4001 + 15'000 = 19'001. At 19'000 it must
  // still be there.
  f.batch({close});
  f.now = 19'000;
  f.batch({});
  EXPECT_EQ(f.collector->precise_flows.size(), 1u);
  f.now = 19'001;
  f.batch({});
  EXPECT_TRUE(f.collector->precise_flows.empty());
}

// Lets every statement of a batch succeed and only its COMMIT fail, then checks that the
// collector's memory goes back along with the database.
TEST(HelperStream, FailedCommitForgetsWhatTheBatchMade) {
  StreamFixture f;
  f.batch({fork_line(101)});
  {
    auto db = f.audit->connection()->lock();
    // A deferred foreign key is checked at COMMIT, not at the insert, and only with foreign_keys
    // on. The parent table stays empty, so the 1 that the trigger writes has no parent and the
    // transaction cannot commit. The trigger fires on new connections only, so a batch of forks
    // alone would still go through.
    ASSERT_TRUE(db->exec(
        "PRAGMA foreign_keys = ON;"
        "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TEMP TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TRIGGER breaks AFTER INSERT ON main.connections BEGIN "
        "INSERT INTO child VALUES (1); END;"));
  }
  const auto revision = f.audit->revision()->load();
  json open = {{"t", "flow_open"}, {"pid", 101}, {"proto", "udp"}, {"rip", "1.2.3.4"}};
  // The fork would commit by itself. The flow_open beside it fires the trigger, so both are lost
  // together.
  f.batch({fork_line(102), open});
  EXPECT_EQ(f.collector->live_processes.size(), 1u);  // 101 stays, 102 goes
  EXPECT_TRUE(f.collector->live_processes.contains(101));
  EXPECT_TRUE(f.collector->precise_flows.empty());
  // Nothing was stored, so the revision must not move. The event count below does: one from the
  // first batch and two from the failed one, since it counts lines received and not rows.
  EXPECT_EQ(f.audit->revision()->load(), revision);
  EXPECT_EQ(f.audit->helper_status()->lock()->events, 3u);
  {
    auto db = f.audit->connection()->lock();
    ASSERT_TRUE(db->exec("DROP TRIGGER breaks"));
  }
  // The same two lines again. Each now gets its row, so nothing remembered from the failed batch
  // makes the collector take 102 or the flow for already stored.
  f.batch({fork_line(102), open});
  EXPECT_EQ(f.rows("SELECT pid FROM processes ORDER BY pid"),
            (std::vector<std::string>{"101", "102"}));
  EXPECT_EQ(f.rows("SELECT count(*) FROM connections"), (std::vector<std::string>{"1"}));
}

TEST(HelperStream, ClosedFlowsEndExactlyAtTheirLingerBatchAfterBatch) {
  StreamFixture f;
  // The ts of 6000 is the same in all these lines and plays no part in the linger, which runs from
  // the batch's now: a close at 10'000 ends at 25'000.
  const auto flow = [](const char* t, const char* rip) {
    return json{{"t", t},         {"pid", 101},        {"ts", 6000},
                {"proto", "tcp"}, {"lip", "10.0.0.2"}, {"lport", 40000},
                {"rip", rip},     {"rport", 443}};
  };
  // Lists what precise_flows holds, in its own order. Closed flows that still linger are included,
  // despite the name.
  const auto open_keys = [&] {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : f.collector->precise_flows) keys.push_back(key.second);
    return keys;
  };
  const std::string a = "tcp|40000|192.0.2.1|443", b = "tcp|40000|192.0.2.2|443";
  f.batch({fork_line(101), flow("flow_open", "192.0.2.1"), flow("flow_open", "192.0.2.2"),
           flow("flow_close", "192.0.2.1")});  // a lingers until 25'000
  f.now = 12'000;
  f.batch({flow("flow_close", "192.0.2.2")});  // b until 27'000
  // Each batch at the edges: a linger ends at its very millisecond, and a later close does not
  // hold back an earlier one's end.
  const std::pair<std::int64_t, std::vector<std::string>> steps[] = {
      {24'999, {a, b}}, {25'000, {b}}, {26'000, {b}}, {27'000, {}}};
  // The fork of 101 is only there to have a line in the batch. At 26'000 nothing is due, and b
  // must outlast the batch that removed a.
  for (const auto& [now, keys] : steps) {
    f.now = now;
    f.batch({fork_line(101)});
    EXPECT_EQ(open_keys(), keys) << now;
  }
  // A clock set back looks again at once.
  f.batch({flow("flow_open", "192.0.2.1"), flow("flow_close", "192.0.2.1")});  // until 42'000
  // The last batch ran at 27'000, and its close is not due before 42'000. Moving the expiry to
  // 20'000 by hand means the flow can go at 21'000 only if the collector looks at the flows again,
  // instead of waiting for the time it had worked out.
  f.collector->precise_flows.begin()->second.expiry_ms = 20'000;
  f.now = 21'000;
  f.batch({fork_line(101)});
  EXPECT_TRUE(f.collector->precise_flows.empty());
}

TEST(HelperStream, HandOverKeepsOnlyOpenFlowsOfLiveProcessesWithValidKeys) {
  StreamFixture f;
  LiveProcess p;
  p.start_us = 77'000;
  // The only live process. Its start time becomes part of the key of each connection handed over.
  f.collector->live_processes[101] = p;
  auto& flows = f.collector->precise_flows;
  const auto flow = [](std::int64_t row, bool closed) {
    PreciseFlow made;
    made.row_id = row;
    made.proc_row_id = 1;
    made.closed = closed;
    return made;
  };
  flows[{101, "tcp|40000|93.184.216.34|443"}] = flow(5, false);
  // A plus sign before the port is accepted: the key keeps the text "+53" while local_port becomes
  // 53. A minus sign or a leading space, in the list below, makes the key invalid.
  flows[{101, "udp|+53|2001:db8::1|53"}] = flow(6, false);
  flows[{101, "tcp|1|1.2.3.4|2"}] = flow(7, true);   // closed
  flows[{102, "tcp|1|1.2.3.4|2"}] = flow(8, false);  // process gone
  // One fault each: a port that is no number, a name in place of an address, a missing field, a
  // port above 65535, a negative port and a space before the port.
  for (const char* bad : {"tcp|x|1.2.3.4|2", "tcp|1|example.com|2", "tcp|1|1.2.3.4",
                          "tcp|70000|1.2.3.4|2", "tcp|-1|1.2.3.4|2", "tcp| 1|1.2.3.4|2"}) {
    flows[{101, bad}] = flow(9, false);
  }
  // hand_over_flows runs with the collector's mutex held by its caller.
  std::lock_guard lock(f.collector->mutex);
  hand_over_flows(*f.collector);
  // The flows that were not handed over are removed too.
  EXPECT_TRUE(flows.empty());
  std::vector<std::string> got;
  for (const auto& [key, c] : f.collector->live_connections) {
    // A trailing "!" would show that the state, the written state or the last write time was not
    // left at its empty value.
    got.push_back(
        fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", key.start_us, key.pid, key.flow, c.proto,
                    c.family, c.local_ip, c.local_port, c.remote_ip, c.remote_port, c.row_id) +
        (c.state.empty() && c.written_state.empty() && c.last_written_ms == 0 ? "" : "!"));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "77000|101|tcp|40000|93.184.216.34|443|tcp|4|0.0.0.0|40000|93.184.216.34|443|5",
                "77000|101|udp|+53|2001:db8::1|53|udp|6|0.0.0.0|53|2001:db8::1|53|6",
            }));
}

// Root is accepted on either path. Our own user is accepted only on a path other than the default,
// and another user on neither. An unknown peer is refused even when we run as root ourselves, so a
// missing uid is never read as 0.
TEST(HelperStream, PeerRule) {
  const std::string custom = "/tmp/x/helper.sock";
  const std::string def(kDefaultHelperSocket);
  struct Case {
    std::optional<std::uint32_t> peer;
    std::uint32_t own;
    std::string path;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {0, 1000, def, true},
           {0, 1000, custom, true},
           {0, 0, def, true},
           {1000, 1000, custom, true},
           {1000, 1000, def, false},
           {1001, 1000, custom, false},
           {1001, 1000, def, false},
           {std::nullopt, 1000, custom, false},
           {std::nullopt, 0, def, false},
       }) {
    EXPECT_EQ(helper_peer_accepted(c.peer, c.own, c.path), c.accepted)
        << c.peer.value_or(99999) << " " << c.own << " " << c.path;
  }
}

TEST(HelperStream, ThreadConnectsOnlyWhileTheChoiceIsHelper) {
  StreamFixture f;
  const auto path = f.dir / "helper.sock";
  *f.audit->helper_socket()->lock() = path.string();
  auto listener = platform::UnixListener::bind(path, 0600);
  ASSERT_TRUE(listener);
  std::atomic<bool> helper{false};
  std::atomic<bool> stop{false};
  // read_helper_stream wants a shared_ptr, but the fixture's unique_ptr owns the collector. The
  // empty deleter keeps it from being deleted twice.
  auto collector = std::shared_ptr<AuditCollector>(f.collector.get(), [](AuditCollector*) {});
  std::thread reader([&] {
    read_helper_stream([&] { return helper ? std::string("helper") : std::string("default"); },
                       collector, f.audit, [&] { return f.inputs(); }, [&] { return !stop; });
  });
  // The listener is already bound, so a reader that ignored the choice could have connected by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(f.audit->helper_status()->lock()->connected);
  helper = true;
  // Our own user on a custom path is accepted; the stream is read until we close it.
  auto client = listener->accept();
  ASSERT_TRUE(client);
  EXPECT_TRUE(platform::write_all(*client, R"({"t":"status","eslogger":"replay"})"
                                           "\n"));
  // The reader thread sets connected some time after the accept, so the test polls for it, with a
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f.audit->helper_status()->lock()->connected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(f.audit->helper_status()->lock()->connected);
  // Set before the client is closed. In the other order the reader could see the stream end while
  // it is still told to go on, and connect again to the listener, which is still open.
  stop = true;
  client->reset();
  reader.join();
  EXPECT_FALSE(f.audit->helper_status()->lock()->connected);
}

}  // namespace
}  // namespace ot::audit
