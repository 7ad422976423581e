// The daemon under systemd, kept thin: the install writes a unit file beside the programs, and
// registering is enabling that file (systemd links it in), which also starts the daemon; polkit
// asks the person when the app doesn't run as root. There is no approval step and no disk
// access list here, so the two pages open nothing.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/registrar.hpp"

namespace ot::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnitName = "com.vantrel.ombrelterminal.auditor.service";
// Enabling may wait on the person typing a password for polkit.
constexpr auto kChangeLimit = 120s;
constexpr auto kStatusLimit = 10s;

std::string trimmed(std::string_view text) {
  return std::string(core::trim_ascii_space(text));
}

// The last line that says something: systemctl puts its reason there.
std::string last_line(std::string_view text) {
  std::string last;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto line = trimmed(text.substr(start, end - start)); !line.empty()) last = line;
    start = end + 1;
  }
  return last;
}

bool says_no_unit(std::string_view text) {
  return text.find("does not exist") != std::string_view::npos ||
         text.find("No such file or directory") != std::string_view::npos ||
         text.find("not-found") != std::string_view::npos;
}

// What a folder or file looked like; a link made or removed in a folder changes its times.
struct Look {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  off_t size = 0;

  static Look of(const std::filesystem::path& path) {
    Look look;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return look;
    look.exists = true;
    look.dev = st.st_dev;
    look.ino = st.st_ino;
    look.mtime = st.st_mtim;
    look.ctime = st.st_ctim;
    look.size = st.st_size;
    return look;
  }
  bool operator==(const Look& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
  }
};

class SystemdRegistrar final : public Registrar {
 public:
  SystemdRegistrar(std::filesystem::path unit_file, std::filesystem::path systemctl,
                   SystemdWatch watch)
      : unit_file_(std::move(unit_file)),
        systemctl_(std::move(systemctl)),
        watch_(std::move(watch)) {
    watch_.paths.push_back(unit_file_);
  }

  // The status is asked every few seconds for as long as the app runs, and a run of systemctl
  // costs far more than the answer is worth while nothing changed: a definite answer is kept
  // until a folder systemd reads enablement from (or the unit file) changes, the app changes
  // the registration itself, or it has grown old.
  DaemonStatus status() override {
    std::vector<Look> looks;
    looks.reserve(watch_.paths.size());
    for (const auto& path : watch_.paths) looks.push_back(Look::of(path));
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(cache_mutex_);
      if (cached_ && cached_->looks == looks && now - cached_->at < watch_.max_age) {
        return cached_->status;
      }
    }
    const DaemonStatus status = ask();
    std::lock_guard lock(cache_mutex_);
    if (status == DaemonStatus::Unknown) {
      cached_.reset();
    } else {
      cached_ = Cached{status, std::move(looks), now};
    }
    return status;
  }

  std::optional<RegistrarError> register_daemon() override {
    forget();
    return change({"enable", "--now", unit_file_.string()}, false);
  }

  std::optional<RegistrarError> unregister_daemon() override {
    forget();
    return change({"disable", "--now", std::string(kUnitName)}, true);
  }

  void open_login_items() override {}
  void open_full_disk_access(const std::optional<std::filesystem::path>&) override {}

 private:
  struct Cached {
    DaemonStatus status;
    std::vector<Look> looks;
    std::chrono::steady_clock::time_point at;
  };

  void forget() {
    std::lock_guard lock(cache_mutex_);
    cached_.reset();
  }

  DaemonStatus ask() {
    auto run = systemctl({"is-enabled", std::string(kUnitName)}, kStatusLimit);
    if (!run || run->timed_out) return DaemonStatus::Unknown;
    // The state is a line of its own; warnings of systemctl's may come before or after it.
    std::string_view rest = run->output;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string line = trimmed(rest.substr(0, end));
      if (line == "enabled") return DaemonStatus::Enabled;
      if (line == "disabled") return DaemonStatus::NotRegistered;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (says_no_unit(run->output)) return DaemonStatus::NotFound;
    return DaemonStatus::Unknown;
  }

  std::expected<CapturedRun, std::string> systemctl(const std::vector<std::string>& args,
                                                    std::chrono::milliseconds limit) {
    return run_capturing_checked(systemctl_.string(), args, limit, /*join_stderr=*/true);
  }

  std::optional<RegistrarError> change(const std::vector<std::string>& args, bool missing_is_6) {
    auto run = systemctl(args, kChangeLimit);
    if (!run) {
      return RegistrarError{kRegistrarFailed,
                            "couldn't run " + systemctl_.string() + ": " + run.error()};
    }
    if (run->timed_out) {
      return RegistrarError{kRegistrarFailed, "systemctl didn't finish in time"};
    }
    if (run->end && run->end->exited() && run->end->exit_code() == 0) return std::nullopt;
    std::string text = last_line(run->output);
    if (text.empty()) {
      text = "systemctl ended with " + (run->end ? run->end->describe() : std::string("no status"));
    }
    const int code =
        missing_is_6 && says_no_unit(run->output) ? kRegistrarNotFound : kRegistrarFailed;
    return RegistrarError{code, std::move(text)};
  }

  const std::filesystem::path unit_file_;
  const std::filesystem::path systemctl_;
  SystemdWatch watch_;
  std::mutex cache_mutex_;
  std::optional<Cached> cached_;
};

}  // namespace

std::string_view daemon_description_name() {
  return kUnitName;
}

bool daemon_system_supported() {
  return true;
}

SystemdWatch SystemdWatch::system() {
  // Where systemd looks for unit files and the links that enable them, for the system manager;
  // the unit is wanted by multi-user.target.
  return {{"/etc/systemd/system", "/etc/systemd/system/multi-user.target.wants",
           "/etc/systemd/system.control", "/run/systemd/system", "/run/systemd/system.control",
           "/run/systemd/transient", "/run/systemd/generator", "/usr/lib/systemd/system",
           "/lib/systemd/system"},
          std::chrono::seconds(60)};
}

std::unique_ptr<Registrar> system_registrar(std::filesystem::path description,
                                            std::optional<std::filesystem::path> tool,
                                            std::optional<SystemdWatch> watch) {
  return std::make_unique<SystemdRegistrar>(std::move(description),
                                            tool.value_or("/usr/bin/systemctl"),
                                            watch.value_or(SystemdWatch::system()));
}

}  // namespace ot::platform
