/*
 * Allocates every shared part of the store at construction, so its pointers are never null.
 */
#include "audit/audit_state.hpp"

namespace ot::audit {

// The pointers are const, so a thread's copy keeps naming the same part: a new helper socket path
// replaces the guarded string, not the pointer.
Audit::Audit(std::string path, core::SqliteDb db, std::string helper_socket,
             std::int64_t opened_at_ms)
    : path_(std::move(path)),
      opened_at_ms_(opened_at_ms),
      connection_(std::make_shared<Guarded<core::SqliteDb>>(std::move(db))),
      labels_(std::make_shared<Guarded<LabelTable>>()),
      revision_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      nettop_(std::make_shared<Guarded<NettopState>>(NettopState::Unknown)),
      helper_status_(std::make_shared<Guarded<HelperStatus>>()),
      helper_socket_(std::make_shared<Guarded<std::string>>(std::move(helper_socket))),
      search_index_(std::make_shared<SearchIndexProgress>()) {}

}  // namespace ot::audit
