// The precise collector's reading half: connects to the audit helper's socket while the choice
// is "helper", checks who serves it, reads its JSON lines and applies the event lines in
// batches, one transaction each. Runs on the `audit-helper` thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_collector.hpp"
#include "audit/audit_state.hpp"
#include "platform/unix_socket.hpp"

namespace ot::audit {

inline constexpr std::size_t kHelperReadBuffer = 256 * 1024;
inline constexpr std::size_t kHelperMaxLine = 1024 * 1024;
inline constexpr std::size_t kHelperMaxBatch = 512;
// How long after a commit lines that keep coming are gathered into the next transaction.
inline constexpr std::chrono::milliseconds kHelperGather{10};

// Lines of a socket through one buffer. A line longer than the limit comes in pieces.
class HelperLineReader {
 public:
  enum class Result { Line, End, Error };
  explicit HelperLineReader(const platform::SocketFd& socket);
  // The next line with its line feed (none on a last line cut by the end of the stream).
  Result next(std::string& line);
  // Whether read bytes wait in the buffer.
  bool buffered() const { return pos_ < len_; }
  // Whether more bytes are buffered or arrive within timeout.
  bool more_within(std::chrono::milliseconds timeout) const;

 private:
  const platform::SocketFd& socket_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
};

// Root serves the socket anywhere; our own user only off the default path, where a program of
// ours could otherwise pose as the helper.
bool helper_peer_accepted(std::optional<std::uint32_t> peer_uid, std::uint32_t own_uid,
                          std::string_view path);

// What a batch reads once from the rest of the application.
struct HelperBatchInputs {
  std::vector<TerminalChild> terminals;
  std::string file_read_policy = "sensitive";
  std::int64_t now_ms = 0;
  std::uint32_t own_uid = 0;
  std::string home, data;
};

// Applies lines (and the deferred lines) in one transaction, drops expired flows and counts the
// lines in the helper status.
void apply_helper_batch(AuditCollector& collector, const Audit& audit,
                        const std::vector<nlohmann::json>& lines, const HelperBatchInputs& inputs);

// At a stream's end: the open flows of live processes become the default collector's sockets
// again. The caller holds collector.mutex.
void hand_over_flows(AuditCollector& collector);

// Reads one connection until it ends (a refused peer ends it at once) and records the end.
void read_helper_connection(platform::SocketFd socket, bool accepted, AuditCollector& collector,
                            const Audit& audit,
                            const std::function<HelperBatchInputs()>& batch_inputs);

// The `audit-helper` thread's body: connects while choice() is "helper", every 500 ms otherwise
// or after a failure. Returns only when keep_going() turns false (tests).
void read_helper_stream(
    const std::function<std::string()>& choice, std::shared_ptr<AuditCollector> collector,
    std::shared_ptr<Audit> audit, const std::function<HelperBatchInputs()>& batch_inputs,
    const std::function<bool()>& keep_going = [] { return true; });

}  // namespace ot::audit
