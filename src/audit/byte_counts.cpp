// Run-and-parse byte counting: the tool's CSV read line by line, counts raised in one
// transaction.
#include "audit/byte_counts.hpp"

#include <charconv>
#include <functional>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/proc_facts.hpp"

#ifndef OT_NETTOP_PATH
// Used only when no tool is found beside the program; a build can define its own path first.
#define OT_NETTOP_PATH "/usr/bin/nettop"
#endif

namespace ot::audit {
namespace {

// Limits the "-p" pairs of one run: with 70 pids listed, the last six are left out of that run.
constexpr std::size_t kMaxPids = 64;
constexpr auto kBurst = std::chrono::seconds(2);
// How long a closed connection row still takes sampled counts: at now_ms 100000, a row closed at
// 95001 is updated and one closed at 95000 is not.
constexpr std::int64_t kClosedGraceMs = 5000;

std::string_view trim(std::string_view s) {
  return core::trim_ascii_space(s);
}

// The result has at least one field, and empty fields are kept so column positions hold: "a,,b"
// gives "a", "" and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Decimal digits with an optional "+"; none for anything else or a value past max.
std::optional<std::uint64_t> unsigned_number(std::string_view s, std::uint64_t max) {
  // from_chars takes no leading plus, so it is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "80x", and the max check refuses 65536 where a
  // port is wanted.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

// A missing column, text that is no number and a value that overflows all give 0. In the MAX
// updates a 0 can't lower a stored count.
std::int64_t nettop_int(const std::vector<std::string_view>& fields, std::size_t column) {
  if (column >= fields.size()) return 0;
  std::string_view s = trim(fields[column]);
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // One sign is already gone, and from_chars would accept a second minus: "--5" would otherwise
  // come out as 5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return negative ? -v : v;
}

std::uint16_t split_nettop_endpoint(bool v6, std::string_view endpoint) {
  const auto at = endpoint.rfind(v6 ? '.' : ':');
  if (at == std::string_view::npos) return 0;
  return static_cast<std::uint16_t>(unsigned_number(endpoint.substr(at + 1), 65535).value_or(0));
}

std::vector<ByteSample> parse_nettop_output(std::string_view raw) {
  // Owns the bytes that the lines, header and fields below are views of; the samples copy what
  // they keep.
  const std::string text = core::to_utf8_lossy(raw);
  std::vector<ByteSample> samples;
  const auto lines = split(text, '\n');
  if (lines.empty()) return samples;
  const auto header = split(lines[0], ',');
  // The columns are found by header name, so their order may vary. Without both of them no line
  // can be read and the result is empty.
  std::optional<std::size_t> in_column, out_column;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (!in_column && header[i] == "bytes_in") in_column = i;
    if (!out_column && header[i] == "bytes_out") out_column = i;
  }
  if (!in_column || !out_column) return samples;
  const std::size_t widest = std::max(*in_column, *out_column);
  // The process the connection lines that follow belong to, while it is known.
  bool known = false;
  std::uint32_t current = 0;
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto fields = split(lines[l], ',');
    // Skips short lines and repeated headers. The size test against 2 matters when both columns
    // could be satisfied by fewer fields, since fields[1] is read next.
    if (fields.size() <= widest || fields[0] == "time" || fields.size() < 2) continue;
    const std::string_view name = fields[1];
    if (name.size() > 2 && (name.starts_with("tcp") || name.starts_with("udp"))) {
      if (!known) continue;
      const auto space = name.find(' ');
      if (space == std::string_view::npos) continue;
      const std::string_view ends = name.substr(space + 1);
      const auto arrow = ends.find("<->");
      if (arrow == std::string_view::npos) continue;
      // The family digit only decides how the ports are split off; the stored proto is the first
      // three letters, so "tcp4" and "tcp6" both become "tcp".
      const bool v6 = name.size() > 3 && name[3] == '6';
      samples.push_back({std::string(name.substr(0, 3)), nettop_int(fields, *in_column),
                         nettop_int(fields, *out_column), current,
                         split_nettop_endpoint(v6, ends.substr(0, arrow)),
                         split_nettop_endpoint(v6, ends.substr(arrow + 3))});
      continue;
    }
    // The last dot is used because a process name may hold dots itself: "my.app.412" gives pid
    // 412.
    const auto dot = name.rfind('.');
    const auto pid = dot == std::string_view::npos
                         ? std::nullopt
                         : unsigned_number(name.substr(dot + 1), 0xFFFFFFFFull);
    // A line without a readable pid clears the owner, so the connections below it are dropped
    // instead of going to the previous process.
    known = pid.has_value();
    if (!known) continue;
    current = static_cast<std::uint32_t>(*pid);
    samples.push_back({std::nullopt, nettop_int(fields, *in_column),
                       nettop_int(fields, *out_column), current, 0, 0});
  }
  return samples;
}

std::int64_t apply_byte_samples(core::SqliteDb& db, const std::vector<ByteSample>& samples,
                                std::int64_t now_ms) {
  if (!db.exec("BEGIN DEFERRED")) return 0;
  std::int64_t changed = 0;
  for (const auto& s : samples) {
    // The presence of proto picks the table. MAX keeps the counts from falling: a stored 500 stays
    // at a sample of 300 and becomes 800 at 800. Process rows must not have exited, since the
    // system reuses pids.
    auto statement =
        s.proto ? db.prepare_cached(
                      "UPDATE connections SET bytes_in = MAX(COALESCE(bytes_in,0), ?1), "
                      "bytes_out = MAX(COALESCE(bytes_out,0), ?2) WHERE pid = ?3 AND proto = ?4 "
                      "AND local_port = ?5 AND COALESCE(remote_port,0) = ?6 AND (closed IS NULL "
                      "OR closed > ?7) AND COALESCE(precise, 0) = 0")
                : db.prepare_cached(
                      "UPDATE processes SET bytes_in = MAX(COALESCE(bytes_in,0), ?1), "
                      "bytes_out = MAX(COALESCE(bytes_out,0), ?2) WHERE pid = ?3 AND exited IS "
                      "NULL AND COALESCE(precise, 0) = 0");
    if (!statement) continue;
    bool bound = statement->bind_int64(1, s.bytes_in) && statement->bind_int64(2, s.bytes_out) &&
                 statement->bind_int64(3, s.pid);
    if (s.proto) {
      bound = bound && statement->bind_text(4, *s.proto) &&
              statement->bind_int64(5, s.local_port) && statement->bind_int64(6, s.remote_port) &&
              statement->bind_int64(7, now_ms - kClosedGraceMs);
    }
    // SQLite counts each row an UPDATE matches, even when its values stay the same, so a positive
    // result doesn't prove that a count rose.
    if (bound && statement->run()) changed += db.changes();
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
  if (!db.exec("COMMIT")) (void)db.exec("ROLLBACK");
  return changed;
}

std::string nettop_path() {
  // An install carries the tool beside the program; a build tree runs the one the build made.
  if (const auto self = platform::own_executable()) {
    if (auto beside = platform::program_beside(*self, "ombrel-nettop-linux")) return *beside;
  }
  return OT_NETTOP_PATH;
}

void audit_bytes_thread(std::shared_ptr<core::Guarded<core::SqliteDb>> connection,
                        std::shared_ptr<std::atomic<std::uint64_t>> revision,
                        std::shared_ptr<core::Guarded<NettopState>> nettop,
                        std::shared_ptr<ByteKick> kick, std::shared_ptr<SocketPids> pids,
                        ByteCounterParams params) {
  using Clock = std::chrono::steady_clock;
  const std::string tool = params.tool.empty() ? nettop_path() : params.tool;
  // Already past at the first check, so the thread starts at the rest period.
  auto burst_until = Clock::now();
  while (params.keep_going()) {
    {
      std::unique_lock lock(kick->mutex);
      const auto began = Clock::now();
      const auto period = began < burst_until ? params.burst_period : params.rest_period;
      // The predicate reads the flag under the mutex, so a kick that came while the tool ran ends
      // this wait at once instead of being lost.
      kick->changed.wait_until(lock, began + period, [&] { return kick->kicked; });
      if (kick->kicked) {
        // Each kick restarts the full two seconds; the burst period applies from the next wait on.
        burst_until = Clock::now() + kBurst;
        kick->kicked = false;
      }
    }
    // Copies the list, so its lock isn't held while the tool runs.
    std::vector<std::uint32_t> wanted = *pids->lock();
    if (wanted.empty()) continue;
    std::vector<std::string> args = {"-L", "1", "-n", "-x"};
    for (std::size_t i = 0; i < wanted.size() && i < kMaxPids; ++i) {
      args.push_back("-p");
      args.push_back(std::to_string(wanted[i]));
    }
    const auto run = platform::run_capturing_for(tool, args, params.run_limit);
    if (!run) {
      *nettop->lock() = NettopState::No;
      continue;
    }
    const auto samples = parse_nettop_output(run->output);
    // Decides only the reported state: complete output from a run with a nonzero exit code is
    // still written below.
    const bool worked =
        !run->timed_out && run->end && run->end->exited() && run->end->exit_code() == 0;
    *nettop->lock() = worked ? NettopState::Yes : NettopState::No;
    // A run cut short may have printed half a table: nothing of it is written.
    if (samples.empty() || run->timed_out) continue;
    // Taken only after the tool has ended, so a slow run doesn't keep other threads from the
    // database.
    auto db = connection->lock();
    if (apply_byte_samples(*db, samples, static_cast<std::int64_t>(core::now_ms())) > 0)
      revision->fetch_add(1);
  }
}

}  // namespace ot::audit
