// Handing a link to the desktop: the person's default application for it opens it. Main
// thread (GIO's default-handler lookup); never waits for the application.
#pragma once

#include <string>

namespace ot::platform {

// Opens uri with the desktop's default handler; a failure is ignored, as the caller's
// contract says nothing about it.
void open_with_default_handler(const std::string& uri);

}  // namespace ot::platform
