// The precise collector's reader against the real helper in replay mode on a private socket:
// a user serving itself gets the recording's rows; a helper run by another user is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "audit-helper/es_writer.hpp"
#include "audit/audit_store.hpp"
#include "audit/helper_stream.hpp"
#include "audit_helper/as_user.hpp"
#include "audit_helper/helper_process.hpp"
#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace ot::audit {
namespace {

using namespace std::chrono_literals;
using audit_helper::EsProcess;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr unsigned kOtherUid = 4321;

// A fork of the terminal's shell (pid 599) into pid 600, as the event tool reports it.
std::string recording(unsigned uid) {
  const EsProcess child{600, 599, uid, uid, "/bin/sh", kNow};
  return audit_helper::es_event_object(kNow, 11, 1, 1, "fork",
                                       {{"child", audit_helper::es_process_object(child)}},
                                       {599, 1, uid, uid, "/bin/sh", kNow - 1000})
             .dump() +
         "\n";
}

struct Store {
  std::shared_ptr<Audit> audit;
  AuditFeeds feeds;
  std::unique_ptr<AuditCollector> collector;
  explicit Store(const std::filesystem::path& db) {
    auto opened = open_audit_db(db.string(), 1000);
    if (opened) audit = std::make_shared<Audit>(db.string(), std::move(opened->db), "");
    if (audit) collector = std::make_unique<AuditCollector>(*audit, feeds);
  }
  HelperBatchInputs inputs() const {
    HelperBatchInputs in;
    in.terminals = {{7, "main", 599}};
    in.now_ms = kNow;
    return in;
  }
  std::int64_t count(const char* sql) {
    auto db = audit->connection()->lock();
    auto s = db->prepare(sql);
    if (!s || !s->step().value_or(false)) return -1;
    return s->column_int64(0);
  }
};

// Runs the helper (prefix: how to start it), feeds it the recording and reads its stream to the
// end. Answers 0, or the number of the step that failed.
int replay_through_reader(const std::filesystem::path& dir, const std::vector<std::string>& prefix,
                          unsigned served_uid, bool expect_accepted) {
  const auto sock = dir / "helper.sock";
  std::vector<std::string> argv = prefix;
  for (const std::string& arg :
       {std::string(OT_HELPER_BIN), std::string("--uid"), std::to_string(served_uid),
        std::string("--sock"), sock.string(), std::string("--replay"), std::string("-"),
        std::string("--linger"), std::string("1")}) {
    argv.push_back(arg);
  }
  test::Program helper(argv, /*pipe_stdin=*/true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  Store store(dir / "audit.db");
  if (!store.collector) return 1;
  auto socket = platform::connect_unix_socket(sock, 5000ms);
  if (!socket) return 2;
  const auto peer = platform::socket_peer(*socket);
  const bool accepted =
      helper_peer_accepted(peer ? std::optional<std::uint32_t>(peer->uid) : std::nullopt,
                           platform::current_uid(), sock.string());
  if (accepted != expect_accepted) return 3;
  helper.write_stdin(recording(served_uid));
  helper.close_stdin();
  // The helper lingers a second after its recording, then ends the stream.
  read_helper_connection(std::move(*socket), accepted, *store.collector, *store.audit,
                         [&] { return store.inputs(); });
  // A refused helper is not waited for: it is stopped with the test.
  if (expect_accepted && !helper.wait_exit(10s)) return 4;
  const auto status = *store.audit->helper_status()->lock();
  if (status.connected) return 5;
  if (expect_accepted) {
    if (!status.status || (*status.status)["eslogger"] != "replay") return 6;
    if (store.count("SELECT count(*) FROM processes WHERE pid = 600 AND pty_id = 7 AND "
                    "ppid = 599 AND precise = 1") != 1) {
      return 7;
    }
  } else {
    if (status.status || status.events != 0) return 8;
    if (store.count("SELECT count(*) FROM processes") != 0) return 9;
  }
  return 0;
}

TEST(PreciseReader, UserServingItselfOnAPrivateSocket) {
  test::TempDir dir;
  if (::geteuid() != 0) {
    EXPECT_EQ(replay_through_reader(dir.path(), {}, ::getuid(), true), 0);
    return;
  }
  // As root, both ends run as an unprivileged user.
  ASSERT_EQ(::chown(dir.path().c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(test::as_user(kOtherUid,
                          [&] { return replay_through_reader(dir.path(), {}, kOtherUid, true); }),
            0);
}

TEST(PreciseReader, HelperOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(replay_through_reader(dir.path(),
                                  {"/usr/bin/setpriv", "--reuid", std::to_string(kOtherUid),
                                   "--regid", std::to_string(kOtherUid), "--clear-groups"},
                                  kOtherUid, false),
            0);
}

}  // namespace
}  // namespace ot::audit
