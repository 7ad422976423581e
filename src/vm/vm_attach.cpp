/*
 * Keeps a terminal pane connected to its VM. Each round polls the VM folder's status.json and
 * config.json until the guest answers, through the relay socket or on port 22 of its address,
 * while a banner rewrites one terminal line. It then runs ssh with a remote command that installs
 * the shell hook and joins the pane's dtach session. That session lives in the guest, so a lost
 * connection leads to another round and the same shell; only exit status 0 ends the loop.
 */
#include "vm/vm_attach.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "core/env.hpp"
#include "platform/runner_children.hpp"
#include "platform/tcp_probe.hpp"
#include "vm/vm_ssh.hpp"
#include "vm/vms.hpp"

namespace ot::vm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnreachable =
    "can't reach this VM over the network (it predates vsock). Delete it and create a new one in "
    "Options \u203a Linux VMs";

// None means the file couldn't be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parsing doesn't throw: a missing, half-written or non-object file gives an empty object, which
// the banner shows as starting, and the next poll reads it again.
json read_status(const fs::path& vm_folder) {
  auto text = read_text(vm_folder / "status.json");
  if (!text) return json::object();
  json status = json::parse(*text, nullptr, false);
  return status.is_object() ? status : json::object();
}

std::string text_of(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Flushed at once because these bytes carry no newline and would otherwise sit in the buffer.
void write_raw(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Other characters are dropped, not replaced: "pane 1/a" becomes "pane1a". The result goes
// unquoted into the remote shell command as part of the socket path, so widening the set would
// need quoting there.
std::string clean_pane_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += c;
    }
  }
  return out;
}

// Exactly 32 hex digits in either case, which lets the token stand unquoted in the remote command.
bool valid_cmdlog_token(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes above 127 from being sign-extended over their
    // neighbours in the 24-bit group.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two pads, two bytes give three and one: "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Returns to the line start and erases it first, and ends without a newline, so the next banner
// overwrites this one.
std::string banner_bytes(const std::string& text) {
  return "\r\x1b[2K\x1b[38;5;214m\u25a3 Linux VM\x1b[0m " + text;
}

// The wait loop calls this about twice a second; skipping equal text avoids redrawing the same
// line.
void Banner::show(const std::string& text) {
  if (text == last_) return;
  const std::string bytes = banner_bytes(text);
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
  last_ = text;
}

// A running state still needs a banner because the guest can take a while to answer after its VM
// starts. A state not listed here is shown as it stands, so "stopping" reads "stopping…".
std::string vm_banner_text(const json& status, bool first_attempt) {
  const std::string state = text_of(status, "state");
  if (state.empty()) return "starting\u2026";
  if (state == "error") {
    const std::string error = text_of(status, "error");
    return "couldn't start: " + (error.empty() ? std::string("unknown error") : error);
  }
  if (state == "running" || state == "resumed") {
    return first_attempt
               ? "starting\u2026 (a new VM's first start installs a few packages: about a minute)"
               : "reconnecting\u2026";
  }
  if (state == "warning" || state == "creating" || state == "downloading") {
    const std::string detail = text_of(status, "detail");
    return detail.empty() ? std::string("starting\u2026") : detail;
  }
  return state + "\u2026";
}

// __ot_armed is 1 while the next command line is still to be reported. The DEBUG trap reports and
// clears it, so "a; b" gives one cmd record, and __ot_post sends the exit code and sets it again
// at the prompt. An empty Enter reports nothing. An unchanged history number means the line wasn't
// stored, so BASH_COMMAND is used instead. The token is unset early so programs started from the
// shell don't inherit it, and $? is saved first and returned so the person's own exit codes
// survive.
std::string vm_hook_text() {
  return R"hook(# Ombrel Terminal: shell setup for Linux VM terminals (rewritten on every connect).
# Loads the normal login files, then reports each command line, its folder and exit code to Ombrel
# (Audit › Commands) with invisible escape sequences carrying this terminal's token.
[ -r /etc/profile ] && . /etc/profile
[ -r "$HOME/.profile" ] && . "$HOME/.profile"
if [ -n "$OMBREL_CMDLOG_TOKEN" ]; then
  __ot_tok=$OMBREL_CMDLOG_TOKEN
  unset OMBREL_CMDLOG_TOKEN
  __ot_b64() { printf %s "$1" | base64 -w0; }
  __ot_armed=1
  __ot_hist=$(HISTTIMEFORMAT= history 1 | sed -n 's/^ *\([0-9]*\).*/\1/p')
  __ot_pre() {
    [ "$__ot_armed" = 1 ] || return 0
    case "$BASH_COMMAND" in __ot_post*|__ot_done*) return 0 ;; esac
    __ot_armed=0
    local n line
    n=$(HISTTIMEFORMAT= history 1 | sed -n 's/^ *\([0-9]*\).*/\1/p')
    if [ -n "$n" ] && [ "$n" != "$__ot_hist" ]; then
      line=$(HISTTIMEFORMAT= history 1 | sed '1s/^ *[0-9]* *//')
    else
      line=$BASH_COMMAND
    fi
    __ot_hist=$n
    printf '\033]7337;cmd;%s;%s;%s\007' "$__ot_tok" "$(__ot_b64 "$line")" "$(__ot_b64 "$PWD")"
  }
  __ot_post() {
    local s=$?
    [ "$__ot_armed" = 0 ] && printf '\033]7337;end;%s;%s\007' "$__ot_tok" "$s"
    __ot_armed=1
    return $s
  }
  PROMPT_COMMAND="__ot_post${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
fi
__ot_done() {
  local s=$?
  printf '\033]7337;ot-done;%s;%s\007' "$1" "$s"
  return $s
}
# Last, so no line of this file counts as a command line.
if [ -n "$__ot_tok" ]; then trap '__ot_pre' DEBUG; fi
)hook";
}

