// The hub: the one thread that turns queued events and packets into the stream's lines. It
// attributes each process to the served user and to the terminal application, drops what isn't
// theirs, deduplicates file events, rate-limits security events and hides other users' home
// folders. Its state belongs to the hub thread alone; the queue is the only way in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit-helper/eslog.hpp"
#include "audit-helper/flows.hpp"
#include "audit-helper/queue.hpp"
#include "platform/process_table.hpp"

namespace ot::audit_helper {

inline constexpr std::size_t kHubQueueMessages = 65536;

struct PacketMessage {
  std::int64_t ts = 0;
  std::vector<std::uint8_t> bytes;
  // The record's process and its uid, when the capture had them from the kernel.
  std::optional<std::pair<std::int32_t, std::uint32_t>> owner = std::nullopt;
};
struct FlushMessage {};
using HubMessage = std::variant<EsEvent, PacketMessage, FlushMessage, SocketEnded>;

struct ProcInfo {
  bool under_app = false;
  bool is_app = false;
  bool is_own = false;
  std::optional<std::int64_t> expiry;
};

struct HubOptions {
  std::uint32_t served_uid = 0;
  bool replay = false;
  const platform::ProcessTable* processes = &platform::system_process_table();
  std::function<std::int64_t()> now_ms;  // wall clock; helper_now_ms when empty
  // The served user's login name and home; looked up by run_hub when not given.
  std::optional<platform::UserEntry> user;
};

class Hub {
 public:
  explicit Hub(HubOptions options);

  // Handles one message; its lines (if any) are appended to `out` in order.
  void handle(const HubMessage& message, std::vector<std::string>& out);
  // The periodic upkeep at wall-clock time now: flows first (their lines go to out), then the
  // caches.
  void sweep(std::int64_t now, std::vector<std::string>& out);

  ProcInfo process_info(std::uint32_t pid);
  ProcInfo process_info_of_record(const ProcessRecord& record);
  bool is_served_user_process(std::int64_t pid, std::int64_t now);
  std::optional<std::string> process_path(std::uint32_t pid) const;

  std::size_t proc_info_cache_size() const { return proc_info_cache_.size(); }
  std::size_t file_dedup_size() const { return file_dedup_.size(); }
  const FlowTracker& flows() const { return flows_; }

 private:
  struct UidEntry {
    std::uint32_t ruid = 0;
    std::uint32_t euid = 0;
    std::optional<std::int64_t> expiry;
  };
  struct RateWindow {
    std::int64_t start = 0;
    std::uint32_t count = 0;
  };

  bool served(const ProcessRecord& p) const;
  void handle_event(const EsEvent& event, std::vector<std::string>& out);
  std::optional<std::string> file_line(const EsEvent& event, const FileEvent& file);
  std::optional<std::string> sec_line(const EsEvent& event, const SecEvent& sec);

  HubOptions options_;
  std::string user_name_;
  std::string home_;
  std::unordered_map<std::uint32_t, ProcInfo> proc_info_cache_;
  std::unordered_map<std::uint32_t, UidEntry> uid_cache_;
  std::map<std::tuple<std::uint32_t, std::string, std::string>, std::int64_t> file_dedup_;
  std::map<std::pair<std::uint32_t, std::string>, RateWindow> sec_rate_;
  FlowTracker flows_;
};

// The hub thread's body: returns once every sender has gone.
void run_hub(HubOptions options, Receiver<HubMessage> receiver,
             const std::function<void(const std::string&)>& broadcast);

// Rewrites other users' home folder names in every string of value to "(another user)".
void redact_other_users(nlohmann::json& value, std::string_view home);

std::string_view path_file_name(std::string_view path);

}  // namespace ot::audit_helper
