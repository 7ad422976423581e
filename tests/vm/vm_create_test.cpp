// Making VM folders: the seed, config.json and the MAC as text; run_checked on real programs;
// create_vm against python3's http.server on a loopback port serving a small archive and
// checksum list, with qemu-img, ssh-keygen, xorriso and tar for real, and the made folder booted
// by the runner on its namespace guest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config.hpp"
#include "platform/host_facts.hpp"
#include "platform/https_get.hpp"
#include "support/test_support.hpp"
#include "support/windowless_app.hpp"
#include "vm/run_checked.hpp"
#include "vm/vm_create.hpp"
#include "vm_runner/runner_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ot::test::read_file;
using ot::test::write_file;
using ot::vm::run_checked;

// ---------------------------------------------------------------------------------------------
// Text pieces

TEST(VmCreateText, MacAddressAndHostName) {
  // The host name is "ovm-" plus the first eight characters of the id, dashes included, as the
  // last case shows. The address keeps the prefix 52:54:00 and takes its last three bytes from a
  // hash, so one id gives the same address each time.
  const struct {
    const char* id;
    const char* mac;
    const char* host;
  } cases[] = {
      {"abcdefgh", "52:54:00:f6:55:a4", "ovm-abcdefgh"},
      {"0f9c2a7e-5b1d-4c3e-9a8f-1b2c3d4e5f60", "52:54:00:81:c6:a1", "ovm-0f9c2a7e"},
      // 40 characters: the hash wraps many times over.
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ", "52:54:00:0e:15:10", "ovm-ZZZZZZZZ"},
      {"a-b-c-d-", "52:54:00:ed:49:7e", "ovm-a-b-c-d-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ot::vm::vm_mac_address(c.id), c.mac) << c.id;
    EXPECT_EQ(ot::vm::vm_host_name(c.id), c.host) << c.id;
  }
  // The instance id is the whole id, while the host name uses the shortened form.
  EXPECT_EQ(ot::vm::vm_meta_data("abcdefgh-1234"),
            "instance-id: abcdefgh-1234\nlocal-hostname: ovm-abcdefgh\n");
}

ot::vm::GuestSetup guest(bool network) {
  return {.host_name = "ovm-abcdefgh",
          .user_name = "alice",
          .uid = 1000,
          .key_text = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB ombrel-vm",
          .network = network};
}

// The text is compared byte for byte. Without shares there is no mounts section and no mkdir line,
// and with the network on the user gets sudo and there is no firewall command.
TEST(VmCreateText, UserDataWithoutSharesOnline) {
  auto plan = ot::vm::plan_vm_shares({});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(ot::vm::vm_user_data(guest(true), *plan), R"(#cloud-config
hostname: ovm-abcdefgh
users:
  - name: alice
    uid: 1000
    homedir: /home/alice
    shell: /bin/bash
    sudo: "ALL=(ALL) NOPASSWD:ALL"
    lock_passwd: true
    ssh_authorized_keys: ["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB ombrel-vm"]
ssh_pwauth: false
package_update: true
packages: [dtach, git, curl, ca-certificates, nftables]
write_files:
  - path: /etc/systemd/system/sshd-vsock.socket
    content: |
      [Unit]
      Description=SSH over vsock (Ombrel Terminal)
      [Socket]
      ListenStream=vsock::22
      Accept=yes
      [Install]
      WantedBy=sockets.target
  - path: /etc/systemd/system/sshd-vsock@.service
    content: |
      [Unit]
      Description=SSH over vsock connection
      [Service]
      ExecStart=-/usr/sbin/sshd -i
      StandardInput=socket
      RuntimeDirectory=sshd
      RuntimeDirectoryPreserve=yes
runcmd:
  - [systemctl, daemon-reload]
  - [systemctl, enable, --now, sshd-vsock.socket]
  - [mount, -a]
)");
}

// The folder names hold the characters that need escaping, a space and a backslash. The paths are
// made canonical because the plan resolves links, and the temporary folder may itself be reached
// through one.
struct ShareFolders : ::testing::Test {
  ot::test::TempDir tmp;
  fs::path spaced, writable, backslash;
  ShareFolders() {
    spaced = tmp / "My Files";
    writable = tmp / "rw";
    backslash = tmp / "back\\slash";
    for (const auto& f : {spaced, writable, backslash}) fs::create_directory(f);
    spaced = fs::canonical(spaced);
    writable = fs::canonical(writable);
    backslash = fs::canonical(backslash);
  }
};

TEST_F(ShareFolders, OfflineUserDataWithSharesReadsBackAsWritten) {
  auto plan = ot::vm::plan_vm_shares(
      {{spaced.string(), false}, {writable.string(), true}, {backslash.string(), false}});
  ASSERT_TRUE(plan) << plan.error();
  const std::string text = ot::vm::vm_user_data(guest(false), *plan);

  // As written: the mount table's escapes, each backslash doubled for the quoted scalar.
  std::string spaced_mount = spaced.string();
  // The mount table writes a space as \040, and YAML's double quotes need that backslash doubled,
  // so the text holds two backslashes before 040. The C++ literal doubles them once more.
  spaced_mount.replace(spaced_mount.find(' '), 1, "\\\\040");
  std::string back_mount = backslash.string();
  back_mount.replace(back_mount.find('\\'), 1, "\\\\134");
  // A mkdir argument isn't read by the mount table, so it gets YAML's doubling alone: back\slash
  // is written back\\slash, with no octal code.
  std::string back_mkdir = backslash.string();
  back_mkdir.replace(back_mkdir.find('\\'), 1, "\\\\");
  // The order matters to the guest: the mkdir lines make the mount points before "mount -a" uses
  // them. Tags follow the position in the list, shares that aren't writable add "ro", and "nofail"
  // lets the boot go on if a share can't be mounted.
  const std::string expected_tail =
      "mounts:\n"
      "  - [\"share0\", \"" +
      spaced_mount +
      "\", virtiofs, \"ro,nofail\", \"0\", \"0\"]\n"
      "  - [\"share1\", \"" +
      writable.string() +
      "\", virtiofs, \"nofail\", \"0\", \"0\"]\n"
      "  - [\"share2\", \"" +
      back_mount +
      "\", virtiofs, \"ro,nofail\", \"0\", \"0\"]\n"
      "runcmd:\n"
      "  - [systemctl, daemon-reload]\n"
      "  - [systemctl, enable, --now, sshd-vsock.socket]\n"
      "  - [mkdir, -p, \"" +
      spaced.string() +
      "\"]\n"
      "  - [mkdir, -p, \"" +
      writable.string() +
      "\"]\n"
      "  - [mkdir, -p, \"" +
      back_mkdir +
      "\"]\n"
      "  - [mount, -a]\n" +
      R"(  - [sh, -c, "printf 'table inet ot {\\n chain out { type filter hook output priority 0; policy drop; oif lo accept; ip daddr 192.168.64.0/24 accept; ct state established,related accept; }\\n}\\n' > /etc/nftables.conf && systemctl enable --now nftables"]
)";
  ASSERT_TRUE(text.ends_with(expected_tail)) << text;
  // The offline guest's user gets no sudo, unlike the online one.
  EXPECT_EQ(text.find("sudo"), std::string::npos);

  // As cloud-init's YAML reading gives them to the guest.
  YAML::Node data = YAML::Load(text);
  // Once YAML is parsed a single backslash is left, so the mount table sees \040 and \134, which
  // it decodes to the space and the backslash.
  std::string spaced_table = spaced.string();
  spaced_table.replace(spaced_table.find(' '), 1, "\\040");
  std::string back_table = backslash.string();
  back_table.replace(back_table.find('\\'), 1, "\\134");
  EXPECT_EQ(data["mounts"][0][1].as<std::string>(), spaced_table);
  EXPECT_EQ(data["mounts"][0][3].as<std::string>(), "ro,nofail");
  EXPECT_EQ(data["mounts"][1][3].as<std::string>(), "nofail");
  EXPECT_EQ(data["mounts"][2][1].as<std::string>(), back_table);
  // Commands 0 and 1 are the systemctl lines, 2 to 4 the mkdir lines, 5 the mount and 6 the
  // firewall. The second index picks the word within a command, so [2][2] is the path given to the
  // first mkdir.
  EXPECT_EQ(data["runcmd"][2][2].as<std::string>(), spaced.string());
  EXPECT_EQ(data["runcmd"][4][2].as<std::string>(), backslash.string());
  EXPECT_EQ(data["users"][0]["name"].as<std::string>(), "alice");
  EXPECT_FALSE(data["users"][0]["sudo"]);
  const auto firewall = data["runcmd"][6][2].as<std::string>();
  // After YAML the newline marks are still a backslash and an n, and it is printf in the guest
  // that turns them into line breaks.
  EXPECT_TRUE(firewall.starts_with("printf 'table inet ot {\\n chain out {")) << firewall;
  EXPECT_EQ(data["runcmd"].size(), 7u);
}

