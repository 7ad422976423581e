// The init of a namespace guest (the test backend of the VM runner): pid 1 of its own pid,
// mount, uts, ipc and net namespaces, started by the runner with its control socket as fd 3.
// It sets the guest up from the VM folder and the seed, then serves the runner's requests.
#pragma once

namespace ot::platform {

// argv: init <VM folder> <seed or ""> [<tag>=<rw|ro>:<path>]...
int guest_init_main(int argc, char** argv);

}  // namespace ot::platform
