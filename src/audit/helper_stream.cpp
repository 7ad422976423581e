// A quiet stream has each line applied as soon as it is read; a steady one is gathered for 10 ms
// after each commit, and a burst applied 512 lines to a transaction. Lines that name a process not
// known yet wait at most 3 s from their first deferral, however often they are tried again.
#include "audit/helper_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "audit/audit_store.hpp"
#include "audit/helper_events.hpp"
#include "core/json_bounded.hpp"
#include "platform/net_address.hpp"
#include "platform/socket_stream.hpp"

namespace ot::audit {
namespace {

using nlohmann::json;

constexpr std::int64_t kPendingMaxAgeMs = 3000;
constexpr auto kRetry = std::chrono::milliseconds(500);

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_bars(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto bar = text.find('|');
    out.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    text.remove_prefix(bar + 1);
  }
}

// Each linger starts at its batch's time, so none ends before the earliest one left at the last
// sweep, nor before a full linger after it: the flows need no look in between. A clock set back
// sweeps at once.
void sweep_ended_flows(AuditCollector& collector, std::int64_t now) {
  if (now < collector.flows_sweep_due_ms && now >= collector.flows_swept_ms) return;
  std::int64_t due = now + kFlowLingerMs;
  std::erase_if(collector.precise_flows, [now, &due](const auto& item) {
    if (!item.second.expiry_ms) return false;
    if (*item.second.expiry_ms <= now) return true;
    due = std::min(due, *item.second.expiry_ms);
    return false;
  });
  collector.flows_swept_ms = now;
  collector.flows_sweep_due_ms = due;
}

void record_stream_end(AuditCollector& collector, const Audit& audit) {
  audit.helper_status()->lock()->connected = false;
  {
    std::lock_guard lock(collector.mutex);
    collector.helper_events_live = false;
    hand_over_flows(collector);
    collector.pending_helper_events.clear();
  }
  audit.revision()->fetch_add(1);
}

}  // namespace

HelperLineReader::HelperLineReader(const platform::SocketFd& socket)
    : socket_(socket), buffer_(kHelperReadBuffer) {}

HelperLineReader::Result HelperLineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == len_) {
      const auto got = platform::read_some(socket_, buffer_.data(), buffer_.size());
      if (!got) return Result::Error;
      if (*got == 0) return line.empty() ? Result::End : Result::Line;
      pos_ = 0;
      len_ = *got;
    }
    const char* begin = buffer_.data() + pos_;
    const std::size_t room = kHelperMaxLine - line.size();
    const std::size_t available = std::min(len_ - pos_, room);
    const char* feed = static_cast<const char*>(std::memchr(begin, '\n', available));
    const std::size_t take = feed ? static_cast<std::size_t>(feed - begin) + 1 : available;
    line.append(begin, take);
    pos_ += take;
    if (feed || line.size() >= kHelperMaxLine) return Result::Line;
  }
}

bool HelperLineReader::more_within(std::chrono::milliseconds timeout) const {
  return buffered() || platform::wait_readable(socket_, timeout);
}

bool helper_peer_accepted(std::optional<std::uint32_t> peer_uid, std::uint32_t own_uid,
                          std::string_view path) {
  if (!peer_uid) return false;
  if (*peer_uid == 0) return true;
  return *peer_uid == own_uid && path != kDefaultHelperSocket;
}

void apply_helper_batch(AuditCollector& collector, const Audit& audit,
                        const std::vector<json>& lines, const HelperBatchInputs& inputs) {
  bool changed = false;
  {
    std::lock_guard lock(collector.mutex);
    collector.file_read_policy = inputs.file_read_policy;
    const std::int64_t now = inputs.now_ms;
    const LabelTable labels = *audit.labels()->lock();
    auto db = audit.connection()->lock();
    if (db->exec("BEGIN DEFERRED")) {
      const HelperEventContext context{now, inputs.own_uid, inputs.home, inputs.data};
      // What the batch adds, so that a failed COMMIT can forget what it made.
      HelperBatchJournal journal;
      collector.helper_batch = &journal;

      for (const auto& line : lines) {
        changed |= apply_helper_event(collector, *db, line, inputs.terminals, labels, context);
      }
      auto pending = std::move(collector.pending_helper_events);
      collector.pending_helper_events.clear();
      for (auto& entry : pending) {
        if (now - entry.since_ms > kPendingMaxAgeMs) continue;
        const std::size_t before = collector.pending_helper_events.size();
        changed |=
            apply_helper_event(collector, *db, entry.line, inputs.terminals, labels, context);
        if (collector.pending_helper_events.size() > before) {
          collector.pending_helper_events.back().since_ms = entry.since_ms;
        }
      }
      collector.helper_batch = nullptr;
      sweep_ended_flows(collector, now);
      if (!db->exec("COMMIT")) {
        (void)db->exec("ROLLBACK");
        // Later lines must not point at rows that were never stored: the next lines or passes
        // record these anew. An entry replaced again later in the batch names a newer row and
        // is found through that row's own record.
        for (const auto& [pid, row_id] : journal.processes) {
          const auto it = collector.live_processes.find(pid);
          if (it != collector.live_processes.end() && it->second.row_id == row_id) {
            collector.live_processes.erase(it);
          }
        }
        for (const auto& [key, row_id] : journal.flows) {
          const auto it = collector.precise_flows.find(key);
          if (it != collector.precise_flows.end() && it->second.row_id == row_id) {
            collector.precise_flows.erase(it);
          }
        }
        changed = false;
      }
    }
  }
  audit.helper_status()->lock()->events += lines.size();
  if (changed) audit.revision()->fetch_add(1);
}

