// The system this build runs on, by the name the command table and the page use for it: which
// default keys apply, how keys are written and which words name the system's places.
#pragma once

#include <string_view>

namespace ot::platform {

inline constexpr std::string_view kPlatformName = "linux";

}  // namespace ot::platform
