// The files the control API keeps in its folder besides agents.json: the folder itself, the
// token file and the way clear for the socket. Main thread, during the publication at start-up.
// Callers: publish_control_api (and tests).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ot::api {

inline constexpr std::string_view kTokenFileName = "api.token";
inline constexpr std::string_view kTokenTempName = "api.token.tmp";
inline constexpr std::string_view kSocketFileName = "api.sock";

// Replaces api.token in folder with token and nothing after it. The text goes through
// api.token.tmp, which is created fresh with mode 0600 (never following a link left in its
// place) and renamed over api.token, so neither name ever holds the token readable by others.
std::expected<void, std::string> write_token_file(const std::filesystem::path& folder,
                                                  std::string_view token);

// Removes whatever non-folder entry is at path; a failure is left for the bind to report.
void remove_leftover(const std::filesystem::path& path);

}  // namespace ot::api
