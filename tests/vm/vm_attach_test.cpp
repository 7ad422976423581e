// The VM pane program's pieces: banner bytes and texts, the ssh command lines, the remote command
// taken apart again, and the guest hook read by a real bash.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/test_support.hpp"
#include "vm/vm_attach.hpp"
#include "vm/vm_ssh.hpp"
#include "vm_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(VmAttach, BannerBytesAndRepeats) {
  // The leading \r and \x1b[2K return to the start of the line and erase it, so each banner
  // replaces the one before instead of scrolling the pane. The colour is reset before the text.
  EXPECT_EQ(ot::vm::banner_bytes("booting\u2026"),
            "\r\x1b[2K\x1b[38;5;214m\xe2\x96\xa3 Linux VM\x1b[0m booting\xe2\x80\xa6");
  ot::test::TempDir tmp;
  std::FILE* out = std::fopen((tmp / "out").c_str(), "w+");
  ASSERT_NE(out, nullptr);
  ot::vm::Banner banner(out);
  banner.show("a");
  // The banner remembers its last text and writes nothing for a repeat. After forget the same text
  // is written again, so a, a, b, forget, b leaves a, b, b in the file.
  banner.show("a");
  banner.show("b");
  banner.forget();
  banner.show("b");
  // Closing flushes what stdio still holds, so it has to come before the file is read. Nothing may
  // be shown through banner after this.
  std::fclose(out);
  EXPECT_EQ(ot::test::read_file(tmp / "out"),
            ot::vm::banner_bytes("a") + ot::vm::banner_bytes("b") + ot::vm::banner_bytes("b"));
}

