/*
 * Adapts the sandbox's preparation to the interface the terminals use: it checks and builds the
 * profile first, then finds the launcher, and moves both results into one launch description.
 * Either failure is passed on as its text, with no launch returned.
 */
#include "sandbox/sandbox_host_link.hpp"

#include "core/data_dir.hpp"
#include "platform/proc_facts.hpp"
#include "sandbox/prepare_sandbox.hpp"

namespace ot::sandbox {
namespace {

class SandboxHostLink final : public terminals::SandboxHost {
 public:
  explicit SandboxHostLink(std::optional<std::string> launcher) : launcher_(std::move(launcher)) {}

  std::expected<terminals::SandboxLaunch, std::string> prepare_sandbox(
      const SandboxSpec& spec, const terminals::SandboxInputs& inputs) override {
    // The namespace is needed: inside this class the plain name means the method itself.
    auto prepared = sandbox::prepare_sandbox(
        spec, {inputs.home, inputs.data_dir, core::api_dir(), inputs.tty, inputs.blocked_sockets});
    if (!prepared) return std::unexpected(prepared.error());
    auto exe = launcher_ ? std::expected<std::string, std::string>(*launcher_)
                         : platform::own_executable();
    if (!exe) return std::unexpected(exe.error());
    terminals::SandboxLaunch launch;
    launch.launcher = std::move(*exe);
    // The order is what sandbox_exec expects: "-p", then the profile text, with the program to run
    // after them.
    launch.launcher_args = {kSandboxExecFlag, "-p", std::move(prepared->profile)};
    launch.scratch = std::move(prepared->scratch);
    launch.allows_folder = std::move(prepared->allows_folder);
    return launch;
  }

 private:
  const std::optional<std::string> launcher_;
};

}  // namespace

std::shared_ptr<terminals::SandboxHost> sandbox_host(std::optional<std::string> launcher) {
  return std::make_shared<SandboxHostLink>(std::move(launcher));
}

}  // namespace ot::sandbox
