// The page's way to the clipboard and the web browser: clipboard_read, clipboard_write and
// open_url. Main thread. Both clipboard commands take `primary` (true: the PRIMARY selection,
// which a terminal's selection sets and a middle click pastes). Self-test runs use a private
// clipboard and selection, never the person's.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::app {

// Whether open_url hands this link on: http(s) in lower case, under 4096 bytes, and no control
// or white-space character anywhere.
bool link_allowed(std::string_view url);

// Where accepted links go; the desktop's default handler unless a test puts its own.
using LinkOpener = std::function<void(const std::string& url)>;
void set_link_opener(LinkOpener opener);

std::expected<nlohmann::json, std::string> clipboard_read(const ipc::Call& call);
std::expected<nlohmann::json, std::string> clipboard_write(const ipc::Call& call);
std::expected<nlohmann::json, std::string> open_url(const ipc::Call& call);

}  // namespace ot::app
