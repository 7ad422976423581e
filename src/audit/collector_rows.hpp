// What both collectors' writes to audit.db share: one statement run with its values bound, and the
// process columns that open every connection row. Only for the collectors' own files.
#pragma once

#include <cstdint>
#include <string_view>

#include "audit/audit_collector.hpp"
#include "core/sqlite.hpp"

namespace ot::audit {

// Runs one statement with its parameters bound by bind; false when it failed.
template <class Bind>
bool run_statement(core::SqliteDb& db, std::string_view sql, Bind&& bind) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return false;
  bind(*statement);
  return statement->run().has_value();
}

// Parameters 1 to 8 of a connection INSERT (proc_id, pid, process, pty_id, window, session,
// terminal, sandbox) from the process that holds the connection.
inline void bind_connection_owner(core::SqliteStatement& st, const LiveProcess& owner,
                                  std::uint32_t pid) {
  st.bind_int64(1, owner.row_id);
  st.bind_int64(2, pid);
  st.bind_text(3, owner.name);
  st.bind_int64(4, owner.pty_id);
  st.bind_text(5, owner.window);
  st.bind_optional_text(6, owner.session);
  st.bind_optional_text(7, owner.terminal);
  st.bind_int64(8, owner.sandbox ? 1 : 0);
}

}  // namespace ot::audit
