#include "vm/vm_create.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/host_facts.hpp"
#include "platform/https_get.hpp"
#include "vm/run_checked.hpp"

namespace ot::vm {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMountedShares = 16;
constexpr std::uint64_t kDiskBytes = 21474836480ull;  // 20 GiB, allocated as the guest writes
constexpr std::uint64_t kSumsMaxBytes = 1 << 20;
constexpr std::uint64_t kArchiveMaxBytes = 8ull << 30;

constexpr const char* kQemuImg = "/usr/bin/qemu-img";
constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kXorriso = "/usr/bin/xorriso";
constexpr const char* kSha512sum = "/usr/bin/sha512sum";
constexpr const char* kTar = "/usr/bin/tar";
// The archive is a .tar.xz: tar runs xz to unpack it.
constexpr VmTool kVmTools[] = {{kQemuImg, "qemu-utils"},       {kXorriso, "xorriso"},
                               {kSshKeygen, "openssh-client"}, {kTar, "tar"},
                               {"/usr/bin/xz", "xz-utils"},    {kSha512sum, "coreutils"}};

// Creations of different VMs share images/ and its download folder: one download at a time.
std::mutex& download_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string archive_name(std::string_view arch) {
  return fmt::format("debian-13-genericcloud-{}.tar.xz", arch);
}

std::string base_image_name(std::string_view arch) {
  return fmt::format("debian-13-{}.raw", arch);
}

std::string first_word(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  const auto end = text.find_first_of(kSpace, start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string trimmed(std::string_view text) {
  return std::string(core::trim_ascii_space(text));
}

// The digest the checksum list gives for file, or none when no line names it.
std::optional<std::string> listed_digest(std::string_view list, std::string_view file) {
  const std::string ending = "  " + std::string(file);
  std::size_t at = 0;
  while (at <= list.size()) {
    auto end = list.find('\n', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(ending)) {
      std::string word = first_word(line);
      if (word.empty()) return std::nullopt;
      return word;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::expected<platform::HttpsResponse, std::string> download(
    const std::string& url, std::uint64_t max_bytes,
    const std::optional<fs::path>& into = std::nullopt) {
  platform::HttpsRequest request;
  request.url = url;
  request.user_agent = "Ombrel Terminal";
  request.max_redirects = 5;
  request.connect_timeout_s = 30;
  request.stall_timeout_s = 60;
  request.max_bytes = max_bytes;
  request.too_large = "couldn't download " + url + ": the file is larger than expected";
  request.allow_http = url.starts_with("http://");
  request.body_file = into;
  auto response = platform::https_get(request);
  if (!response) return std::unexpected("couldn't download " + url + ": " + response.error());
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("couldn't download " + url + ": " +
                           platform::status_line(response->status));
  }
  return response;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Fetches, checks and unpacks the base image unless it is there; vms gets the statuses of id.
std::expected<void, std::string> get_base_image(Vms& vms, const std::string& id,
                                                const fs::path& images, std::string_view base,
                                                std::string_view arch) {
  std::lock_guard lock(download_mutex());
  const fs::path image = images / base_image_name(arch);
  std::error_code error;
  // Another creation may have fetched it while this one waited for the lock.
  if (fs::exists(fs::status(image, error))) return {};

  vms.set_vm_status(id, json{{"state", "downloading"},
                             {"detail", "Downloading Debian 13 (about 200 MB, once)…"}});
  const fs::path work = images / "download";
  remove_quietly(work);
  if (!fs::create_directories(work, error) && error) return std::unexpected(error.message());

  const std::string folder = std::string(base) + (base.ends_with('/') ? "" : "/");
  auto sums = download(folder + "SHA512SUMS", kSumsMaxBytes);
  if (!sums) return std::unexpected(sums.error());
  const std::string archive_file = archive_name(arch);
  auto expected = listed_digest(sums->body, archive_file);
  if (!expected)
    return std::unexpected(std::string("Debian's checksum list doesn't list the image"));

  const fs::path archive = work / archive_file;
  if (auto got = download(folder + archive_file, kArchiveMaxBytes, archive); !got) {
    return std::unexpected(got.error());
  }
  vms.set_vm_status(id, json{{"state", "downloading"}, {"detail", "Verifying the image…"}});
  // -z: the line ends with NUL and the name is never escaped, so the digest is the first word
  // whatever the path holds.
  auto sum = run_checked(kSha512sum, {"-z", archive.string()});
  if (!sum) return std::unexpected(sum.error());
  if (first_word(*sum) != *expected) {
    remove_quietly(work);
    return std::unexpected(
        std::string("the downloaded Debian image failed its SHA-512 check; not used"));
  }
  if (auto unpacked =
          run_checked(kTar, {"-xJf", archive.string(), "-C", work.string(), "disk.raw"});
      !unpacked) {
    return std::unexpected(unpacked.error());
  }
  // Only a plain file becomes the base image: every VM disk reads through it.
  const fs::path raw = work / "disk.raw";
  if (!fs::is_regular_file(fs::symlink_status(raw, error))) {
    return std::unexpected(std::string("the Debian image archive holds no disk image"));
  }
  fs::rename(raw, image, error);
  if (error) return std::unexpected(error.message());
  remove_quietly(work);
  return {};
}

// Quotes, line breaks and other control characters would break out of the seed's lines, which
// run as root in the guest.
bool shareable_text(std::string_view path) {
  if (!core::is_utf8(path)) return false;
  for (char32_t c : core::code_points(path)) {
    if (c == U'"' || c == U'\'' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

// Inside a YAML double-quoted scalar a backslash starts an escape: each one is doubled so the
// reader gives it back as written.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The mount table's own escapes: a space would end the field, and a backslash starts an escape.
std::string mount_table_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\040";
    } else if (c == '\\') {
      out += "\\134";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<fs::path> canonical_of(const std::string& path) {
  std::error_code error;
  fs::path found = fs::canonical(path, error);
  if (error) return std::nullopt;
  return found;
}

std::expected<void, std::string> write_file_in(const fs::path& folder, const char* name,
                                               std::string_view text) {
  return core::write_exclusive_file(folder / name, text, 0600);
}

}  // namespace

std::string vm_mac_address(std::string_view id) {
  std::uint32_t h = 0;
  for (unsigned char b : id) h = h * 33u + b;
  return fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
}

std::string vm_host_name(std::string_view id) {
  return "ovm-" + vm_id_prefix(id);
}

std::string guest_user_name() {
  // The name goes unquoted into the seed and names the guest's home folder: only a plain
  // account name is taken.
  auto user = core::env_utf8("USER");
  if (!user || user->empty() || user->size() > 32 || user->front() == '-' || user->front() == '.') {
    return "user";
  }
  for (char c : *user) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return "user";
  }
  // The guest's root account exists already and takes no ssh login from cloud-init's keys.
  if (*user == "root") return "user";
  return *user;
}

unsigned guest_user_id() {
  // Uid 0 is the guest's root: a second account can't have it, so an app run as root gets the
  // first ordinary uid.
  const unsigned uid = platform::own_user_id();
  return uid == 0 ? 1000 : uid;
}

std::expected<VmSharePlan, std::string> plan_vm_shares(const std::vector<VmShare>& shares) {
  VmSharePlan plan;
  std::string mount_lines;
  for (std::size_t i = 0; i < shares.size() && i < kMountedShares; ++i) {
    const VmShare& share = shares[i];
    auto found = canonical_of(share.path);
    if (!found) return std::unexpected("folder not found: " + share.path);
    std::error_code error;
    const std::string text = found->string();
    if (!fs::is_directory(*found, error) || text == "/" || !shareable_text(text)) {
      return std::unexpected("can't share " + share.path);
    }
    const std::string tag = fmt::format("share{}", i);
    plan.config_shares.push_back(json{{"path", text}, {"readOnly", !share.rw}, {"tag", tag}});
    mount_lines += fmt::format("  - [\"{}\", {}, virtiofs, \"{}nofail\", \"0\", \"0\"]\n", tag,
                               yaml_quoted(mount_table_path(text)), share.rw ? "" : "ro,");
  }
  if (!mount_lines.empty()) plan.mounts_block = "mounts:\n" + mount_lines;
  for (const VmShare& share : shares) {
    auto found = canonical_of(share.path);
    if (!found) continue;
    // Shares past the mounted ones still get a folder line, so they meet the same text rule.
    if (!shareable_text(found->string())) return std::unexpected("can't share " + share.path);
    plan.folder_lines += "  - [mkdir, -p, " + yaml_quoted(found->string()) + "]\n";
  }
  plan.folder_lines += "  - [mount, -a]\n";
  return plan;
}

std::string vm_user_data(const GuestSetup& guest, const VmSharePlan& shares) {
  const std::string sudo_line = guest.network ? "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n" : "";
  const std::string firewall_line =
      guest.network
          ? ""
          : "  - [sh, -c, \"printf 'table inet ot {\\\\n chain out { type filter hook output "
            "priority 0; policy drop; oif lo accept; ip daddr 192.168.64.0/24 accept; ct state "
            "established,related accept; }\\\\n}\\\\n' > /etc/nftables.conf && systemctl enable "
            "--now nftables\"]\n";
  std::string out;
  out += "#cloud-config\n";
  out += "hostname: " + guest.host_name + "\n";
  out += "users:\n";
  out += "  - name: " + guest.user_name + "\n";
  out += fmt::format("    uid: {}\n", guest.uid);
  out += "    homedir: /home/" + guest.user_name + "\n";
  out += "    shell: /bin/bash\n";
  out += sudo_line + "    lock_passwd: true\n";
  out += "    ssh_authorized_keys: [\"" + guest.key_text + "\"]\n";
  out +=
      "ssh_pwauth: false\n"
      "package_update: true\n"
      "packages: [dtach, git, curl, ca-certificates, nftables]\n"
      "write_files:\n"
      "  - path: /etc/systemd/system/sshd-vsock.socket\n"
      "    content: |\n"
      "      [Unit]\n"
      "      Description=SSH over vsock (Ombrel Terminal)\n"
      "      [Socket]\n"
      "      ListenStream=vsock::22\n"
      "      Accept=yes\n"
      "      [Install]\n"
      "      WantedBy=sockets.target\n"
      "  - path: /etc/systemd/system/sshd-vsock@.service\n"
      "    content: |\n"
      "      [Unit]\n"
      "      Description=SSH over vsock connection\n"
      "      [Service]\n"
      "      ExecStart=-/usr/sbin/sshd -i\n"
      "      StandardInput=socket\n"
      "      RuntimeDirectory=sshd\n"
      "      RuntimeDirectoryPreserve=yes\n";
  out += shares.mounts_block + "runcmd:\n";
  out +=
      "  - [systemctl, daemon-reload]\n"
      "  - [systemctl, enable, --now, sshd-vsock.socket]\n";
  out += shares.folder_lines + firewall_line;
  return out;
}

std::string vm_meta_data(std::string_view id) {
  return fmt::format("instance-id: {}\nlocal-hostname: {}\n", id, vm_host_name(id));
}

std::string vm_config_json(const VmSpec& spec, const VmSharePlan& shares) {
  const json config = {
      {"control", vm_control_socket_path(spec.id).string()},
      {"cpus", std::clamp<std::uint32_t>(spec.cpus, 1, 8)},
      {"disk", "disk.img"},
      {"hostname", vm_host_name(spec.id)},
      {"mac", vm_mac_address(spec.id)},
      {"memoryGB", std::clamp<std::uint32_t>(spec.memory_gb, 2, 16)},
      {"network", true},
      {"relay", vm_relay_socket_path(spec.id).string()},
      {"seed", "seed.iso"},
      {"shares", shares.config_shares},
  };
  // nlohmann's objects keep their keys sorted bytewise, which is the order wanted here.
  return config.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> missing_vm_tool(std::span<const VmTool> tools) {
  constexpr auto kRunnable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  for (const auto& tool : tools) {
    std::error_code error;
    const auto status = fs::status(tool.path, error);
    if (error || !fs::is_regular_file(status) ||
        (status.permissions() & kRunnable) == fs::perms::none)
      return fmt::format("{} is missing (install {})", tool.path, tool.package);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> create_vm(Vms& vms, const VmSpec& spec,
                                               std::string_view image_base) {
  // The id names folders and files: one that could climb out of vms/ is never used.
  if (!valid_vm_id(spec.id)) return std::unexpected(std::string("bad VM id"));
  std::error_code error;
  // Absolute paths throughout: a relative VM root could otherwise pass for a program's option.
  const fs::path root = fs::absolute(vms.vm_root(), error);
  if (error) return std::unexpected(error.message());
  const fs::path folder = vm_dir(root, spec.id);
  if (fs::exists(fs::status(folder / "config.json", error))) return folder;

  if (auto missing = missing_vm_tool(kVmTools)) return std::unexpected(*missing);

  const fs::path images = root / "images";
  if (!fs::create_directories(images, error) && error) return std::unexpected(error.message());
  const std::string arch = platform::debian_arch();
  if (!fs::exists(fs::status(images / base_image_name(arch), error))) {
    if (auto got = get_base_image(vms, spec.id, images, image_base, arch); !got) {
      return std::unexpected(got.error());
    }
  }

  vms.set_vm_status(spec.id, json{{"state", "creating"}, {"detail", "Creating the VM…"}});
  const fs::path building = root / "vms" / (spec.id + ".new");
  remove_quietly(building);
  if (!fs::create_directories(building / "seed", error) && error) {
    return std::unexpected(error.message());
  }
  fs::permissions(building, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return std::unexpected(error.message());

  // A qcow2 overlay reads through the shared base image: nothing is copied, on any file
  // system. The backing path is relative, so the rename below and a moved VM root keep it.
  const std::string backing = "../../images/" + base_image_name(arch);
  if (auto made =
          run_checked(kQemuImg, {"create", "-q", "-f", "qcow2", "-F", "raw", "-b", backing,
                                 (building / "disk.img").string(), std::to_string(kDiskBytes)});
      !made) {
    return std::unexpected(made.error());
  }

  const fs::path key = building / "id_ed25519";
  if (auto made = run_checked(
          kSshKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", "ombrel-vm", "-f", key.string()});
      !made) {
    return std::unexpected(made.error());
  }
  auto public_key = core::read_regular_file(building / "id_ed25519.pub", 64 * 1024);
  if (!public_key) return std::unexpected(public_key.error().text);

  auto shares = plan_vm_shares(spec.shares);
  if (!shares) return std::unexpected(shares.error());
  GuestSetup guest;
  guest.host_name = vm_host_name(spec.id);
  guest.user_name = guest_user_name();
  guest.uid = guest_user_id();
  guest.key_text = trimmed(*public_key);
  guest.network = spec.network;

  const fs::path seed = building / "seed";
  if (auto wrote = write_file_in(seed, "user-data", vm_user_data(guest, *shares)); !wrote) {
    return std::unexpected(wrote.error());
  }
  if (auto wrote = write_file_in(seed, "meta-data", vm_meta_data(spec.id)); !wrote) {
    return std::unexpected(wrote.error());
  }
  if (auto made = run_checked(kXorriso, {"-as", "mkisofs", "-quiet", "-J", "-R", "-V", "cidata",
                                         "-o", (building / "seed.iso").string(), seed.string()});
      !made) {
    return std::unexpected(made.error());
  }

  if (auto wrote = write_file_in(building, "config.json", vm_config_json(spec, *shares)); !wrote) {
    return std::unexpected(wrote.error());
  }
  if (auto wrote = write_file_in(building, "spec.json", write_vm_spec(spec)); !wrote) {
    return std::unexpected(wrote.error());
  }
  fs::rename(building, folder, error);
  if (error) return std::unexpected(error.message());
  return folder;
}

}  // namespace ot::vm
