// QMP is one JSON object per line each way; replies carry the id given with their command, and
// events carry an "event" name. A reader thread splits lines and dispatches them.
#include "platform/qmp_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/file_io.hpp"
#include "platform/vm_backends_linux.hpp"

namespace ot::platform {

using namespace std::chrono_literals;

// Opens a QMP session and carries commands and answers over it. connect does the handshake step by
// step on the caller's thread, then hands the receiving side to a thread running read_loop. From
// there execute files a reply under a fresh id and sends the command, while read_loop takes the
// reply out by the id in the answer and calls it. pending_ is shared between the two and guarded
// by mutex_. Whichever side takes an entry out calls it, so a reply runs at most once.
std::expected<std::unique_ptr<QmpClient>, std::string> QmpClient::connect(
    const std::filesystem::path& socket, OnEvent on_event) {
  std::expected<SocketFd, std::string> connection = std::unexpected("no QMP socket");
  // QEMU makes its socket a moment after it starts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    connection = connect_unix_socket(socket, 1000ms);
    if (connection) break;
    // When each try fails at once, 100 sleeps of 50 ms make the wait about 5 s.
    std::this_thread::sleep_for(50ms);
  }
  if (!connection) return std::unexpected("QMP: " + connection.error());
  auto greeting = read_line(*connection, 1 << 16, 5000ms);
  if (!greeting) return std::unexpected("QMP greeting: " + greeting.error());
  auto client = std::unique_ptr<QmpClient>(new QmpClient(std::move(*connection), on_event));
  try {
    auto hello = nlohmann::json::parse(*greeting);
    client->major_ = hello.at("QMP").at("version").at("qemu").at("major").get<int>();
    client->minor_ = hello.at("QMP").at("version").at("qemu").at("minor").get<int>();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("QMP: unexpected greeting");
  }
  if (auto sent =
          send_with_descriptor(client->socket_.get(), "{\"execute\":\"qmp_capabilities\"}\n", -1);
      !sent) {
    return std::unexpected("QMP: " + sent.error());
  }
  auto answer = read_line(client->socket_, 1 << 16, 5000ms);
  if (!answer || answer->find("\"return\"") == std::string::npos) {
    return std::unexpected("QMP: capabilities refused");
  }
  // Started last: the handshake above reads the same socket, and the version fields are written
  // before a second thread exists.
  client->reader_ = std::thread([raw = client.get()] { raw->read_loop(); });
  return client;
}

QmpClient::~QmpClient() {
  ::shutdown(socket_.get(), SHUT_RDWR);
  // The shutdown wakes a blocked recv, and the join keeps the members alive until read_loop has
  // failed the waiting replies. A callback must not destroy the client, as the reader would then
  // join itself. There is no thread to join when connect gave up early.
  if (reader_.joinable()) reader_.join();
}

void QmpClient::execute(const std::string& command, nlohmann::json arguments, Reply reply, int fd) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Filed before sending, since the answer can reach the reader before the send returns.
    pending_[id] = std::move(reply);
  }
  nlohmann::json message = {{"execute", command}, {"id", id}};
  if (!arguments.is_null()) message["arguments"] = std::move(arguments);
  auto sent = send_with_descriptor(socket_.get(), message.dump() + "\n", fd);
  if (!sent) {
    Reply failed;
    {
      std::lock_guard lock(mutex_);
      // If the reader has already taken the entry, this yields an empty Reply and the check below
      // skips it.
      failed = std::move(pending_[id]);
      pending_.erase(id);
    }
    if (failed) failed(QmpAnswer{"QMP: " + sent.error(), nullptr});
  }
}

void QmpClient::read_loop() {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // One recv can hold several lines or part of one: a whole line and a half leave the half in
    // buffer until its newline arrives.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      nlohmann::json message;
      try {
        message = nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      if (message.contains("event")) {
        if (on_event_) {
          on_event_(message["event"].get<std::string>(),
                    message.value("data", nlohmann::json::object()));
        }
        continue;
      }
      if (!message.contains("id") || !message["id"].is_number_unsigned()) continue;
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(message["id"].get<std::uint64_t>());
        if (it == pending_.end()) continue;
        // Taken out under the lock but called after it, so the reply may itself call execute,
        // which locks mutex_.
        reply = std::move(it->second);
        pending_.erase(it);
      }
      if (!reply) continue;
      if (message.contains("error")) {
        reply(QmpAnswer{message["error"].value("desc", std::string("QEMU error")), nullptr});
      } else {
        reply(QmpAnswer{"", message.value("return", nlohmann::json::object())});
      }
    }
  }
  // The connection is gone: nobody will answer what is still waiting.
  std::map<std::uint64_t, Reply> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(pending_);
  }
  for (auto& [id, reply] : left) {
    if (reply) reply(QmpAnswer{"QEMU closed its machine protocol connection", nullptr});
  }
}

}  // namespace ot::platform
