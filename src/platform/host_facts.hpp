// Facts about the machine and the user this process runs as, fixed for its lifetime: the
// architecture's name in Debian's terms and the real user id. Any thread.
// Callers: the VM creator (which base image to fetch, which uid the guest user gets).
#pragma once

#include <string>

namespace ot::platform {

// "amd64" or "arm64": the Debian architecture whose machines this build runs.
std::string debian_arch();

// The real user id of this process.
unsigned own_user_id();

}  // namespace ot::platform
