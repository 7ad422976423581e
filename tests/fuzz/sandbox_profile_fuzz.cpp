// Fuzz target for the sandbox profile reader and the mount plan made from what it accepts: no
// text crashes either; an accepted profile always starts by allowing everything, and every
// mount lands on an absolute path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox/mount_plan.hpp"
#include "sandbox/profile_reader.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rules = ot::sandbox::read_profile(text);
  if (!rules) {
    check(!rules.error().empty() && rules.error().find('\n') == std::string::npos);
    return 0;
  }
  check(rules->front().operation == ot::sandbox::RuleOperation::Default);
  ot::sandbox::HostFacts facts;
  // A host where every path is a folder holding one file of every name asked about.
  facts.kind = [](const std::string& path) {
    return path.ends_with(".sock") ? ot::sandbox::PathKind::Other : ot::sandbox::PathKind::Folder;
  };
  facts.entries = [](const std::string&) { return std::vector<std::string>{".zcompdump-x", "a"}; };
  facts.real_path = [](const std::string& path) { return std::optional<std::string>(path); };
  facts.tmpdir = "/var/tmp/x";
  facts.runtime_dir = "/run/user/1";
  facts.session_bus = "/run/user/1/bus";
  const auto plan = ot::sandbox::plan_mounts(*rules, facts);
  if (plan) {
    for (const auto& op : plan->ops) check(!op.path.empty() && op.path.front() == '/');
  }
  return 0;
}
