// Reading host names out of command lines: URLs, host options, user@host and scp-style
// destinations, and the destination arguments of the network tools that take one.
#include "audit/host_names.hpp"

#include <algorithm>
#include <array>

#include "platform/net_address.hpp"

namespace ot::audit {
namespace {

// Only the bytes A to Z change, whatever the locale, so the bytes of non-ASCII text pass through
// as they are and later fail the name tests.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Non-empty, of ASCII letters, digits, "-" and whatever extra allows.
bool only_name_chars(std::string_view s, std::string_view extra = "") {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return is_letter(c) || is_digit(c) || c == '-' || extra.find(c) != std::string_view::npos;
  });
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// For these programs step 4 knows which one-letter options take a value, so that value isn't
// mistaken for a destination.
constexpr std::array<std::string_view, 5> kSshFamily = {"ssh", "scp", "sftp", "mosh", "autossh"};
// Programs whose plain arguments may be a host. scp, sftp and rsync are left out because step 5
// reads their remote paths by the colon instead.
constexpr std::array<std::string_view, 19> kDestinationPrograms = {
    "ssh",      "autossh",    "mosh",        "ping",    "ping6", "ncat", "nc",
    "host",     "dig",        "whois",       "http",    "https", "ftp",  "telnet",
    "nslookup", "traceroute", "traceroute6", "openssl", "nmap"};
// Once one host is accepted for these, later plain arguments are ignored: in "ssh buildbox uptime"
// the word "uptime" is part of the remote command.
constexpr std::array<std::string_view, 6> kOneDestination = {"nc",   "ssh",    "mosh",
                                                             "ncat", "telnet", "autossh"};
// For these programs -h doesn't announce a host, so the argument after it is read as an ordinary
// one, as in "df -h /data".
constexpr std::array<std::string_view, 5> kHostLetterExceptions = {"ls", "df", "du", "sort", "ssh"};
// The ssh family's options that take a value.
constexpr std::string_view kSshValueLetters = "BbcDEeFIiJLlmOoPpQRSWw";

}  // namespace

bool is_ascii_letters(std::optional<std::string_view> text) {
  return text && text->size() > 1 && std::all_of(text->begin(), text->end(), is_letter);
}

bool is_host_name(std::string_view t) {
  if (platform::parse_ip_address(t)) return true;
  if (t.size() < 3 || t.size() > 253) return false;
  if (t.find('.') == std::string_view::npos) return false;
  if (t.front() == '.' || t.front() == '-' || t.back() == '.') return false;
  if (!only_name_chars(t, ".")) return false;
  // A dot was found above, so rfind has a position and the last label is what follows it.
  return is_ascii_letters(t.substr(t.rfind('.') + 1));
}

