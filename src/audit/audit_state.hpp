// The audit log's shared state `Audit`: the audit.db connection, the terminal label table, the
// revision counter and the collector-side records, each a separately locked, shared part that
// the audit threads keep their own reference to. Any thread; made once at start-up.
// Lock order: never take the connection while holding the label table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include "core/guarded.hpp"

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"

namespace ot::audit {

using core::Guarded;

// The session and terminal names the page gave a terminal, each at most 120 characters.
struct TerminalLabel {
  std::optional<std::string> session;
  std::optional<std::string> terminal;
  bool sandbox = false;
  bool operator==(const TerminalLabel&) const = default;
};

using LabelTable = std::unordered_map<std::uint32_t, TerminalLabel>;

// Whether the last byte-count run succeeded.
enum class NettopState { Unknown, Yes, No };

// The audit helper's last status as the precise collector saw it.
struct HelperStatus {
  bool connected = false;                // from the first status line until the stream ends
  std::optional<nlohmann::json> status;  // the last status line, whole
  std::uint64_t events = 0;              // event lines taken into batches
  std::uint64_t dropped = 0;             // sum of the helper's dropped counts
};

inline constexpr std::string_view kInMemoryPath = ":memory:";

// How far the background build of the search index has come, in rows; `building` is false
// before it starts and once it has finished or given up.
struct SearchIndexProgress {
  std::atomic<bool> building{false};
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
};

class Audit {
 public:
  // path is the database in use (":memory:" when the store runs in memory); opened_at_ms is
  // when this run opened it: rows seen before then belong to earlier runs.
  Audit(std::string path, core::SqliteDb db, std::string helper_socket,
        std::int64_t opened_at_ms = 0);
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t opened_at_ms() const { return opened_at_ms_; }
  // Every statement on audit.db runs while this is locked.
  const std::shared_ptr<Guarded<core::SqliteDb>>& connection() const { return connection_; }
  const std::shared_ptr<Guarded<LabelTable>>& labels() const { return labels_; }
  // Starts at 1 and only grows; readers query again when it moved.
  const std::shared_ptr<std::atomic<std::uint64_t>>& revision() const { return revision_; }
  const std::shared_ptr<Guarded<NettopState>>& nettop() const { return nettop_; }
  const std::shared_ptr<Guarded<HelperStatus>>& helper_status() const { return helper_status_; }
  // Where the precise collector connects; may be replaced while the program runs.
  const std::shared_ptr<Guarded<std::string>>& helper_socket() const { return helper_socket_; }
  const std::shared_ptr<SearchIndexProgress>& search_index() const { return search_index_; }

  // Adds 1 to the revision after a write that readers should see.
  void bump_revision() const { revision_->fetch_add(1); }

 private:
  const std::string path_;
  const std::int64_t opened_at_ms_;
  const std::shared_ptr<Guarded<core::SqliteDb>> connection_;
  const std::shared_ptr<Guarded<LabelTable>> labels_;
  const std::shared_ptr<std::atomic<std::uint64_t>> revision_;
  const std::shared_ptr<Guarded<NettopState>> nettop_;
  const std::shared_ptr<Guarded<HelperStatus>> helper_status_;
  const std::shared_ptr<Guarded<std::string>> helper_socket_;
  const std::shared_ptr<SearchIndexProgress> search_index_;
};

}  // namespace ot::audit
