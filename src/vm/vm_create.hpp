// Making a VM folder from a VmSpec: the shared Debian base image (fetched and checked once per
// VM root), the VM's copy-on-write disk, its ssh key, the cloud-init seed, config.json and
// spec.json, made in vms/<id>.new and renamed into place when complete. Called on a VM's start
// thread (never the main thread: it blocks for the whole download and build).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vm/vm_spec.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

// The folder of the Debian cloud images that VMs are made from; it holds SHA512SUMS and the
// archives debian-13-genericcloud-<arch>.tar.xz.
inline constexpr std::string_view kDebianImageBase =
    "https://cloud.debian.org/images/cloud/trixie/latest";

// Returns the VM's folder (vms/<id> under the VM root), at once when it already has config.json;
// otherwise fetches the base image if the root has none and builds the folder, publishing
// "downloading" and "creating" statuses through vms. The error is the sentence to show; a failed
// build leaves only vms/<id>.new behind. An id that fails valid_vm_id is refused ("bad VM id").
// image_base: where SHA512SUMS and the archive are fetched (tests point it at a loopback server;
// plain http is spoken only for an http:// base).
std::expected<std::filesystem::path, std::string> create_vm(
    Vms& vms, const VmSpec& spec, std::string_view image_base = kDebianImageBase);

// The pieces of the folder, exposed for tests.

// A program that making a VM runs, and the Debian package that brings it.
struct VmTool {
  const char* path;
  const char* package;
};
// The first of `tools` that isn't there, as the sentence to show ("<path> is missing (install
// <package>)"); nullopt when all are. Checked before the base image is fetched, so a missing
// program is named before minutes of download rather than after.
std::optional<std::string> missing_vm_tool(std::span<const VmTool> tools);

// "52:54:00:" and three bytes of a hash of the id: stable for the VM, unlikely to collide.
std::string vm_mac_address(std::string_view id);
// "ovm-" and the id's first eight characters.
std::string vm_host_name(std::string_view id);
// USER when it is a plain account name, else "user".
std::string guest_user_name();
// The person's uid, so shared files keep their owner; 1000 for root, whose uid the guest's root
// already holds.
unsigned guest_user_id();

// What the spec's shares become: config.json's share list and the seed's mount and folder lines.
struct VmSharePlan {
  nlohmann::json config_shares = nlohmann::json::array();
  std::string mounts_block;  // empty without a mounted share
  std::string folder_lines;  // ends with the mount-all line
};
// Resolves every share to its canonical path; fails with "folder not found: <path>" or
// "can't share <path>" (the path as the spec holds it).
std::expected<VmSharePlan, std::string> plan_vm_shares(const std::vector<VmShare>& shares);

struct GuestSetup {
  std::string host_name;
  std::string user_name;
  unsigned uid = 0;
  std::string key_text;  // the public key line
  bool network = true;
};
std::string vm_user_data(const GuestSetup& guest, const VmSharePlan& shares);
std::string vm_meta_data(std::string_view id);
// config.json's text: keys in byte order, two-space indent, sizes clamped.
std::string vm_config_json(const VmSpec& spec, const VmSharePlan& shares);

}  // namespace ot::vm
