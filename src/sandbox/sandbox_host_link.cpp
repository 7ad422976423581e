#include "sandbox/sandbox_host_link.hpp"

#include "core/data_dir.hpp"
#include "platform/proc_facts.hpp"
#include "sandbox/prepare_sandbox.hpp"

namespace ot::sandbox {
namespace {

class SandboxHostLink final : public terminals::SandboxHost {
 public:
  std::expected<terminals::SandboxLaunch, std::string> prepare_sandbox(
      const SandboxSpec& spec, const terminals::SandboxInputs& inputs) override {
    auto prepared = sandbox::prepare_sandbox(
        spec, {inputs.home, inputs.data_dir, core::api_dir(), inputs.tty, inputs.blocked_sockets});
    if (!prepared) return std::unexpected(prepared.error());
    auto exe = platform::own_executable();
    if (!exe) return std::unexpected(exe.error());
    terminals::SandboxLaunch launch;
    launch.launcher = std::move(*exe);
    launch.launcher_args = {kSandboxExecFlag, "-p", std::move(prepared->profile)};
    launch.scratch = std::move(prepared->scratch);
    launch.allows_folder = std::move(prepared->allows_folder);
    return launch;
  }
};

}  // namespace

std::shared_ptr<terminals::SandboxHost> sandbox_host() {
  return std::make_shared<SandboxHostLink>();
}

}  // namespace ot::sandbox