TEST_F(ShareFolders, ConfigJsonHasSortedKeysAndClampedSizes) {
  // The socket paths in the configuration are built from this variable, so a fixed value makes
  // them predictable. The control socket starts with "ovm-" and the relay with "ovs-".
  ot::test::put_env("XDG_RUNTIME_DIR", "/run/t");
  auto plan = ot::vm::plan_vm_shares({{spaced.string(), false}, {writable.string(), true}});
  ASSERT_TRUE(plan) << plan.error();
  // Both sizes lie below their lower limits: 0 CPUs become 1 and 1 GB becomes 2. The configuration
  // says "network": true although the spec has it off; the offline choice shows in the user data's
  // firewall command instead.
  ot::vm::VmSpec spec{.id = "abcdefgh", .cpus = 0, .memory_gb = 1, .shares = {}, .network = false};
  // "readOnly" is the opposite of the share's writable flag, so the first share, given with false,
  // comes out as true.
  EXPECT_EQ(ot::vm::vm_config_json(spec, *plan), R"({
  "control": "/run/t/ombrel-vm/ovm-abcdefgh.sock",
  "cpus": 1,
  "disk": "disk.img",
  "hostname": "ovm-abcdefgh",
  "mac": "52:54:00:f6:55:a4",
  "memoryGB": 2,
  "network": true,
  "relay": "/run/t/ombrel-vm/ovs-abcdefgh.sock",
  "seed": "seed.iso",
  "shares": [
    {
      "path": ")" + spaced.string() + R"(",
      "readOnly": true,
      "tag": "share0"
    },
    {
      "path": ")" + writable.string() + R"(",
      "readOnly": false,
      "tag": "share1"
    }
  ]
})");
  // The same sizes from above: 64 CPUs are cut to 8 and 64 GB to 16.
  spec.cpus = 64;
  spec.memory_gb = 64;
  auto empty = ot::vm::plan_vm_shares({});
  const json config = json::parse(ot::vm::vm_config_json(spec, *empty));
  EXPECT_EQ(config["cpus"], 8);
  EXPECT_EQ(config["memoryGB"], 16);
  // No shares must still give an empty array, not null or a missing key.
  EXPECT_EQ(config["shares"], json::array());
}

