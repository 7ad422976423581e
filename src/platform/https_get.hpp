// One HTTPS GET with the limits its caller sets: the updater's feed, package and version list,
// the VM base image. Peer and host are always verified; only https is spoken, redirects included,
// unless the caller allows plain http (loopback test servers). Any thread except the main thread
// (it blocks for the whole transfer). Callers: src/updates, src/vm.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot::platform {

struct HttpsRequest {
  std::string url;
  std::string user_agent;
  std::vector<std::string> headers;    // "Name: value"
  long max_redirects = 0;              // 0: a redirect answer is returned as it is
  long timeout_s = 0;                  // the whole transfer; 0: none
  long connect_timeout_s = 0;          // 0: curl's own
  long stall_timeout_s = 0;            // ends the transfer after this long without a byte; 0: none
  long low_speed_bytes = 0;  // with stall_timeout_s: fewer bytes a second than this also ends it
  std::uint64_t max_bytes = 0;         // the body's cap; the announced length is checked too
  std::string too_large;               // the error text when the body passes max_bytes
  std::optional<std::string> ca_file;  // trust these authorities instead of the system's
  bool allow_http = false;             // also speak plain http (the caller's loopback servers)
  // The body goes into this file (made or emptied, mode 0600) instead of memory; a write failure
  // ends the transfer with "<path>: <system error>".
  std::optional<std::filesystem::path> body_file;
};

struct HttpsResponse {
  long status = 0;
  std::optional<std::uint64_t> length;  // Content-Length, when announced
  std::string body;                     // empty unless the status is 2xx and no body_file
};

// Called for each piece of a 2xx body, with the length announced (if any).
using ChunkSink = std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)>;

// The response (a status outside 2xx carries no body), or the client's error text. With a sink
// the body goes to it as well.
std::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request,
                                                    const ChunkSink& sink = {});

// "404 Not Found": the code and its standard reason phrase ("<unknown status code>" without one).
std::string status_line(long status);

}  // namespace ot::platform
