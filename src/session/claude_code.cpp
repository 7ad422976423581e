// Claude Code names its project folders after the working folder and may shorten long names
// with a suffix of its own; only the rules it is known to keep are relied on here.
#include "session/claude_code.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "api/api_state.hpp"
#include "api/wait_ready.hpp"
#include "cmdlog/command_log.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/utf8.hpp"
#include "terminals/ptys.hpp"

namespace ot::session {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPrefixBytes = 200;
constexpr std::int64_t kSlackMs = 10'000;
constexpr std::int64_t kResumedPenalty = 1'000'000'000'000;
constexpr std::int64_t kClearLeadMs = 30'000;

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void add_once(std::vector<fs::path>& out, const fs::path& p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> claude_projects_dir() {
  if (auto v = core::env_utf8_nonempty("OT_CLAUDE_PROJECTS")) return fs::path(*v);
  if (auto v = core::env_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*v) / "projects";
  if (auto v = core::env_nonempty("HOME")) return fs::path(*v) / ".claude" / "projects";
  return std::nullopt;
}

std::string claude_project_name(std::string_view folder) {
  std::string out;
  for (char32_t c : core::code_points(folder)) {
    if (is_ascii_alnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(c > 0xFFFF ? "--" : "-");
    }
  }
  return out;
}

std::vector<fs::path> claude_project_dirs(const fs::path& projects, const std::string& folder) {
  std::vector<std::string> candidates{folder};
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(folder), ec);
  if (!ec && real.string() != folder) candidates.push_back(real.string());

  std::vector<fs::path> out;
  for (const std::string& c : candidates) {
    const std::string name = claude_project_name(c);
    if (name.empty()) continue;
    if (is_dir(projects / name)) {
      add_once(out, projects / name);
    } else if (name.size() > kPrefixBytes) {
      const std::string prefix = name.substr(0, kPrefixBytes) + "-";
      std::error_code list_ec;
      fs::directory_iterator it(projects, list_ec);
      if (list_ec) continue;
      for (; it != fs::directory_iterator(); it.increment(list_ec)) {
        if (list_ec) break;
        const std::string entry = it->path().filename().string();
        if (entry.starts_with(prefix)) add_once(out, it->path());
      }
    }
  }
  return out;
}

std::vector<ConvFile> claude_conversation_files(const std::vector<fs::path>& dirs,
                                                const platform::FileTimesSource& times) {
  std::vector<ConvFile> out;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".jsonl")) continue;
      const std::string id = name.substr(0, name.size() - 6);
      if (!cmdlog::is_uuid(id)) continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(it->path(), type_ec)) continue;
      auto t = times.times(it->path());
      if (!t) continue;
      out.push_back({id, t->first_ms, t->last_ms});
    }
  }
  return out;
}

std::optional<Conv> claude_match(const fs::path& projects, const cmdlog::ClaudeRun& run,
                                 std::int64_t now, const platform::FileTimesSource& times) {
  const auto files = claude_conversation_files(claude_project_dirs(projects, run.cwd), times);
  const std::int64_t finish = run.ended.value_or(now);
  Conv conv;
  conv.cwd = run.cwd;
  conv.running = !run.ended;
  if (run.id) {
    conv.id = *run.id;
    conv.confidence = "explicit";
    conv.candidates = 1;
    auto found = std::find_if(files.begin(), files.end(),
                              [&](const ConvFile& f) { return f.id == *run.id; });
    if (found != files.end()) {
      conv.first_active = found->first_active;
      conv.last_active = found->last_active;
    } else {
      conv.last_active = finish;
    }
    return conv;
  }

  struct Scored {
    std::int64_t score;
    const ConvFile* file;
  };
  std::vector<Scored> scored;
  for (const ConvFile& f : files) {
    if (f.first_active > finish + kSlackMs || f.last_active < run.started - kSlackMs) continue;
    const std::int64_t score = f.first_active < run.started - kSlackMs
                                   ? std::llabs(finish - f.last_active) + kResumedPenalty
                                   : std::llabs(f.first_active - run.started);
    scored.push_back({score, &f});
  }
  if (scored.empty()) return std::nullopt;
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score < b.score; });
  conv.id = scored[0].file->id;
  conv.first_active = scored[0].file->first_active;
  conv.last_active = scored[0].file->last_active;
  conv.candidates = static_cast<std::uint32_t>(scored.size());
  if (scored.size() == 1) {
    conv.confidence = "high";
  } else if (scored[1].score - scored[0].score > kClearLeadMs) {
    conv.confidence = "medium";
  } else {
    conv.confidence = "low";
  }
  return conv;
}

std::optional<std::string> claude_resume_command(std::string_view id) {
  if (!cmdlog::is_uuid(id)) return std::nullopt;
  std::string program = "claude";
  if (auto bin = core::env_utf8_nonempty("OT_CLAUDE_BIN")) {
    program = "'";
    for (char c : *bin) {
      if (c == '\'') {
        program += "'\\''";
      } else {
        program.push_back(c);
      }
    }
    program += "'";
  }
  return program + " --resume " + std::string(id);
}

std::set<std::string> running_claude_convs(shell::App& app) {
  std::set<std::string> out;
  auto log = app.state().get<cmdlog::CommandLog>();
  auto projects = claude_projects_dir();
  if (!log || !projects) return out;
  auto ptys = app.state().get<terminals::Ptys>();
  const auto now = static_cast<std::int64_t>(core::now_ms());
  for (const auto& [terminal, run] : log->open_claude_runs()) {
    if (!ptys || !terminals::pty_lookup(*ptys, terminal)) continue;
    if (auto conv = claude_match(*projects, run, now)) out.insert(conv->id);
  }
  return out;
}

void type_resume_when_settled(shell::App& app, std::uint32_t terminal, std::string command) {
  std::thread([&app, terminal, command = std::move(command)] {
    // Without the control API there is no record of settled terminals to wait on; a fixed
    // pause gives the shell's start-up files time to run.
    if (auto api = app.state().get<api::ApiState>()) {
      api::wait_ready(app, *api, terminal);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    auto ptys = app.state().get<terminals::Ptys>();
    if (ptys) (void)terminals::pty_send(*ptys, terminal, command + "\r");
  }).detach();
}

}  // namespace ot::session