std::string vm_attach_remote_command(std::string_view key, const std::string& folder,
                                     const std::string& token) {
  std::string c =
      "if ! cloud-init status 2>/dev/null | grep -qE 'done|error'; then printf "
      "'\\033[38;5;214m\u25a3 Linux VM\\033[0m setting up (first start only: installing a few "
      "packages, about a minute)\u2026'; cloud-init status --wait >/dev/null 2>&1; printf "
      "'\\r\\033[2K'; fi; mkdir -p ~/.config/ombrel && printf %s ";
  // Base64 has no quotes, dollars or backslashes, so the hook crosses the remote shell unchanged
  // without quoting.
  c += base64_encode(vm_hook_text());
  c += " | base64 -d > ~/.config/ombrel/hook.bash; d=";
  c += shell_single_quote(folder);
  // A folder that doesn't exist in the guest falls back to the home folder.
  c += "; [ -d \"$d\" ] || d=$HOME; cd \"$d\" && ";
  // The assignment reaches bash only when dtach makes a new session; one that is already running
  // keeps the token it began with.
  if (valid_cmdlog_token(token)) c += "OMBREL_CMDLOG_TOKEN=" + token;
  // The leading space separates exec from the assignment. -A attaches to the socket's session or
  // creates it, and exec makes dtach's exit status the one ssh returns.
  c += " exec dtach -A /tmp/ot-";
  c += clean_pane_key(key);
  c += ".sock -z -r winch bash --rcfile ~/.config/ombrel/hook.bash -i";
  return c;
}

void vm_attach(const fs::path& vm_folder, std::string_view key, const std::string& folder) {
  const std::string id = vm_id_of_dir(vm_folder);
  const fs::path relay = vm_relay_socket_path(id);
  const std::string token = core::env_utf8("OMBREL_CMDLOG_TOKEN").value_or("");
  Banner banner(stdout);
  bool first_attempt = true;
  bool link_record_written = false;
  for (;;) {
    // Restarted for every connection round, so the 20 seconds below count from the start of this
    // wait.
    const auto began = std::chrono::steady_clock::now();
    std::optional<SshTarget> target;
    while (!target) {
      const json status = read_status(vm_folder);
      const auto config = read_text(vm_folder / "config.json");
      // Both files are read on each poll since they may appear or change while the VM starts. The
      // quoted word anywhere in the config selects the relay, and the address is then not tried.
      if (config && config->find("\"relay\"") != std::string::npos) {
        if (unix_socket_alive(relay)) {
          target = RelayTarget{relay};
          break;
        }
      } else {
        const std::string ip = text_of(status, "ip");
        if (!ip.empty()) {
          const auto probe = platform::tcp_probe(ip, 22, 500ms);
          if (probe == platform::TcpProbe::connected) {
            target = AddressTarget{ip};
            break;
          }
          // A booting guest can be unreachable for a while, so the message waits 20 seconds.
          // Polling goes on after it, and a guest that answers later is still joined.
          if (probe == platform::TcpProbe::host_unreachable &&
              std::chrono::steady_clock::now() - began > 20s) {
            // The record is sent at most once per pane process, however many rounds follow.
            if (!link_record_written && !token.empty()) {
              write_raw("\x1b]7337;lan;" + token + "\x07");
              link_record_written = true;
            }
            banner.show(kUnreachable);
            std::this_thread::sleep_for(1s);
            continue;
          }
        }
      }
      banner.show(vm_banner_text(status, first_attempt));
      std::this_thread::sleep_for(500ms);
    }
    write_raw("\r\x1b[2K");
    auto ssh = vm_ssh_command(vm_folder, *target);
    ssh.args.insert(ssh.args.end(), {"-q", "-t", vm_attach_remote_command(key, folder, token)});
    const auto end = platform::run_attached(ssh.program, ssh.args, ssh.drop_env);
    // Failing to start ssh, a signal or a nonzero status, such as the 255 ssh gives for a
    // connection error, all lead to another round.
    if (end && end->exited() && end->exit_code() == 0) return;
    // The session has drawn over the banner line, so the next text must be written even if it
    // equals the last one.
    banner.forget();
    banner.show("connection lost; reconnecting\u2026");
    std::this_thread::sleep_for(1s);
    first_attempt = false;
  }
}

}  // namespace ot::vm