std::vector<std::string> hosts_from_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> hosts;
  if (args.empty()) return hosts;
  const std::string_view first = args[0];
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  const std::string_view program = first.substr(first.rfind('/') + 1);
  // Keeps the order of first mention; callers pass names already lower-cased, so the comparison
  // catches differences in case.
  auto add = [&](std::string name) {
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end())
      hosts.push_back(std::move(name));
  };
  bool taken = false, value_next = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // 1. A URL's host.
    if (const auto scheme = a.find("://"); scheme != std::string_view::npos) {
      std::string_view authority = a.substr(scheme + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      // The last "@" ends the user part, so an earlier one inside it doesn't cut the host short.
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      std::string_view host;
      // An IPv6 host has colons of its own, so the brackets bound it rather than the port's colon:
      // "[::1]:80" gives "::1".
      if (authority.starts_with('[')) {
        host = authority.substr(1, authority.find(']') - 1);
      } else {
        host = authority.substr(0, authority.rfind(':'));
      }
      const std::string name = lower(host);
      // "localhost" has no dot and would fail the name rule, so it is let in by name, for URLs
      // only.
      if (is_host_name(name) || name == "localhost") {
        add(name);
        continue;
      }
    }
    // 2. The value of an option that takes one.
    if (value_next) {
      const std::string_view previous = args[i - 1];
      if (program == "ssh" && previous == "-J") {
        std::size_t start = 0;
        for (;;) {
          const auto comma = a.find(',', start);
          std::string_view piece = a.substr(start, comma - start);
          if (const auto at = piece.rfind('@'); at != std::string_view::npos) {
            piece.remove_prefix(at + 1);
          }
          const std::string name = lower(piece.substr(0, piece.find(':')));
          if (is_host_name(name)) add(name);
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      } else if ((previous == "--hostname" || previous == "--host" || previous == "-h" ||
                  previous == "-H") &&
                 is_host_name(a)) {
        add(lower(a));
      }
      // The value is used up whether or not it held a host, so the 22 of "ssh -p 22 buildbox"
      // never reaches step 5.
      value_next = false;
      continue;
    }
    // 3. --host=NAME, --hostname=NAME.
    for (std::string_view prefix : {std::string_view("--host="), std::string_view("--hostname=")}) {
      if (a.starts_with(prefix)) {
        const std::string name = lower(a.substr(prefix.size()));
        if (is_host_name(name)) add(name);
        // A continue would only move on to the other prefix; the jump leaves both loops' bodies,
        // and the argument is finished even if its name was refused.
        goto next_argument;
      }
    }
    // 4. Options.
    if (a.starts_with('-')) {
      bool host_option = false;
      // Ten is the length of "--hostname", which thereby goes to the general branch for the ssh
      // family as well.
      if (one_of(program, kSshFamily) && a.size() != 10) {
        // Only a bare letter such as "-p" can claim the next argument; "-p2222" carries its value
        // and claims nothing.
        if (a.size() == 2 && a != "-h") {
          value_next = kSshValueLetters.find(a[1]) != std::string_view::npos;
          continue;
        }
        host_option = a == "--host" || a == "-h";
      } else {
        host_option = a == "--hostname" || a == "--host" || a == "-h";
      }
      value_next = host_option && !one_of(program, kHostLetterExceptions);
      continue;
    }
    // 5. Positional arguments.
    if (const auto at = a.rfind('@'); at != std::string_view::npos) {
      std::string_view rest = a.substr(at + 1);
      const std::string name = lower(rest.substr(0, rest.find(':')));
      // After an "@" a name without dots is enough, for any program: "me@buildbox:src" adds
      // buildbox.
      if (is_host_name(name) || only_name_chars(name)) {
        add(name);
        taken = true;
        continue;
      }
    }
    if (program == "scp" || program == "sftp" || program == "rsync") {
      const auto colon = a.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view before = a.substr(0, colon);
        const std::string name = lower(before);
        // A slash before the colon marks a local path, and "//" after it marks a URL that step 1
        // refused.
        if (before.find('/') == std::string_view::npos && !a.substr(colon + 1).starts_with("//") &&
            is_host_name(name)) {
          add(name);
          continue;
        }
      }
    }
    if (one_of(program, kDestinationPrograms) && !taken) {
      // Cutting at the colon drops a port: "openssl s_client -connect example.com:443" adds
      // example.com, while "s_client" fails for want of a dot.
      std::string name = lower(a.substr(0, a.find(':')));
      name.erase(0, name.find_first_not_of('@') == std::string::npos ? name.size()
                                                                     : name.find_first_not_of('@'));
      const bool ssh_like = program == "ssh" || program == "autossh" || program == "mosh";
      // The ssh-like programs also accept names without dots, such as a host alias; for the others
      // a bare word is more likely a subcommand or a port and is passed over.
      if (is_host_name(name) || (ssh_like && only_name_chars(name, "."))) {
        add(name);
        if (one_of(program, kOneDestination)) taken = true;
      }
    }
  next_argument:;
  }
  return hosts;
}

}  // namespace ot::audit