TEST(VmAttach, BannerTextFollowsTheState) {
  // The flag first tells a pane's first connection from a later one; in the table, false gives the
  // reconnecting text.
  struct Case {
    json status;
    bool first;
    std::string text;
  };
  // A state that is missing, isn't a string (the 3) or has no text of its own (warning) falls back
  // to "starting…". An error without a reason still gets a full sentence, and downloading shows
  // its detail as it stands.
  const std::vector<Case> cases = {
      {json::object(), true, "starting\u2026"},
      {{{"state", 3}}, true, "starting\u2026"},
      {{{"state", "error"}, {"error", "disk full"}}, true, "couldn't start: disk full"},
      {{{"state", "error"}}, true, "couldn't start: unknown error"},
      {{{"state", "running"}},
       true,
       "starting\u2026 (a new VM's first start installs a few packages: about a minute)"},
      {{{"state", "resumed"}}, false, "reconnecting\u2026"},
      {{{"state", "downloading"}, {"detail", "Verifying the image\u2026"}},
       true,
       "Verifying the image\u2026"},
      {{{"state", "warning"}}, true, "starting\u2026"},
      {{{"state", "booting"}}, true, "booting\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ot::vm::vm_banner_text(c.status, c.first), c.text) << c.status;
  }
}

TEST(VmAttach, SshCommandLinesForBothRoutes) {
  ot::test::put_env("USER", "ann");
  const fs::path folder = "/v/vms/abcdefgh-1";
  // Here ssh talks through nc to a Unix socket, so the host name ovm is only a label shared by all
  // VMs. HostKeyAlias, built from the folder's name, gives each VM its own entry in known_hosts,
  // and accept-new takes a first key but refuses a changed one.
  auto relay = ot::vm::vm_ssh_command(folder, ot::vm::RelayTarget{"/t/ovs-abcdefgh-1.sock"});
  EXPECT_EQ(relay.program, "/usr/bin/ssh");
  EXPECT_EQ(relay.args, (std::vector<std::string>{
                            "-i", "/v/vms/abcdefgh-1/id_ed25519", "-o", "IdentitiesOnly=yes", "-o",
                            "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-o",
                            "UserKnownHostsFile=/v/vms/abcdefgh-1/known_hosts", "-o",
                            "ProxyCommand=/usr/bin/nc -U /t/ovs-abcdefgh-1.sock", "-o",
                            "HostKeyAlias=ovm-abcdefgh-1", "ann@ovm"}));
  // The token is kept out of ssh's own environment; it reaches the guest inside the remote command
  // instead.
  EXPECT_EQ(relay.drop_env, std::vector<std::string>{"OMBREL_CMDLOG_TOKEN"});
  // Without USER the login name falls back to "user", as the last argument below shows.
  ot::test::put_env("USER", std::nullopt);
  auto address = ot::vm::vm_ssh_command(folder, ot::vm::AddressTarget{"192.168.64.15"});
  // Only the last five arguments are compared. With a probe every 5 seconds and 2 unanswered ones
  // allowed, ssh gives up on a silent guest after about 10 seconds.
  EXPECT_EQ(std::vector<std::string>(address.args.end() - 5, address.args.end()),
            (std::vector<std::string>{"-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2",
                                      "user@192.168.64.15"}));
  // A single quote can't be escaped inside single quotes, so the text closes the quotes, adds an
  // escaped quote and opens them again.
  EXPECT_EQ(ot::vm::shell_single_quote("it's"), "'it'\\''s'");
}

TEST(VmAttach, RemoteCommandCarriesTheHookFolderKeyAndToken) {
  const std::string token = "0123456789abcdefABCDEF0123456789";
  // Each argument needs care: the key has a space and a slash, which are dropped to give the
  // socket name ot-pane1, and the folder has a quote that must survive the guest's shell.
  const std::string command = ot::vm::vm_attach_remote_command("pa ne/1", "/home/it's", token);
  EXPECT_TRUE(
      command.starts_with("if ! cloud-init status 2>/dev/null | grep -qE 'done|error'; "
                          "then printf '\\033[38;5;214m\xe2\x96\xa3 Linux VM\\033[0m "))
      << command;
  const std::string head = "mkdir -p ~/.config/ombrel && printf %s ";
  const auto start = command.find(head) + head.size();
  const auto stop = command.find(" | base64 -d > ~/.config/ombrel/hook.bash; d=");
  ASSERT_LT(start, stop);
  const std::string encoded = command.substr(start, stop - start);
  // Encoded text wrapped over several lines would end the unquoted printf argument early and break
  // the command.
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // The first argument after the script becomes $0, so the text reaches the real base64 tool
  // without any quoting. Decoding with that tool checks the encoder against something other than
  // itself.
  auto decoded =
      ot::platform::run_capturing("/bin/sh", {"-c", "printf %s \"$0\" | base64 -d", encoded});
  EXPECT_EQ(decoded, ot::vm::vm_hook_text());
  // A folder missing in the guest falls back to $HOME. dtach -A attaches to the pane's socket or
  // creates it, so reconnecting with the same key finds the same shell.
  EXPECT_TRUE(command.ends_with(
      "; d='/home/it'\\''s'; [ -d \"$d\" ] || d=$HOME; cd \"$d\" && OMBREL_CMDLOG_TOKEN=" + token +
      " exec dtach -A /tmp/ot-pane1.sock -z -r winch bash --rcfile ~/.config/ombrel/hook.bash -i"))
      << command;
  // Dropping one character leaves 31, and a token of that length is left out altogether. The two
  // spaces before exec show where the assignment would have stood.
  const std::string short_token = token.substr(1);
  EXPECT_TRUE(ot::vm::vm_attach_remote_command("k", "/", short_token)
                  .ends_with("cd \"$d\" &&  exec dtach -A /tmp/ot-k.sock -z -r winch bash "
                             "--rcfile ~/.config/ombrel/hook.bash -i"));
  // Lengths of zero, one, two and three bytes cover the padding cases: none, two signs, one sign
  // and none again.
  for (const std::string text : {"", "a", "ab", "abc", "\xff\x00\x10 hook"}) {
    auto expected =
        ot::platform::run_capturing("/bin/sh", {"-c", "printf %s \"$0\" | base64 -w0", text});
    EXPECT_EQ(ot::vm::base64_encode(text), expected) << text;
  }
}

TEST(VmAttach, HookReportsCommandsWithTheToken) {
  ot::test::TempDir tmp;
  ot::test::write_file(tmp / "hook.bash", ot::vm::vm_hook_text());
  // An interactive bash reading the hook, fed two command lines; PROMPT_COMMAND runs per prompt.
  auto out = ot::platform::run_capturing(
      "/bin/sh",
      {"-c", "cd " + (tmp.path()).string() + " && HOME=" + tmp.path().string() +
                 " OMBREL_CMDLOG_TOKEN=tok bash --rcfile hook.bash -i 2>/dev/null <<'EOF'\n"
                 "echo first $?\necho hi\nsh -c 'exit 3'\n__ot_done 7; echo $OMBREL_CMDLOG_TOKEN.\nEOF\n"});
  ASSERT_TRUE(out);
  auto b64 = [](const std::string& s) { return ot::vm::base64_encode(s); };
  // A command record holds the token, then the command line and the working folder, both in base64
  // so that a semicolon or control byte in them can't end the record early.
  EXPECT_NE(
      out->find("\x1b]7337;cmd;tok;" + b64("echo hi") + ";" + b64(tmp.path().string()) + "\x07"),
      std::string::npos)
      << *out;
  EXPECT_NE(out->find("first 0\n"), std::string::npos) << "the hook leaves $? alone";
  EXPECT_EQ(out->find("7337;cmd;"), out->find("7337;cmd;tok;" + b64("echo first $?")))
      << "nothing of the hook itself is reported";
  // End records carry each command's exit status: 0 from the echo lines and 3 from the sh that
  // exits with 3.
  EXPECT_NE(out->find("\x1b]7337;end;tok;0\x07"), std::string::npos) << *out;
  EXPECT_NE(out->find("\x1b]7337;end;tok;3\x07"), std::string::npos) << *out;
  EXPECT_NE(out->find("\x1b]7337;ot-done;7;"), std::string::npos) << *out;
  // The fed line prints the variable followed by a dot. A bare dot right after a record's closing
  // \x07 means the variable is empty for commands, although the hook still puts the token in its
  // records.
  EXPECT_NE(out->find("\x07.\n"), std::string::npos) << "the token left the environment";
}

// A VM without a relay whose address the network can't route to: after 20 seconds the pane is
// told once, with its token, and the banner says why, while the program goes on trying.
TEST(VmAttachNetwork, UnreachableAddressIsReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  ot::test::TempDir tmp;
  const fs::path folder = tmp / "vms" / "abcdefgh-0002";
  fs::create_directories(folder);
  ot::test::write_file(folder / "config.json", R"({"cpus": 1})");
  // The VM already counts as running, with an address inside the range that is routed nowhere.
  ot::test::write_file(folder / "status.json", R"({"state": "running", "ip": "10.99.0.7"})");
  const std::string token = "0123456789abcdef0123456789ABCDEF";
  // Only loopback, and the guest's network routed nowhere.
  ot::test::PtyProgram attach(
      "/usr/bin/unshare",
      {"-n", "/bin/sh", "-c",
       "ip link set lo up && ip route add unreachable 10.99.0.0/16 && exec \"$0\" --vm-attach "
       "\"$1\" pane /",
       OT_APP_BIN, folder.string()},
      tmp.path(), {"OMBREL_CMDLOG_TOKEN=" + token});
  const std::string record = "\x1b]7337;lan;" + token + "\x07";
  const std::string banner = ot::vm::banner_bytes(
      "can't reach this VM over the network (it predates vsock). Delete it and create a new one "
      "in Options \u203a Linux VMs");
  EXPECT_TRUE(attach.read_until(ot::vm::banner_bytes("starting\u2026 (a new VM's first start "
                                                     "installs a few packages: about a minute)"),
                                10s))
      << attach.seen;
  // These 15 seconds start at the first banner and must pass without the record. The next wait
  // allows 20 more, which takes it well past the 20 second mark.
  EXPECT_FALSE(attach.read_until(record, 15s)) << "not before 20 seconds";
  ASSERT_TRUE(attach.read_until(banner, 20s)) << attach.seen;
  EXPECT_NE(attach.seen.find(record), std::string::npos);
  // This text isn't expected, so the call simply gathers three more seconds of output, enough for
  // a repeat to show up in seen. Its result is ignored on purpose.
  attach.read_until("never", 3s);
  // The first and last positions are equal only when the text occurs once.
  EXPECT_EQ(attach.seen.find(record), attach.seen.rfind(record)) << "once";
  EXPECT_EQ(attach.seen.find(banner), attach.seen.rfind(banner)) << "the same banner once";
}

}  // namespace
