// The three Endpoint Security reader threads: each runs the event tool for its group, restarts
// it when it ends, turns its lines into events for the hub and keeps its component's state in
// the status line. Started by main in live mode; each thread owns its child and pipes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit-helper/helper_main.hpp"
#include "audit-helper/hub.hpp"
#include "audit-helper/server.hpp"

namespace ot::audit_helper {

enum class EventGroup { kProcess, kFiles, kSecurity };

const std::vector<std::string>& group_event_names(EventGroup group);

// The state word for the tool's standard error text.
std::string classify_eslogger_stderr(std::string_view text);

// True when any "ruid" or "euid" key in the raw line carries exactly the served uid.
bool passes_user_prefilter(std::string_view line, std::uint32_t served_uid);

// The tool this build runs (the stand-in beside the helper), unless params name another.
std::string eslogger_path(const HelperParams& params);

// One reader's body; returns only for an unsupported group or when the hub has gone.
void run_eslogger(std::shared_ptr<DaemonState> state, Sender<HubMessage> hub, EventGroup group,
                  const HelperParams& params);

void start_readers(const std::shared_ptr<DaemonState>& state, const Sender<HubMessage>& hub,
                   const HelperParams& params);

}  // namespace ot::audit_helper