TEST_F(ShareFolders, SharesThatCantBeMountedFail) {
  write_file(tmp / "file", "x");
  fs::create_directory(tmp / "it's");
  fs::create_directory(tmp / "quote\"d");
  fs::create_directory(tmp / "tab\there");
  fs::create_directory(tmp / "c1\xc2\x85");  // U+0085, a C1 control character
  // The link has a harmless name but leads to a folder that is refused, so a check of the given
  // path alone would let it through.
  fs::create_symlink(tmp / "it's", tmp / "innocent");
  const std::string missing = (tmp / "missing").string();
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/", "can't share /"},
      {(tmp / "file").string(), "can't share " + (tmp / "file").string()},
      {missing, "folder not found: " + missing},
      {(tmp / "it's").string(), "can't share " + (tmp / "it's").string()},
      {(tmp / "quote\"d").string(), "can't share " + (tmp / "quote\"d").string()},
      {(tmp / "tab\there").string(), "can't share " + (tmp / "tab\there").string()},
      {(tmp / "c1\xc2\x85").string(), "can't share " + (tmp / "c1\xc2\x85").string()},
      // The link's own name is harmless; where it leads is what the guest would see.
      {(tmp / "innocent").string(), "can't share " + (tmp / "innocent").string()},
  };
  for (const auto& c : cases) {
    // The bad path comes after a good one, which shows that one unusable share fails the whole
    // plan. The message names the path as it was given, even for the link.
    auto plan = ot::vm::plan_vm_shares({{writable.string(), true}, {c.path, false}});
    ASSERT_FALSE(plan) << c.path;
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST_F(ShareFolders, OnlySixteenSharesMountButEveryFolderLineIsChecked) {
  std::vector<ot::vm::VmShare> shares;
  // Seventeen folders, s0 to s16, are one more than can be mounted, and the flag alternates
  // between writable and read-only.
  for (int i = 0; i < 17; ++i) {
    const fs::path folder = tmp / ("s" + std::to_string(i));
    fs::create_directory(folder);
    shares.push_back({folder.string(), i % 2 == 0});
  }
  shares.push_back({(tmp / "gone").string(), false});  // past 16 and missing: skipped
  auto plan = ot::vm::plan_vm_shares(shares);
  ASSERT_TRUE(plan) << plan.error();
  // The limit applies to the mounts, not to the mkdir lines: 16 shares are configured, but the
  // folder lines hold 17 mkdir commands and the final mount, 18 in all.
  EXPECT_EQ(plan->config_shares.size(), 16u);
  EXPECT_EQ(plan->config_shares[15]["tag"], "share15");
  const YAML::Node lines = YAML::Load(plan->folder_lines);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[16][2].as<std::string>(), fs::canonical(tmp / "s16").string());
  EXPECT_EQ(lines[17][0].as<std::string>(), "mount");

  // A 17th share whose text would break out of its line fails like a mounted one.
  fs::create_directory(tmp / "x\"]\n  - [rm");
  // This takes the place of the missing folder at the end of the list. It has to exist, or it
  // would be skipped like that one instead of being refused.
  shares.back() = {(tmp / "x\"]\n  - [rm").string(), true};
  auto refused = ot::vm::plan_vm_shares(shares);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "can't share " + shares.back().path);
}

TEST(VmCreateText, AMissingToolIsNamedWithItsPackage) {
  // The process id in the name keeps test runs side by side out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("ot-vm-tools-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The table below keeps a bare pointer into this string, so it has to stay alive and unchanged
  // until the last check.
  const std::string plain = (dir / "plain").string();
  std::ofstream(plain) << "not a program";
  const ot::vm::VmTool present[] = {{"/bin/sh", "dash"}};
  const ot::vm::VmTool absent[] = {{"/bin/sh", "dash"}, {"/nonexistent/qemu-img", "qemu-utils"}};
  // The unusable file comes first and a working shell second, so finding one good program must not
  // hide the other.
  const ot::vm::VmTool not_runnable[] = {{plain.c_str(), "x"}, {"/bin/sh", "dash"}};
  // A folder also has its execute bits set, so that permission alone doesn't make a path a tool.
  const ot::vm::VmTool a_folder[] = {{"/usr/bin", "y"}};
  EXPECT_EQ(ot::vm::missing_vm_tool(present), std::nullopt);
  EXPECT_EQ(ot::vm::missing_vm_tool(absent),
            "/nonexistent/qemu-img is missing (install qemu-utils)");
  EXPECT_EQ(ot::vm::missing_vm_tool(not_runnable), plain + " is missing (install x)");
  EXPECT_EQ(ot::vm::missing_vm_tool(a_folder), "/usr/bin is missing (install y)");
  fs::remove_all(dir);
}

