/*
 * Gives callers the registered HistoryLink, else one shared NoHistory, so the result is never
 * null.
 */
#include "session/history_link.hpp"

namespace ot::session {

std::shared_ptr<HistoryLink> history_link(shell::App& app) {
  if (auto link = app.state().get<HistoryLink>()) return link;
  static auto none = std::make_shared<NoHistory>();
  return none;
}

}  // namespace ot::session
