/*
 * Finds the guest's address in lease blocks or in ARP output, and writes the lease blocks that it
 * later reads back. lease_ip joins the two sources: a lease under the host name wins, and the ARP
 * program runs only when that gives nothing. report_ip repeats a lookup on a thread of its own,
 * with growing waits, until one answers.
 */
#include "address.hpp"

#include <charconv>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/child_process.hpp"

namespace ot::vmrunner {

namespace {

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The views point into text, which must outlive them. Empty lines are dropped, and a last line
// without a line feed still counts: "a\n\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Each part is read as hex and printed without leading zeros, so "0A" becomes "a" and "00" becomes
// "0". A part that isn't wholly hex, or overflows, becomes 0; an empty part is dropped.
std::string normalise_mac(std::string_view mac) {
  std::string lower(mac);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  std::size_t start = 0;
  while (start <= lower.size()) {
    auto end = lower.find(':', start);
    if (end == std::string::npos) end = lower.size();
    std::string_view part(lower.data() + start, end - start);
    if (!part.empty()) {
      unsigned long long value = 0;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
      if (ec != std::errc() || ptr != part.data() + part.size()) value = 0;
      if (!out.empty()) out += ':';
      out += fmt::format("{:x}", value);
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> lease_from_text(std::string_view text, std::string_view hostname) {
  // Plain flags rather than optionals: the name and address of the lease block being read.
  std::string_view name, address;
  bool has_name = false, has_address = false, has_best = false;
  std::uint64_t best_time = 0;
  std::string best;
  for (auto raw : lines_of(text)) {
    auto line = trim(raw);
    // Forgets the last block's name and address, so that a block lacking one can't borrow it from
    // its neighbour.
    if (line == "{") {
      has_name = has_address = false;
    } else if (starts_with(line, "name=")) {
      name = line.substr(5);
      has_name = true;
    } else if (starts_with(line, "ip_address=")) {
      address = line.substr(11);
      has_address = true;
    } else if (starts_with(line, "lease=0x")) {
      auto hex = line.substr(8);
      std::uint64_t time = 0;
      auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), time, 16);
      bool reads = !hex.empty() && ec == std::errc() && ptr == hex.data() + hex.size();
      // A block is judged at its lease line, so its name and address must come before that, as
      // lease_record writes them. With times 0x10 and 0x20 for one name the second wins; has_best
      // lets even a time of 0 count while nothing else is held.
      if (has_name && name == hostname && has_address && reads && (!has_best || time > best_time)) {
        has_best = true;
        best_time = time;
        best = std::string(address);
      }
    }
  }
  if (has_best) return best;
  return std::nullopt;
}

std::optional<std::string> arp_match(std::string_view output, std::string_view normalised_mac) {
  // The spaces at both ends make only a whole address match: "2:54:0:a:b:c" isn't found inside
  // "52:54:0:a:b:c".
  std::string needle = fmt::format(" at {} ", normalised_mac);
  for (auto line : lines_of(output)) {
    if (line.find(needle) == std::string_view::npos) continue;
    auto open = line.find('(');
    if (open == std::string_view::npos) continue;
    auto close = line.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    return std::string(line.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

std::optional<std::string> lease_ip(const std::optional<std::string>& hostname,
                                    const std::string& mac, const AddressSources& sources) {
  if (hostname) {
    std::ifstream in(sources.lease_file, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto found = lease_from_text(core::to_utf8_lossy(text), *hostname)) return found;
    }
  }
  auto output = platform::run_capturing(sources.arp.string(), {"-an"});
  if (!output) return std::nullopt;
  return arp_match(core::to_utf8_lossy(*output), normalise_mac(mac));
}

std::string lease_record(std::string_view hostname, std::string_view address, std::string_view mac,
                         std::uint64_t lease_time) {
  return fmt::format("{{\n\tname={}\n\tip_address={}\n\thw_address=1,{}\n\tlease=0x{:x}\n}}\n",
                     hostname, address, normalise_mac(mac), lease_time);
}

bool write_lease_file(const std::filesystem::path& file, std::string_view record) {
  auto temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << record;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is seen
    // before the rename replaces the old file.
    out.close();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  return !ec;
}

std::chrono::duration<double> next_poll_delay(std::chrono::duration<double> delay) {
  // From 0.5 s the waits grow to 0.75, 1.125, 1.6875 and 2.53125 s; the next would be about 3.8 s
  // and is cut to 3.
  auto next = delay * 1.5;
  return next > std::chrono::duration<double>(3.0) ? std::chrono::duration<double>(3.0) : next;
}

void report_ip(std::function<std::optional<std::string>()> lookup, std::function<void()> probe,
               std::function<void(std::string)> found) {
  // The thread is detached and ends only once lookup answers, so whatever the three functions
  // capture must live that long. found runs on this thread.
  std::thread([lookup = std::move(lookup), probe = std::move(probe), found = std::move(found)] {
    std::chrono::duration<double> delay(0.5);
    for (;;) {
      if (probe) probe();
      if (auto address = lookup()) {
        found(*address);
        return;
      }
      std::this_thread::sleep_for(delay);
      delay = next_poll_delay(delay);
    }
  }).detach();
}

}  // namespace ot::vmrunner
