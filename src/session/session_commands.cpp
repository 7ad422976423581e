/*
 * Answers the page's two session calls by looking up the shared Session and keying its work by the
 * calling window's label. Saving pairs the page's snapshot with the frame read from the shell at
 * that moment; restoring takes a staged snapshot out.
 */
#include "session/session_commands.hpp"

#include "ipc/state.hpp"
#include "session/session.hpp"
#include "terms/terms_flag.hpp"

namespace ot::session {

std::expected<nlohmann::json, std::string> session_save(const ipc::Call& call) {
  auto session = ipc::state<Session>(call, "session");
  if (!session) return std::unexpected(session.error());
  auto state = call.args.value("state");
  if (!state) return std::unexpected(state.error());
  auto keep_copy = call.args.optional_boolean("keepCopy");
  if (!keep_copy) return std::unexpected(keep_copy.error());
  // Tested after the arguments, so a malformed call still gets its error even when the save would
  // be dropped.
  if ((*session)->quitting() || !terms::terms_accepted()) return nullptr;

  const std::string& label = call.request.window_label;
  std::optional<core::WindowFrame> frame;
  // A window the app can't find is still saved, with no frame.
  if (auto window = call.app.window(label)) frame = window_frame(*window);
  (*session)->save_window(window_number(label), frame, std::move(*state),
                          keep_copy->value_or(false));
  return nullptr;
}

std::expected<nlohmann::json, std::string> session_restore(const ipc::Call& call) {
  auto session = ipc::state<Session>(call, "session");
  if (!session) return std::unexpected(session.error());
  if (!terms::terms_accepted()) return nullptr;
  auto staged = (*session)->take_staged(call.request.window_label);
  return staged ? std::move(*staged) : nlohmann::json(nullptr);
}

}  // namespace ot::session
