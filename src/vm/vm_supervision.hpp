// The main program's two channels to a VM runner: the watcher thread that folds the runner's
// event lines into the VM's status, and the client of its control socket. Also the quit's save
// of every running VM. The watcher runs on its own thread; the rest on the caller's.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ot::vm {

class Vms;

// Thread body: reads the runner's output (the read end of its standard output, closed here)
// until it ends, publishing each change of status; then drops the runner's registration when
// it is still this pid and publishes the final state.
void vm_runner_watcher(std::shared_ptr<Vms> vms, std::string id, pid_t pid, int output);

// Sends one command to the VM's runner and answers its reply, trimmed. The socket's server must
// be the runner this process registered for the id, so a program that took over the socket
// file gets nothing; a failure is "VM not running (<why>)" or the system's text of a failed send.
std::expected<std::string, std::string> vm_control(const Vms& vms, std::string_view id,
                                                   std::string_view command, int timeout_seconds);

// The quit's step: "save" to every registered runner, then waits for them to end, bounded.
void save_vms_for_quit(Vms& vms);

}  // namespace ot::vm