void hand_over_flows(AuditCollector& collector) {
  auto flows = std::move(collector.precise_flows);
  collector.precise_flows.clear();
  for (auto& [key, flow] : flows) {
    if (flow.closed) continue;
    const auto live = collector.live_processes.find(key.first);
    if (live == collector.live_processes.end()) continue;
    const auto parts = split_bars(key.second);
    if (parts.size() < 4) continue;
    const auto local_port = parse_port(parts[1]);
    const auto remote_port = parse_port(parts[3]);
    const auto remote = platform::parse_ip_address(parts[2]);
    if (!local_port || !remote_port || !remote) continue;
    LiveConnection connection;
    connection.proto = parts[0] == "tcp" ? "tcp" : "udp";
    // The default collector's own numbering of families.
    connection.family = parts[2].find(':') == std::string_view::npos ? 4 : 6;
    connection.local_port = *local_port;
    connection.remote_port = *remote_port;
    connection.local_ip = "0.0.0.0";
    connection.remote_ip = std::string(parts[2]);
    connection.row_id = flow.row_id;
    collector.live_connections[ConnectionKey{live->second.start_us, key.first, key.second}] =
        std::move(connection);
  }
}

void read_helper_connection(platform::SocketFd socket, bool accepted, AuditCollector& collector,
                            const Audit& audit,
                            const std::function<HelperBatchInputs()>& batch_inputs) {
  if (accepted) {
    platform::shut_sending(socket);
    HelperLineReader reader(socket);
    std::vector<json> batch;
    std::string text;
    std::chrono::steady_clock::time_point last_commit;
    while (reader.next(text) == HelperLineReader::Result::Line) {
      auto parsed = core::parse_bounded_json_value(text);
      if (parsed) {
        json& line = *parsed;
        const std::string t = json_str(line, "t");
        if (t == "dropped") {
          const auto n = json_u64(line, "n");
          audit.helper_status()->lock()->dropped +=
              n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
        } else if (t == "status") {
          const std::string eslogger = json_str(line, "eslogger");
          {
            auto status = audit.helper_status()->lock();
            status->connected = true;
            status->status = std::move(line);
          }
          {
            std::lock_guard lock(collector.mutex);
            collector.helper_events_live = eslogger == "running" || eslogger == "replay";
          }
          audit.revision()->fetch_add(1);
        } else {
          batch.push_back(std::move(line));
        }
      }
      if (!batch.empty() && (batch.size() >= kHelperMaxBatch || !reader.buffered())) {
        // Lines that keep coming join one transaction until a short while after the last
        // commit, which costs far more than a line; a line after a quiet spell goes at once.
        const auto since = std::chrono::steady_clock::now() - last_commit;
        if (batch.size() < kHelperMaxBatch && since < kHelperGather &&
            reader.more_within(
                std::chrono::duration_cast<std::chrono::milliseconds>(kHelperGather - since))) {
          continue;
        }
        apply_helper_batch(collector, audit, batch, batch_inputs());
        batch.clear();
        last_commit = std::chrono::steady_clock::now();
      }
    }
    // Lines gathered when the stream ended or failed.
    if (!batch.empty()) apply_helper_batch(collector, audit, batch, batch_inputs());
  }
  socket.reset();
  record_stream_end(collector, audit);
}

void read_helper_stream(const std::function<std::string()>& choice,
                        std::shared_ptr<AuditCollector> collector, std::shared_ptr<Audit> audit,
                        const std::function<HelperBatchInputs()>& batch_inputs,
                        const std::function<bool()>& keep_going) {
  const std::uint32_t own_uid = platform::current_uid();
  while (keep_going()) {
    if (choice() != "helper") {
      std::this_thread::sleep_for(kRetry);
      continue;
    }
    const std::string path = *audit->helper_socket()->lock();
    auto socket = platform::connect_unix_socket(path, std::chrono::milliseconds(500));
    if (!socket) {
      std::this_thread::sleep_for(kRetry);
      continue;
    }
    const auto peer = platform::socket_peer(*socket);
    const bool accepted = helper_peer_accepted(
        peer ? std::optional<std::uint32_t>(peer->uid) : std::nullopt, own_uid, path);
    read_helper_connection(std::move(*socket), accepted, *collector, *audit, batch_inputs);
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace ot::audit