TEST(VmCreateText, GuestUserName) {
  // The name goes into the guest's YAML, so one that could break the text falls back to "user":
  // the case with a line break would otherwise add a second user. A leading dash, bytes that
  // aren't UTF-8, 33 characters and "root" fall back as well.
  const struct {
    std::optional<std::string> user;
    const char* name;
  } cases[] = {
      {std::nullopt, "user"}, {"alice", "alice"},   {"j.doe-2_x", "j.doe-2_x"},
      {"", "user"},           {"a b", "user"},      {"x\n  - name: root", "user"},
      {"-rf", "user"},        {"\xff\xfe", "user"}, {std::string(33, 'a'), "user"},
      {"root", "user"},
  };
  for (const auto& c : cases) {
    ot::test::put_env("USER", c.user);
    EXPECT_EQ(ot::vm::guest_user_name(), c.name) << c.user.value_or("(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// run_checked

TEST(RunChecked, OutputsAndFailures) {
  // On success the result is standard output alone, and what went to standard error is dropped.
  EXPECT_EQ(run_checked("/bin/sh", {"-c", "printf 'a b\\n'; echo noise >&2"}), "a b\n");
  // On failure it is the other way round: "partial" is thrown away, and standard error becomes the
  // message with the blanks and newlines around it trimmed.
  auto failed = run_checked("/bin/sh", {"-c", "echo partial; printf '  word\\n\\n' >&2; exit 1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "/bin/sh failed: word");
  // Death by a signal counts as a failure too. The shell wrote nothing, so nothing follows the
  // colon.
  auto killed = run_checked("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "/bin/sh failed: ");
  // A program that can't be started gives the system's own text without the word "failed", so the
  // two kinds of error can be told apart.
  auto missing = run_checked("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/program: No such file or directory");
  // Arguments are never seen by a shell.
  EXPECT_EQ(run_checked("/bin/echo", {"$HOME", "a;b", "*"}), "$HOME a;b *\n");
  // Standard input is empty, not this process's.
  EXPECT_EQ(run_checked("/bin/cat", {}), "");
  // Octal 377 is the byte 0xFF, which isn't valid UTF-8. It becomes U+FFFD, the three bytes EF BF
  // BD, and the "ok" after it is kept.
  EXPECT_EQ(run_checked("/usr/bin/printf", {"\\377ok"}), "\xef\xbf\xbdok");
}

TEST(RunChecked, BothStreamsFullAtOnceDontStall) {
  // Each stream carries far more than a pipe holds. Reading one to its end before the other would
  // leave the child blocked on a full pipe, and the time limit turns such a hang into a failure.
  auto result = ot::test::within(std::chrono::seconds(20), [] {
    return run_checked("/bin/sh",
                       {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; exit 3"});
  });
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The message keeps all 1,000,000 zero bytes: it isn't cut at the first one, and they don't
  // count as blanks to trim.
  EXPECT_EQ(result->error(), "/bin/sh failed: " + std::string(1000000, '\0'));
}

// ---------------------------------------------------------------------------------------------
// create_vm against a loopback site

const std::string kArch = ot::platform::debian_arch();
// These names are built from kArch at start-up, so they must stay below it: globals in one source
// file are initialised from top to bottom.
const std::string kArchive = "debian-13-genericcloud-" + kArch + ".tar.xz";
const std::string kBaseImage = "debian-13-" + kArch + ".raw";

// python3's http.server on a free loopback port, its request log in a file.
class ImageSite {
 public:
  ImageSite(const fs::path& folder, const fs::path& log) : log_(log) {
    // The pipe carries the server's standard output, which is where it announces the port it was
    // given.
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // The server writes its request log to standard error, so that goes to the file gets()
      // reads. O_TRUNC gives each new server an empty log.
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
               "--directory", folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Port 0 lets the system pick a free one. The loop reads until the ") ..." that ends the
    // announcement, because a single read could stop in the middle of the port number; -u makes
    // python send the line at once.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (said.find(") ...") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The short wait brings the loop back to check its deadline even if the server says nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // The parent has closed its own writing end, so a server that exits early shows up here as
      // end of file and ends the wait.
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // " port " is six characters long, hence the + 6, and stoi stops at the first character that
    // isn't a digit. If the text isn't there, port_ stays 0 and up() answers false.
    const auto at = said.find(" port ");
    if (at != std::string::npos) port_ = std::stoi(said.substr(at + 6));
  }
  ~ImageSite() { stop(); }
  void stop() {
    // Both a test and the destructor may call stop(), so the second call has to do nothing. The
    // check also keeps -1 away from kill, where it would mean every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool up() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest"; }
  // How many GET requests for path the server answered.
  int gets(const std::string& path) const {
    std::istringstream lines(read_file(log_));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      // The space after the path ends the match, so a request for the archive's name with ".json"
      // added isn't counted. As the count comes from the file, it still works after stop().
      if (line.find("\"GET /latest/" + path + " ") != std::string::npos) ++count;
    }
    return count;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  // 0 means that no port was learnt.
  int port_ = 0;
};

TEST(ImageDownload, PlainHttpOnlyWhenAllowedAndBodiesStraightIntoFiles) {
  ot::test::TempDir tmp;
  fs::create_directories(tmp / "site" / "latest");
  const std::string body(300000, 'z');
  write_file(tmp / "site" / "latest" / "f", body);
  ImageSite server(tmp / "site", tmp / "server.log");
  ASSERT_TRUE(server.up());
  ot::platform::HttpsRequest request;
  request.url = server.base() + "/f";
  // The limit is exactly the size of the body, which must still be accepted; one byte less is
  // refused further down.
  request.max_bytes = body.size();
  request.too_large = "too large";
  request.body_file = tmp / "got";
  // Plain http is refused before the target file is made, as the check below confirms.
  auto refused = ot::platform::https_get(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not an https address");
  EXPECT_FALSE(fs::exists(tmp / "got"));

  request.allow_http = true;
  auto got = ot::platform::https_get(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // With a body file set, the bytes go to disk and the body in the answer stays empty.
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(read_file(tmp / "got"), body);
  EXPECT_EQ(ot::test::file_mode(tmp / "got"), 0600u);

  request.max_bytes = body.size() - 1;
  auto large = ot::platform::https_get(request);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "too large");

  request.max_bytes = body.size();
  // The folder isn't there, so opening the file fails, and the message joins the path to the
  // system's own text.
  request.body_file = tmp / "missing" / "got";
  auto unwritable = ot::platform::https_get(request);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), (tmp / "missing" / "got").string() + ": No such file or directory");
}

// Selects what make_site writes to the checksum list for the archive: its true digest, a false
// one, or no line for it.
enum class Sums { kRight, kWrongDigest, kOtherImagesOnly };

// The order of the members matters: vms is built from app and root, so both must be declared
// before it. The root folder isn't created here, which lets a test check that a refused call
// didn't make it.
struct CreateVm : ::testing::Test {
  ot::test::TempDir tmp;
  ot::test::WindowlessApp app;
  fs::path root = tmp / "root";
  ot::vm::Vms vms{&app, root};
  fs::path site = tmp / "site";

  CreateVm() {
    // The sockets go under the temporary folder, and USER fixes the guest's user name for the
    // checks on the seed.
    ot::test::put_env("TMPDIR", tmp.path().string());
    ot::test::put_env("XDG_RUNTIME_DIR", tmp.path().string());
    ot::test::put_env("USER", "tester");
  }

  // A small stand-in for Debian's archive (disk.raw inside) and its checksum list.
  void make_site(Sums sums) {
    const fs::path work = tmp / "pack";
    fs::create_directories(work);
    fs::create_directories(site / "latest");
    std::string disk;
    // The numbered lines make the content differ from block to block, and the overshoot is cut so
    // that the disk is exactly 1,048,576 bytes.
    for (int i = 0; disk.size() < (1 << 20); ++i) disk += "block " + std::to_string(i) + "\n";
    write_file(work / "disk.raw", disk.substr(0, 1 << 20));
    const fs::path archive = site / "latest" / kArchive;
    ASSERT_TRUE(
        run_checked("/usr/bin/tar", {"-cJf", archive.string(), "-C", work.string(), "disk.raw"}));
    auto digest = run_checked("/usr/bin/sha512sum", {archive.string()});
    ASSERT_TRUE(digest);
    // A SHA-512 digest is 64 bytes, so 128 hex digits, and sha512sum prints it ahead of the file
    // name.
    std::string right = digest->substr(0, 128);
    // The list holds two lines that must not match: another image first, and last the archive's
    // name with ".json" added. A search for the name as a mere part of a line could pick up the
    // wrong digest.
    std::string list = std::string(128, 'b') + "  debian-13-genericcloud-other.tar.xz\n";
    if (sums == Sums::kRight) list += right + "  " + kArchive + "\n";
    if (sums == Sums::kWrongDigest) list += std::string(128, 'a') + "  " + kArchive + "\n";
    list += std::string(128, 'c') + "  " + kArchive + ".json\n";
    write_file(site / "latest" / "SHA512SUMS", list);
  }

  // Gives the state and detail pairs published for one VM, in the order they were sent. Filtering
  // by id keeps several creations in one app apart.
  std::vector<std::pair<std::string, std::string>> statuses(const std::string& id) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [event, payload] : app.emitted()) {
      if (event != "vm-state" || payload.value("id", "") != id) continue;
      out.emplace_back(payload.value("state", ""), payload.value("detail", ""));
    }
    return out;
  }

  std::vector<std::string> listing(const fs::path& folder) const {
    std::vector<std::string> names;
    // With an error code, a folder that doesn't exist gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Two CPUs and 3 GB lie within the limits, so they must reach the configuration unchanged.
  static ot::vm::VmSpec spec(const std::string& id) {
    return {.id = id, .cpus = 2, .memory_gb = 3, .shares = {}, .network = true};
  }
};

const std::pair<std::string, std::string> kDownloading{
    "downloading", "Downloading Debian 13 (about 200 MB, once)…"};
const std::pair<std::string, std::string> kVerifying{"downloading", "Verifying the image…"};
const std::pair<std::string, std::string> kCreating{"creating", "Creating the VM…"};

TEST_F(CreateVm, DownloadsChecksAndBuildsACompleteFolder) {
  make_site(Sums::kRight);
  ImageSite server(site, tmp / "server.log");
  ASSERT_TRUE(server.up());
  const std::string id = "abcdefgh-0001";
  auto made = ot::vm::create_vm(vms, spec(id), server.base());
  ASSERT_TRUE(made) << made.error();
  const fs::path folder = root / "vms" / id;
  EXPECT_EQ(*made, folder);
  EXPECT_EQ(statuses(id), (std::vector{kDownloading, kVerifying, kCreating}));

  // Only finished results remain: no ".new" folder beside the VM, and neither the archive nor a
  // download folder beside the base image.
  EXPECT_EQ(listing(root / "vms"), std::vector<std::string>{id});
  EXPECT_EQ(listing(root / "images"), std::vector<std::string>{kBaseImage});
  EXPECT_EQ(read_file(root / "images" / kBaseImage).size(), 1u << 20);
  EXPECT_EQ(listing(folder),
            (std::vector<std::string>{"config.json", "disk.img", "id_ed25519", "id_ed25519.pub",
                                      "seed", "seed.iso", "spec.json"}));
  EXPECT_EQ(listing(folder / "seed"), (std::vector<std::string>{"meta-data", "user-data"}));
  // The folder holds the VM's private key, so the owner alone may enter it.
  EXPECT_EQ(ot::test::file_mode(folder), 0700u);
  EXPECT_EQ(read_file(folder / "spec.json"), ot::vm::write_vm_spec(spec(id)));
  EXPECT_EQ(read_file(folder / "seed" / "meta-data"), ot::vm::vm_meta_data(id));
  const std::string key = read_file(folder / "id_ed25519.pub");
  EXPECT_TRUE(key.starts_with("ssh-ed25519 ") && key.ends_with(" ombrel-vm\n")) << key;
  const YAML::Node user_data = YAML::LoadFile((folder / "seed" / "user-data").string());
  EXPECT_EQ(user_data["users"][0]["name"].as<std::string>(), "tester");
  // The guest user gets the host user's uid, except that root's 0 is replaced by 1000.
  EXPECT_EQ(user_data["users"][0]["uid"].as<unsigned>(), ::getuid() == 0 ? 1000u : ::getuid());
  // The key file ends in a newline that the YAML entry doesn't have, so it is added before
  // comparing.
  EXPECT_EQ(user_data["users"][0]["ssh_authorized_keys"][0].as<std::string>() + "\n", key);

  // The runner reads the configuration as written.
  auto config = ot::vmrunner::read_config(folder);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->cpus, 2);
  EXPECT_EQ(config->memoryGB, 3);
  EXPECT_EQ(config->mac, ot::vm::vm_mac_address(id));
  EXPECT_EQ(config->disk, "disk.img");
  EXPECT_EQ(config->seed, "seed.iso");
  EXPECT_EQ(config->relay, (tmp / "ombrel-vm" / ("ovs-" + id + ".sock")).string());

  // The disk is an overlay reading through the base image by a relative path.
  auto info = run_checked("/usr/bin/qemu-img",
                          {"info", "--output=json", "-U", (folder / "disk.img").string()});
  ASSERT_TRUE(info) << info.error();
  const json disk = json::parse(*info);
  EXPECT_EQ(disk["format"], "qcow2");
  // This is 20 × 1024³ bytes, 20 GiB, although the base image here is just 1 MiB: the overlay has
  // its own, larger size.
  EXPECT_EQ(disk["virtual-size"], 21474836480ll);
  // The path is relative to the overlay's own folder: two steps up from vms/<id> is the root,
  // where images lies.
  EXPECT_EQ(disk["backing-filename"], "../../images/" + kBaseImage);
  EXPECT_EQ(disk["backing-filename-format"], "raw");
  EXPECT_LT(ot::vm::disk_usage(folder / "disk.img"), 1u << 20);

  // The seed is an ISO named cidata holding the two files.
  auto pvd =
      run_checked("/usr/bin/xorriso", {"-indev", (folder / "seed.iso").string(), "-pvd_info"});
  ASSERT_TRUE(pvd) << pvd.error();
  EXPECT_NE(pvd->find("Volume Id    : cidata"), std::string::npos) << *pvd;
  // xorriso copies files out to disk only with -osirrox turned on, hence the option in the call
  // below.
  const fs::path unpacked = tmp / "unpacked";
  ASSERT_TRUE(
      run_checked("/usr/bin/xorriso", {"-osirrox", "on", "-indev", (folder / "seed.iso").string(),
                                       "-extract", "/", unpacked.string()}));
  EXPECT_EQ(read_file(unpacked / "user-data"), read_file(folder / "seed" / "user-data"));
  EXPECT_EQ(read_file(unpacked / "meta-data"), read_file(folder / "seed" / "meta-data"));

  // Made once: a second call publishes nothing and changes nothing.
  const auto events = app.emitted().size();
  const auto config_text = read_file(folder / "config.json");
  auto again = ot::vm::create_vm(vms, spec(id), server.base());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, folder);
  // The event count is the same as before the call, so the finished folder was returned without
  // passing through "creating" again.
  EXPECT_EQ(app.emitted().size(), events);
  EXPECT_EQ(read_file(folder / "config.json"), config_text);

  // With the base image present nothing is fetched: the next VM starts at "creating".
  server.stop();
  const std::string other = "abcdefgh-0002";
  auto second = ot::vm::create_vm(vms, spec(other), server.base());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(statuses(other), std::vector{kCreating});
  // One request in total over the three calls. The log outlives the server, so it can still be
  // counted.
  EXPECT_EQ(server.gets(kArchive), 1);
}

TEST_F(CreateVm, ConcurrentCreationsDownloadOnce) {
  make_site(Sums::kRight);
  ImageSite server(site, tmp / "server.log");
  ASSERT_TRUE(server.up());
  const std::vector<std::string> ids = {"cccccccc-0001", "cccccccc-0002", "cccccccc-0003"};
  // Sized before the threads start, so each writes to its own slot without a lock and the vector
  // doesn't move under them.
  std::vector<std::expected<fs::path, std::string>> results(ids.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = ot::vm::create_vm(vms, spec(ids[i]), server.base()); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    // Which thread downloads and which ones wait depends on timing, so just the last state is
    // compared.
    EXPECT_EQ(statuses(ids[i]).back(), kCreating);
  }
  EXPECT_EQ(server.gets(kArchive), 1);
  EXPECT_EQ(server.gets("SHA512SUMS"), 1);
  EXPECT_EQ(listing(root / "vms"), ids);
}

TEST_F(CreateVm, FailedDownloadsKeepNothingUsable) {
  const struct {
    Sums sums;
    bool archive_served;
    std::string error;  // empty: the download's own error
    // A folder named "download" stays behind if the list lacks the image or the archive can't be
    // fetched, but after a wrong digest nothing is kept.
    std::vector<std::string> images_left;
    // "Verifying" appears just in the case where the archive arrived and its digest was compared.
    std::vector<std::pair<std::string, std::string>> published;
  } cases[] = {
      {Sums::kOtherImagesOnly,
       true,
       "Debian's checksum list doesn't list the image",
       {"download"},
       {kDownloading}},
      {Sums::kWrongDigest,
       true,
       "the downloaded Debian image failed its SHA-512 check; not used",
       {},
       {kDownloading, kVerifying}},
      {Sums::kRight, false, "", {"download"}, {kDownloading}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Each case must start without a base image, or the download would be skipped.
    fs::remove_all(site);
    fs::remove_all(root);
    make_site(c.sums);
    if (!c.archive_served) fs::remove(site / "latest" / kArchive);
    ImageSite server(site, tmp / "server.log");
    ASSERT_TRUE(server.up());
    // The app keeps its events from one case to the next, so a new id is needed for statuses() to
    // see this case alone.
    const std::string id = "dddddddd-000" + std::to_string(n++);
    auto made = ot::vm::create_vm(vms, spec(id), server.base());
    ASSERT_FALSE(made);
    if (c.error.empty()) {
      // The port changes with each server, so the text can't be written into the table above.
      EXPECT_EQ(made.error(),
                "couldn't download " + server.base() + "/" + kArchive + ": 404 Not Found");
    } else {
      EXPECT_EQ(made.error(), c.error);
    }
    EXPECT_EQ(listing(root / "images"), c.images_left);
    // The VM's folder is begun after the image is in place, so a failed download leaves not even
    // the vms folder.
    EXPECT_FALSE(fs::exists(root / "vms"));
    EXPECT_EQ(statuses(id), c.published);
  }
}

TEST_F(CreateVm, UnreachableSiteFailsWithTheClientsError) {
  ImageSite server(site, tmp / "server.log");
  ASSERT_TRUE(server.up());
  // Starting and stopping a server yields a port that was free a moment ago, where a connection
  // should now be refused.
  const std::string base = server.base();
  server.stop();
  auto made = ot::vm::create_vm(vms, spec("eeeeeeee-0001"), base);
  ASSERT_FALSE(made);
  // The checksum list is the first thing fetched, so it is the address named. What follows the
  // colon is the HTTP client's own wording and isn't compared.
  EXPECT_TRUE(made.error().starts_with("couldn't download " + base + "/SHA512SUMS: "))
      << made.error();
}

TEST_F(CreateVm, AFailedBuildLeavesOnlyItsNewFolder) {
  // A base image already in place: nothing is downloaded, no site is needed.
  fs::create_directories(root / "images");
  // These bytes are no Debian image, but an image already in place is used without being checked
  // again.
  write_file(root / "images" / kBaseImage, std::string(1 << 16, 'x'));
  const std::string id = "ffffffff-0001";
  ot::vm::VmSpec broken = spec(id);
  broken.shares = {{(tmp / "missing").string(), false}};
  auto failed = ot::vm::create_vm(vms, broken, "http://127.0.0.1:1/none");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "folder not found: " + (tmp / "missing").string());
  EXPECT_EQ(statuses(id), std::vector{kCreating});
  // The build works in a folder with ".new" at the end, so a half-made VM doesn't appear under its
  // real id.
  EXPECT_EQ(listing(root / "vms"), std::vector<std::string>{id + ".new"});

  // The next attempt starts the build afresh and replaces the leftover.
  fs::create_directory(tmp / "missing");
  // A file left from the earlier attempt must not find its way into the finished folder.
  write_file(root / "vms" / (id + ".new") / "stale", "x");
  auto made = ot::vm::create_vm(vms, broken, "http://127.0.0.1:1/none");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(listing(root / "vms"), std::vector<std::string>{id});
  EXPECT_FALSE(fs::exists(root / "vms" / id / "stale"));
  const json config = json::parse(read_file(root / "vms" / id / "config.json"));
  EXPECT_EQ(config["shares"][0]["path"], fs::canonical(tmp / "missing").string());
  EXPECT_EQ(config["shares"][0]["readOnly"], true);
}

TEST_F(CreateVm, AnIdThatCouldLeaveTheRootIsRefused) {
  // "a/b/c/d/e" has nine characters, more than the eight that are enough elsewhere, so it is
  // refused for its slashes and not for its length.
  for (const char* id : {"../../escape", "a/b/c/d/e", "short"}) {
    auto made = ot::vm::create_vm(vms, spec(id), "http://127.0.0.1:1/none");
    ASSERT_FALSE(made) << id;
    EXPECT_EQ(made.error(), "bad VM id");
  }
  // The id is checked before anything else happens: no folder was made and no state was published.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(app.emitted().empty());
}

TEST_F(CreateVm, AProgramFailureIsItsOwnText) {
  // A base image that isn't readable by its relative path: qemu-img refuses to make the overlay.
  fs::create_directories(root / "images" / kBaseImage);
  auto failed = ot::vm::create_vm(vms, spec("gggggggg-0001"), "http://127.0.0.1:1/none");
  ASSERT_FALSE(failed);
  // The prefix is the one run_checked puts before a program's standard error; the rest depends on
  // qemu-img.
  EXPECT_TRUE(failed.error().starts_with("/usr/bin/qemu-img failed: ")) << failed.error();
  EXPECT_EQ(listing(root / "vms"), std::vector<std::string>{"gggggggg-0001.new"});
}

// One word for the shell that runs the ssh line (test fixtures only).
std::string quoted(const std::string& text) {
  std::string out = "'";
  // Inside single quotes the shell has no escape, so a quote is written by closing the word,
  // adding \' and opening it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_F(CreateVm, TheRunnerBootsTheFolderAndTheGuestTakesItsSeed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the namespace guest needs root";
  // Chooses the namespace guest for the runner, which takes this process's environment.
  ot::test::put_env("OT_VM_MACHINE", "namespace");
  fs::create_directories(root / "images");
  write_file(root / "images" / kBaseImage, std::string(1 << 16, 'x'));
  fs::create_directories(tmp / "My Files");
  write_file(tmp / "My Files" / "hello.txt", "hi from the host");
  // The guest mounts the share at its canonical host path, so the remote command has to use that
  // one.
  const fs::path shared = fs::canonical(tmp / "My Files");
  const std::string id = "hhhhhhhh-0001";
  ot::vm::VmSpec with_share = spec(id);
  with_share.shares = {{(tmp / "My Files").string(), false}};
  auto made = ot::vm::create_vm(vms, with_share, "http://127.0.0.1:1/none");
  ASSERT_TRUE(made) << made.error();

  ot::vmrunner::Runner runner({"run", made->string()});
  // The four states in this order show that both sockets were set up before the guest was started.
  ASSERT_EQ(runner.states(4, std::chrono::seconds(60)),
            (std::vector<std::string>{"control", "relay", "booting", "running"}));
  // In through the relay with the folder's own key, as the user the seed names.
  const std::string remote = "hostname; id -un; cat " + quoted((shared / "hello.txt").string()) +
                             "; touch " + quoted((shared / "new").string()) +
                             " 2>/dev/null || echo read-only";
  // The paths in the remote command are quoted for the guest's shell, and the whole command once
  // more for the local one. Without both, the space in "My Files" would split the path.
  const std::string answer = ot::vmrunner::shell(
      "timeout 30 ssh -F /dev/null -i " + quoted((*made / "id_ed25519").string()) +
      " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
      " -o LogLevel=ERROR -o ProxyCommand=" +
      quoted("nc -U " + (tmp / "ombrel-vm" / ("ovs-" + id + ".sock")).string()) + " tester@ovm " +
      quoted(remote) + " </dev/null");
  // The shared file has no newline at its end, so "read-only" follows its text directly. That word
  // appears because touch failed on the share.
  EXPECT_EQ(answer, "ovm-hhhhhhhh\ntester\nhi from the hostread-only\n");
  // Checked from the host as well: the refused write left no file behind.
  EXPECT_FALSE(fs::exists(shared / "new"));
}

}  // namespace
