/*
 * Turns the lines of a recording into hub messages and feeds these through the queue in the order
 * they were read. run_replay drives the run: it publishes the status, waits a while for a client,
 * then has read_lines hand lines to replay_line, whose results are sent in batches. replay_line
 * picks the event parser or a bounded JSON parse, with decode_hex for packet bytes. At the end a
 * flush is sent, and the sender must be let go before the hub is joined.
 */
#include "audit-helper/replay.hpp"

#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit-helper/eslog.hpp"
#include "audit-helper/line_reader.hpp"
#include "core/json_bounded.hpp"
#include "core/utf8.hpp"
#include "platform/child_process.hpp"
#include "platform/helper_socket.hpp"

namespace ot::audit_helper {
namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kLongestPkt = 524288;
constexpr auto kClientPoll = std::chrono::milliseconds(50);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// An odd length fails before anything is decoded, and one bad digit voids the whole text. "4f"
// gives 4 * 16 + 15 = 79; an empty text gives an empty vector, which is not the same as none.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<HubMessage> replay_line(std::string_view raw, std::int64_t now_ms) {
  if (!core::is_utf8(raw)) return std::nullopt;
  const std::string_view line = trim(raw);
  // A line with this text is judged as an event alone; if the event parser refuses it, the packet
  // and flush forms are not tried.
  if (line.find("\"schema_version\"") != std::string_view::npos) {
    auto event = parse_event_line(line);
    if (!event) return std::nullopt;
    return HubMessage(std::move(*event));
  }
  const auto parsed = core::parse_bounded_json_value(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& value = *parsed;
  if (auto pkt = value.find("pkt"); pkt != value.end() && pkt->is_string()) {
    const auto& text = pkt->get_ref<const std::string&>();
    if (text.size() <= kLongestPkt) {
      if (auto bytes = decode_hex(text)) {
        std::int64_t ts = now_ms;
        if (auto t = value.find("ts"); t != value.end()) {
          // The JSON library holds a parsed 5 as unsigned and -5 as signed, so both branches are
          // needed. A value past the int64 range, a fraction or a string keeps now_ms.
          if (t->is_number_integer() && !t->is_number_unsigned()) {
            ts = t->get<std::int64_t>();
          } else if (t->is_number_unsigned() &&
                     t->get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            ts = static_cast<std::int64_t>(t->get<std::uint64_t>());
          }
        }
        return HubMessage(PacketMessage{ts, std::move(*bytes)});
      }
    }
  }
  // Only the key counts, whatever its value; a packet line that was too long or badly coded also
  // gets here.
  if (value.contains("flush")) return HubMessage(FlushMessage{});
  return std::nullopt;
}

int run_replay(DaemonState& state, Sender<HubMessage> sender, const std::string& path,
               std::chrono::seconds linger, std::chrono::milliseconds first_client_wait,
               const std::function<void()>& join_hub) {
  state.set_all("replay");
  const auto give_up = std::chrono::steady_clock::now() + first_client_wait;
  while (state.registry->connected() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kClientPoll);
  }
  int fd = platform::stdin_fd();
  if (path != "-") {
    auto opened = platform::open_for_reading(path);
    if (!opened) {
      std::fputs(("replay: " + opened.error() + "\n").c_str(), stderr);
      return 1;
    }
    fd = *opened;
  }
  // What one read brings goes to the hub as one batch: a recording arrives in bursts, and a
  // wake-up of the hub (and of each client after it) per line cost more than the lines.
  std::vector<HubMessage> batch;
  read_lines(
      fd, kReadBuffer,
      [&](std::string_view line) {
        if (auto message = replay_line(line, helper_now_ms())) batch.push_back(std::move(*message));
        return true;
      },
      [&] { return batch.empty() || sender.send_all(batch); });
  sender.send(FlushMessage{});
  std::this_thread::sleep_for(linger);
  if (path != "-") platform::close_fd(fd);
  // The queue reports kDisconnected only once its last sender has gone and it is empty, so joining
  // with this one still held could leave the hub waiting for input.
  sender.reset();
  join_hub();
  return 0;
}

}  // namespace ot::audit_helper
