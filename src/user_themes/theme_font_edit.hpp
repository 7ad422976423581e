// Writing a theme's own font into its theme.json, or taking it out, as a text edit that keeps the
// file's comments and layout, and the page's command that does it and reloads the themes.
// The edit is pure (any thread); the command runs on the main thread under the themes' load lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/dispatch.hpp"
#include "user_themes/themes_folder.hpp"

namespace ot::user_themes {

// The text with `font` set to font (null: removed), before any check that it still loads.
std::expected<std::string, std::string> edit_theme_font_text(std::string_view text,
                                                             const nlohmann::json& font);

// The text with `font` set to the checked font object (family and/or size), or removed for null.
// The result has been read back with the theme.json reader and keeps exactly the font asked for.
std::expected<std::string, std::string> edit_theme_font(std::string_view text,
                                                        const nlohmann::json& font);

// Sets or removes the font of the person's theme `id`, then reloads the list and answers it
// (the caller sends it to every window).
std::expected<nlohmann::json, std::string> set_user_theme_font(UserThemes& themes,
                                                               const std::string& id,
                                                               const nlohmann::json& font);

std::expected<nlohmann::json, std::string> user_theme_font(const ipc::Call& call);

}  // namespace ot::user_themes
