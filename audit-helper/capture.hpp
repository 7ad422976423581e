// The capture thread: opens the packet source, checks that it delivers PKTAP records, and sends
// each packet to the hub, keeping the `pktap` component's state in the status line. Started
// by main in live mode; it owns its source.
#pragma once

#include <memory>

#include "audit-helper/helper_main.hpp"
#include "audit-helper/hub.hpp"
#include "audit-helper/server.hpp"

namespace ot::audit_helper {

// The thread's body; returns only when the hub has gone.
void run_pktap(std::shared_ptr<DaemonState> state, Sender<HubMessage> hub,
               const HelperParams& params);

// Starts the `pktap` thread with that sender.
void start_capture(const std::shared_ptr<DaemonState>& state, Sender<HubMessage> hub,
                   const HelperParams& params);

}  // namespace ot::audit_helper
