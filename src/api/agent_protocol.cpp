/*
 * Turns a connection's raw bytes into request lines and JSON values into reply lines, and filters
 * text from agents before the person sees it. The caller feeds bytes, then takes lines until none
 * is left. Both steps check the length of the line at the front of the buffer, and one over-long
 * line stops the reader for good. The other functions keep no state.
 */
#include "api/agent_protocol.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace ot::api {
namespace {

constexpr std::size_t kMaxClientNameChars = 60;
constexpr std::size_t kMaxApprovalChars = 1000;

bool named_in_approvals(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// An indent of -1 keeps the JSON on one line, and line feeds inside strings are escaped, so the
// one added here marks the end of the reply.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

bool RequestLineReader::feed(std::string_view bytes) {
  if (failed_) return false;
  buffer_.append(bytes);
  // Whatever stays without a line feed past the limit can only become an over-long line.
  const std::size_t end = buffer_.find('\n', scanned_);
  const std::size_t line_bytes = end == std::string::npos ? buffer_.size() : end + 1;
  // With a limit of 10, nine bytes and a line feed pass, but ten bytes without one fail, since
  // their line feed would be the eleventh.
  if (end == std::string::npos ? line_bytes >= max_ : line_bytes > max_) {
    failed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return false;
  }
  scanned_ = end == std::string::npos ? buffer_.size() : end;
  return true;
}

std::optional<std::string> RequestLineReader::next_line() {
  if (failed_) return std::nullopt;
  const std::size_t end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  // The next line feed can be anywhere in the rest, so the search starts over.
  scanned_ = 0;
  // The rest may already hold a line over the limit.
  if (!feed({})) return std::nullopt;
  return line;
}

std::string reply_line(const nlohmann::json& id, const nlohmann::json& result) {
  return compact(nlohmann::json{{"id", id}, {"result", result}});
}

std::string error_line(const nlohmann::json& id, std::string_view error) {
  return compact(nlohmann::json{{"error", std::string(error)}, {"id", id}});
}

bool tokens_match(std::string_view given, std::string_view expected) {
  // Unequal lengths must fail by themselves: bytes past the end of expected count as 0, so "ab"
  // plus a zero byte would otherwise match "ab".
  unsigned char differ = given.size() == expected.size() ? 0 : 1;
  const std::size_t n = given.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char other = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    differ |= static_cast<unsigned char>(static_cast<unsigned char>(given[i]) ^ other);
  }
  return differ == 0;
}

std::string client_name(const nlohmann::json& params) {
  if (!params.is_object()) return "Unnamed agent";
  auto client = params.find("client");
  if (client == params.end() || !client->is_string()) return "Unnamed agent";
  std::string name;
  std::size_t kept = 0;
  for (char32_t c : core::code_points(client->get_ref<const std::string&>())) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // The 61st kept character ends the loop; dropped controls don't count.
    if (kept++ == kMaxClientNameChars) break;
    core::append_utf8(name, c);
  }
  return name;
}

std::string approval_text(std::string_view text) {
  const std::vector<char32_t> chars = core::code_points(text);
  std::string out;
  const std::size_t shown = std::min(chars.size(), kMaxApprovalChars);
  for (std::size_t i = 0; i < shown; ++i) {
    const char32_t c = chars[i];
    if (c <= 0x1F) {
      // Unicode has a visible picture for each of these controls at 0x2400 plus its code: escape,
      // 0x1B, shows as U+241B.
      core::append_utf8(out, 0x2400 + c);
    } else if (c == 0x7F) {
      core::append_utf8(out, 0x2421);
    } else if (named_in_approvals(c)) {
      out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
    } else {
      core::append_utf8(out, c);
    }
  }
  if (chars.size() > kMaxApprovalChars) {
    // The limit counts characters of the input, so 1200 of them end in "(+200 more)".
    out += fmt::format(" \u2026 (+{} more)", chars.size() - kMaxApprovalChars);
  }
  return out;
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace ot::api
