// Tabs tile at most six conversations so each terminal stays usable on one screen.
#include "session/claude_plan.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "session/history_listing.hpp"

namespace ot::session {

using json = nlohmann::json;

namespace {

constexpr std::size_t kTiledChunk = 6;

json layout_range(const std::vector<json>& panes, std::size_t begin, std::size_t end,
                  const std::string& dir) {
  const std::size_t n = end - begin;
  if (n == 0) return json::object();
  if (n == 1) return panes[begin];
  const std::size_t half = (n + 1) / 2;
  const std::string other = dir == "row" ? "col" : "row";
  const double ratio =
      std::round(static_cast<double>(half) / static_cast<double>(n) * 10000.0) / 10000.0;
  return {{"dir", dir},
          {"ratio", ratio},
          {"a", layout_range(panes, begin, begin + half, other)},
          {"b", layout_range(panes, begin + half, end, other)}};
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

json layout_tree(const std::vector<json>& panes, const std::string& dir) {
  return layout_range(panes, 0, panes.size(), dir);
}

std::string folder_name(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

json claude_plan(History& history, bool separate,
                 const std::optional<std::vector<std::string>>& ids, bool sandbox_only,
                 double since_hours) {
  const auto now = static_cast<std::int64_t>(core::now_ms());
  const double hours = std::clamp(std::isfinite(since_hours) ? since_hours : 0.0, 0.01, 87'600.0);
  const std::int64_t cutoff = now - static_cast<std::int64_t>(hours * 3'600'000.0);

  json skipped = json::array();
  struct Group {
    json sandbox;
    std::vector<const ConvRecord*> records;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_key;
  const auto records = collect_claude_convs(history, true, cutoff);
  for (const ConvRecord& r : records) {
    if (ids && std::find(ids->begin(), ids->end(), r.conv.id) == ids->end()) continue;
    const auto kind = json_kind(r.sandbox);
    const char* reason = nullptr;
    if (r.open_now) {
      reason = "already running in a terminal";
    } else if (kind == "vm") {
      reason = "ran in a Linux VM session (reopen that session instead: its VM resumes as it was)";
    } else if (sandbox_only && kind != "light") {
      reason = "not from a sandbox session (this agent may only use sandbox sessions)";
    } else if (!is_folder(r.conv.cwd)) {
      reason = "its folder no longer exists";
    }
    if (reason) {
      skipped.push_back({{"id", r.conv.id}, {"cwd", r.conv.cwd}, {"reason", reason}});
      continue;
    }
    json sandbox = nullptr;
    if (kind == "light") {
      sandbox = r.sandbox;
      if (sandbox_only) restrict_sandbox_spec(sandbox);
    }
    const std::string key = sandbox.is_null() ? std::string() : sandbox.dump();
    auto [it, fresh] = by_key.emplace(key, groups.size());
    if (fresh) groups.push_back({sandbox, {}});
    groups[it->second].records.push_back(&r);
  }

  json tabs = json::array();
  const std::size_t chunk = separate ? 1 : kTiledChunk;
  for (const Group& g : groups) {
    const std::size_t chunks = (g.records.size() + chunk - 1) / chunk;
    for (std::size_t c = 0; c < chunks; ++c) {
      std::vector<json> panes;
      const std::size_t end = std::min(g.records.size(), (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < end; ++i) {
        const Conv& conv = g.records[i]->conv;
        panes.push_back({{"cwd", conv.cwd},
                         {"name", "claude \u00b7 " + folder_name(conv.cwd)},
                         {"resume", conv.id},
                         {"claude", json::array({json(conv_to_json(conv))})}});
      }
      std::string name;
      if (separate) {
        name = "claude \u00b7 " + folder_name(g.records[c]->conv.cwd);
      } else {
        name = "Claude (resumed)";
        if (!g.sandbox.is_null()) name += " \u00b7 sandbox";
        if (chunks > 1) name += " " + std::to_string(c + 1);
      }
      tabs.push_back({{"uid", core::random_token()},
                      {"name", name},
                      {"sandbox", g.sandbox},
                      {"tree", layout_tree(panes, "row")},
                      {"focus", 0},
                      {"zoomed", -1}});
    }
  }
  return {{"tabs", std::move(tabs)}, {"skipped", std::move(skipped)}};
}

}  // namespace ot::session
