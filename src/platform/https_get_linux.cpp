// libcurl underneath; the easy handle lives for one request.
#include "platform/https_get.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/file_io.hpp"

namespace ot::platform {

namespace {

// What https_get and on_body share during one request. It lives on https_get's stack and its
// pointers are borrowed, so it is valid only until that call returns; file belongs to the UniqueFd
// there.
struct Transfer {
  CURL* curl = nullptr;
  const HttpsRequest* request = nullptr;
  const ChunkSink* sink = nullptr;
  HttpsResponse response;
  std::optional<std::string> failure;  // set when the body was refused
  // Set by the first piece of body; while it is false, response has no status or length yet.
  bool started = false;
  std::uint64_t received = 0;
  int file = -1;  // the body's file, when the request names one
};

// Loops because write may take fewer bytes than asked. On false, errno still tells the caller why.
bool write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> announced_length(CURL* curl) {
  // curl reports -1 for an unknown length, so 0 stays a real announcement of an empty body.
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// curl's write callback: a return value other than the number of bytes offered makes curl abort
// the transfer. The limits are checked before anything is stored, and the sink sees a piece only
// after it was stored.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t.started) {
    t.started = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    t.response.length = announced_length(t.curl);
  }
  // A refused status ends the transfer at once; its body is of no use.
  if (t.response.status < 200 || t.response.status > 299) return 0;
  // Refuses an oversized body before its first byte is kept. A body of exactly max_bytes passes,
  // and a max_bytes of 0 refuses any body that has bytes.
  if (t.response.length && *t.response.length > t.request->max_bytes) {
    t.failure = t.request->too_large;
    return 0;
  }
  // Covers answers that announce no length. With max_bytes 1000 and 900 received, a piece of 200
  // makes 1100 and is refused whole.
  if (t.received + bytes > t.request->max_bytes) {
    t.failure = t.request->too_large;
    return 0;
  }
  t.received += bytes;
  if (t.file >= 0) {
    if (!write_whole(t.file, data, bytes)) {
      t.failure = t.request->body_file->string() + ": " + core::describe_errno(errno);
      return 0;
    }
  } else {
    t.response.body.append(data, bytes);
  }
  // Both tests are needed: the default sink is an empty std::function, and calling one throws.
  if (t.sink && *t.sink) (*t.sink)(std::string_view(data, bytes), t.response.length);
  return bytes;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Sets up a fresh handle, lets on_body store the body while curl_easy_perform blocks, then sorts
// the outcome. A status outside 2xx is returned as a response, not as an error, so callers must
// check status themselves.
std::expected<HttpsResponse, std::string> https_get(const HttpsRequest& request,
                                                    const ChunkSink& sink) {
  init_once();
  const bool plain = request.allow_http && request.url.starts_with("http://");
  if (!plain && !request.url.starts_with("https://"))
    return std::unexpected(std::string("not an https address"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client couldn't start"));
  // curl keeps only a pointer to this list, so it has to outlive the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& header : request.headers) {
    curl_slist* more = curl_slist_append(headers.get(), header.c_str());
    if (!more) return std::unexpected(std::string("out of memory"));
    // For a list that isn't empty, append returns the same head it was given. Resetting without
    // this release would free the list just extended.
    headers.release();
    headers.reset(more);
  }

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.request = &request;
  transfer.sink = &sink;
  // Starts empty so that, after a failure, an empty text shows that curl gave no details.
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  const char* protocols = request.allow_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_s);
  if (request.connect_timeout_s > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  }
  if (request.stall_timeout_s > 0) {
    // A limit of 0 would switch the check off. With low_speed_bytes 0 and stall_timeout_s 30, the
    // transfer ends after 30 seconds below one byte a second.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(request.low_speed_bytes, 1L));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  }
  // No signals from the resolver: other threads run beside this one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  std::optional<core::UniqueFd> file;
  if (request.body_file) {
    // The old content is gone from here on, even if the transfer then fails or the status is
    // refused. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    file.emplace(::open(request.body_file->c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file->get() < 0) {
      return std::unexpected(request.body_file->string() + ": " + core::describe_errno(errno));
    }
    transfer.file = file->get();
  }

  const CURLcode code = curl_easy_perform(c);
  // Closed explicitly because a delayed write error may surface only at close. A failure already
  // recorded keeps its own text.
  if (file && !transfer.failure && file->release_and_close() != 0) {
    transfer.failure = request.body_file->string() + ": " + core::describe_errno(errno);
  }
  // The order of these checks matters: on_body's refusals all reach curl as the same write error,
  // so the recorded failure and the status must be looked at before code. For a 404 with a body,
  // on_body returns 0 without setting failure, and the caller gets status 404.
  if (transfer.failure) return std::unexpected(*transfer.failure);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Status 0 means no answer arrived, as when the connection fails; the curl error below then
  // explains it.
  if (status != 0 && (status < 200 || status > 299)) {
    // Refusing the body aborts the transfer; the status is what matters then.
    HttpsResponse refused;
    refused.status = status;
    return refused;
  }
  // Also catches a 2xx answer cut off midway; the part held in memory is dropped.
  if (code != CURLE_OK) {
    return std::unexpected(error[0] != '\0' ? std::string(error)
                                            : std::string(curl_easy_strerror(code)));
  }
  transfer.response.status = status;
  // If on_body never ran, as can happen with an empty body, the length hasn't been read yet.
  if (!transfer.started) transfer.response.length = announced_length(c);
  return std::move(transfer.response);
}

std::string status_line(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  // The number is kept for codes outside the table: 418 gives "418 <unknown status code>".
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace ot::platform
