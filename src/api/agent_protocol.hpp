// The control API's wire format and the small texts its methods share: request lines, reply
// lines, the token comparison, the client-name filter, approval_text and last_lines. Pure
// functions and a per-connection line reader; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ot::api {

// The longest request line accepted, its line feed included.
inline constexpr std::size_t kMaxRequestLineBytes = 1'000'000;

// Splits a connection's bytes into request lines. Never holds more than one line's worth: a
// line that runs past the limit fails the reader at once.
class RequestLineReader {
 public:
  explicit RequestLineReader(std::size_t max_line_bytes = kMaxRequestLineBytes)
      : max_(max_line_bytes) {}

  // Adds bytes; false (and failed() from then on) when a line ran past the limit.
  bool feed(std::string_view bytes);
  // The next whole line, without its line feed.
  std::optional<std::string> next_line();
  bool failed() const { return failed_; }

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool failed_ = false;
};

// One reply line: {"error": error, "id": id} or {"id": id, "result": result}, keys in ascending
// order, compact, ended by a line feed. Text that isn't UTF-8 (other processes' names and
// output) is replaced rather than refused.
std::string reply_line(const nlohmann::json& id, const nlohmann::json& result);
std::string error_line(const nlohmann::json& id, std::string_view error);

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool tokens_match(std::string_view given, std::string_view expected);

// The client name shown to the person: controls dropped, at most 60 characters; "Unnamed agent"
// when "client" is missing or not a string.
std::string client_name(const nlohmann::json& params);

// Text safe to show in an approval: controls made visible, invisible and direction-changing
// characters named, at most 1000 characters with a count of the rest.
std::string approval_text(std::string_view text);

// The last n lines of text, without trailing line feeds; "\r\n" counts as a line feed.
std::string last_lines(std::string_view text, std::size_t n);

}  // namespace ot::api
