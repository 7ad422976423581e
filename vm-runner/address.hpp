// The guest's IPv4 address: read from the host's lease file by host name, else from the ARP
// table by MAC address, and reported once as the "running" event by a background poll. On this
// host the runner itself keeps the lease file, writing the guest's lease once its ssh answers.
// lease_ip is blocking and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ot::vmrunner {

// "52:54:00:0A:0B:0C" -> "52:54:0:a:b:c", the form the ARP table prints.
std::string normalise_mac(std::string_view mac);

// The address of the newest lease (greatest lease time, the first of equals) named hostname.
std::optional<std::string> lease_from_text(std::string_view text, std::string_view hostname);
// The address in brackets on the first line holding " at <mac> ".
std::optional<std::string> arp_match(std::string_view output, std::string_view normalised_mac);

struct AddressSources {
  std::filesystem::path lease_file;
  std::filesystem::path arp;
};

std::optional<std::string> lease_ip(const std::optional<std::string>& hostname,
                                    const std::string& mac, const AddressSources& sources);

// One lease block as the lease file holds it.
std::string lease_record(std::string_view hostname, std::string_view address, std::string_view mac,
                         std::uint64_t lease_time);
// Writes the file holding that one block (through a temporary file and a rename).
bool write_lease_file(const std::filesystem::path& file, std::string_view record);

// The waits between asks: 0.5 s, then each 1.5 times the last, at most 3 s.
std::chrono::duration<double> next_poll_delay(std::chrono::duration<double> delay);

// Starts the poll on a thread of its own and returns at once: asks lookup until it answers,
// then calls found with the address once. probe is called before each ask.
void report_ip(std::function<std::optional<std::string>()> lookup, std::function<void()> probe,
               std::function<void(std::string)> found);

}  // namespace ot::vmrunner
