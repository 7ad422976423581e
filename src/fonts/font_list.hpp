// The installed monospaced font families the font picker offers, and the page's command that
// asks for them. Nothing is cached. The list runs on the blocking pool; callers: the IPC table.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"

namespace ot::fonts {

// Each name once, without names failing the family rule or the bundled family, sorted by lower
// case (stable, so names differing only in case keep byte order).
std::vector<std::string> monospace_families(const std::vector<std::string>& face_families);

// The families of the fonts installed right now.
std::vector<std::string> list_monospace_fonts();

// {bundled, installed}
nlohmann::json fonts_list_reply();
std::expected<nlohmann::json, std::string> fonts_list(const ipc::Call& call);

}  // namespace ot::fonts
