// Content types for the files a page is made of, chosen by the file name alone.
// A pure function over constant data: any thread may call it. The desktop shell uses it when
// it answers a request, whichever table the page comes from.
#pragma once

#include <string_view>

namespace ot::assets {

// The content type for `path` ("/index.html", "/vendor/fonts/SHA256SUMS"), judged by the
// extension of its last segment, in any letter case; "application/octet-stream" for anything
// unknown. Text types carry their charset where a browser would otherwise guess it.
std::string_view mime_type(std::string_view path);

}  // namespace ot::assets
