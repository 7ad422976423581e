#include "audit/redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace ot::audit {
namespace {

using core::ascii_lower;

constexpr std::array<std::string_view, 15> kSecretWords = {
    "token",   "secret", "password", "passwd",     "passphrase", "pwd",       "apikey",  "api-key",
    "api_key", "key",    "auth",     "credential", "cookie",     "signature", "private",
};
constexpr std::string_view kExceptionWord = "author";
constexpr std::string_view kSafePunctuation = "-_./:=@,+%[]~";

// Why the previous argument wants the next one as its value. The kind decides how much of a
// "name:value" value survives: a header keeps a harmless name, a user keeps the user name, and
// the value of a secret-named option is hidden whole whatever it looks like.
enum class Expect { Nothing, SecretValue, Header, UserPassword };

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lower-cases text for matching against the ASCII words above. Full Unicode lower-casing maps
// only two non-ASCII characters onto ASCII letters: the Kelvin sign (to "k") and the capital I
// with a dot (to "i" and a combining dot). Every other character lower-cases to something that
// is not ASCII and so can neither make nor break a match; it is kept as it is.
std::string lower_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : core::code_points(text)) {
    if (cp >= 'A' && cp <= 'Z') {
      out.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else if (cp == 0x212A) {
      out.push_back('k');
    } else if (cp == 0x0130) {
      out.push_back('i');
      core::append_utf8(out, 0x0307);
    } else {
      core::append_utf8(out, cp);
    }
  }
  return out;
}

bool option_like(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-';
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_authorization(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "authorization" || lower == "proxy-authorization";
}

std::string with_redacted_value(std::string_view name, std::string_view joiner) {
  std::string out(name);
  out += joiner;
  out += kRedacted;
  return out;
}

// The value after an option that asked for one.
std::string redact_option_value(Expect kind, std::string_view arg) {
  const std::size_t colon = arg.find(':');
  switch (kind) {
    case Expect::UserPassword:
      if (colon == std::string_view::npos) return std::string(kRedacted);
      return with_redacted_value(arg.substr(0, colon), ":");
    case Expect::Header: {
      if (colon == std::string_view::npos) return std::string(kRedacted);
      const std::string_view name = arg.substr(0, colon);
      if (contains(name, " ")) return std::string(kRedacted);
      if (is_secret_name(name) || is_authorization(name)) return with_redacted_value(name, ": ");
      return std::string(arg);
    }
    case Expect::SecretValue:
    case Expect::Nothing:
      break;
  }
  return std::string(kRedacted);
}

// An argument that is itself a header ("Authorization: Bearer ...", "Cookie: ...").
std::optional<std::string> redact_header(std::string_view arg) {
  const std::size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = arg.substr(0, colon);
  if (contains(name, " ") || contains(name, "/")) return std::nullopt;
  const std::string lower = lower_for_match(name);
  if (core::code_points(lower).size() < 2) return std::nullopt;
  const bool secret = lower == "authorization" || lower == "proxy-authorization" ||
                      lower == "cookie" || starts_with(lower, "x-api") ||
                      (starts_with(lower, "x-") && is_secret_name(lower));
  if (!secret) return std::nullopt;
  return with_redacted_value(name, ": ");
}

// NAME=value with a secret NAME made of letters, digits and "_" (an environment assignment).
std::optional<std::string> redact_assignment(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) return std::nullopt;
  const std::string_view name = arg.substr(0, eq);
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_') return std::nullopt;
  }
  if (!is_secret_name(name)) return std::nullopt;
  return with_redacted_value(name, "=");
}

std::string redact_url(std::string_view arg) {
  std::string out(arg);
  const std::size_t scheme_end = out.find("://");
  const std::size_t host_start = scheme_end + 3;
  std::size_t host_end = out.find_first_of("/?#", host_start);
  if (host_end == std::string::npos) host_end = out.size();
  const std::string_view authority =
      std::string_view(out).substr(host_start, host_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon != std::string_view::npos) {
      out.replace(host_start + colon + 1, at - colon - 1, kRedacted);
    }
  }
  const std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::string rebuilt = out.substr(0, query + 1);
  std::string_view rest = std::string_view(out).substr(query + 1);
  for (;;) {
    const std::size_t amp = rest.find('&');
    rebuilt += redact_value(rest.substr(0, amp));
    if (amp == std::string_view::npos) break;
    rebuilt += '&';
    rest.remove_prefix(amp + 1);
  }
  return rebuilt;
}

// The two-dash options whose value is a user with a password, or a header.
std::optional<Expect> credential_option(std::string_view name) {
  if (name == "header") return Expect::Header;
  if (name == "user" || name == "proxy-user") return Expect::UserPassword;
  return std::nullopt;
}

struct Outcome {
  std::string output;
  Expect expect = Expect::Nothing;
};

Outcome redact_ordinary(std::string_view program, std::string_view arg) {
  if (auto header = redact_header(arg)) return {std::move(*header)};

  // Options: R is the name (and maybe "=value") without its dashes. A single-dash argument is
  // only read as an option here when it carries "=": -p, -u and friends are the tools' business.
  std::string_view dashes;
  std::optional<std::string_view> rest;
  if (starts_with(arg, "--")) {
    dashes = "--";
    rest = arg.substr(2);
  } else if (starts_with(arg, "-")) {
    const std::string_view r = arg.substr(1);
    if (r.size() >= 2 && contains(r, "=")) {
      dashes = "-";
      rest = r;
    }
  }
  if (rest) {
    if (const std::size_t eq = rest->find('='); eq != std::string_view::npos) {
      const std::string_view name = rest->substr(0, eq);
      const std::string_view value = rest->substr(eq + 1);
      if (is_secret_name(name)) {
        std::string out(dashes);
        out += name;
        out += '=';
        out += kRedacted;
        return {std::move(out)};
      }
      // --user=me:pw carries what --user me:pw does.
      if (const auto kind = credential_option(name); kind && dashes == "--" && !value.empty()) {
        return {std::string(arg.substr(0, 2 + eq + 1)) + redact_option_value(*kind, value)};
      }
    } else if (dashes == "--") {
      if (is_secret_name(*rest) && !ends_with(*rest, "file") && !starts_with(*rest, "no-")) {
        return {std::string(arg), Expect::SecretValue};
      }
      if (const auto kind = credential_option(*rest)) return {std::string(arg), *kind};
    }
  }

  if (program == "curl" || program == "wget" || program == "http" || program == "https") {
    if (arg == "-u" || arg == "-U") return {std::string(arg), Expect::UserPassword};
    if (arg == "-H") return {std::string(arg), Expect::Header};
    // The value attached to the letter, as these tools also take it: -ume:pw, -H"Cookie: ...".
    if (arg.size() > 2 && arg[0] == '-' && (arg[1] == 'u' || arg[1] == 'U' || arg[1] == 'H')) {
      const Expect kind = arg[1] == 'H' ? Expect::Header : Expect::UserPassword;
      return {std::string(arg.substr(0, 2)) + redact_option_value(kind, arg.substr(2))};
    }
  }
  if ((program == "mysql" || program == "mariadb" || program == "mysqldump") &&
      starts_with(arg, "-p") && arg.size() > 2) {
    return {"-p" + std::string(kRedacted)};
  }
  if (auto assignment = redact_assignment(arg)) return {std::move(*assignment)};
  if (contains(arg, "://")) return {redact_url(arg)};
  return {std::string(arg)};
}

// What tool_password_marks says of an argument: left to the rules above, or hidden after its
// first N bytes (0: hidden whole).
constexpr std::size_t kUnmarked = std::string::npos;

// sshpass reads its own options up to the command it runs, whose own -p (ssh's port, say) is
// none of its business. Like getopt, a letter that takes a value takes the rest of its word, or
// else the next word.
void mark_sshpass(const std::vector<std::string>& args, std::vector<std::size_t>& marks) {
  constexpr std::string_view kValueLetters = "fdpP";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--" || !option_like(arg)) return;
    if (starts_with(arg, "--")) continue;
    for (std::size_t j = 1; j < arg.size(); ++j) {
      if (kValueLetters.find(arg[j]) == std::string_view::npos) continue;
      if (j + 1 < arg.size()) {
        if (arg[j] == 'p') marks[i] = j + 1;
      } else if (i + 1 < args.size()) {
        ++i;
        if (arg[j] == 'p') marks[i] = 0;
      }
      break;
    }
  }
}

// docker's -p is a password only after its login subcommand; the global options before the
// subcommand that take a value are stepped over with it.
void mark_docker_login(const std::vector<std::string>& args, std::vector<std::size_t>& marks) {
  constexpr std::array<std::string_view, 10> kGlobalWithValue = {
      "--config", "-c",          "--context",   "-H",        "--host",
      "-l",       "--log-level", "--tlscacert", "--tlscert", "--tlskey"};
  std::size_t i = 1;
  for (; i < args.size() && option_like(args[i]) && args[i] != "--"; ++i) {
    if (std::find(kGlobalWithValue.begin(), kGlobalWithValue.end(), args[i]) !=
        kGlobalWithValue.end()) {
      ++i;
    }
  }
  if (i >= args.size() || args[i] != "login") return;
  for (++i; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view arg = args[i];
    if (arg == "-u" || arg == "--username") {
      ++i;
    } else if (arg == "-p" || arg == "--password") {
      // The next word is the value whatever it looks like, dash or not.
      if (++i < args.size()) marks[i] = 0;
    } else if (starts_with(arg, "-p")) {
      marks[i] = 2;
    }
  }
}

// The tools whose -p carries a password in one part of the argument list only.
std::vector<std::size_t> tool_password_marks(std::string_view program,
                                             const std::vector<std::string>& args) {
  std::vector<std::size_t> marks(args.size(), kUnmarked);
  if (program == "sshpass") mark_sshpass(args, marks);
  if (program == "docker") mark_docker_login(args, marks);
  return marks;
}

bool is_safe(char c) {
  return is_ascii_alnum(c) || kSafePunctuation.find(c) != std::string_view::npos;
}

}  // namespace

bool is_secret_name(std::string_view text) {
  const std::string lower = lower_for_match(text);
  if (contains(lower, kExceptionWord)) return false;
  for (std::string_view word : kSecretWords) {
    if (contains(lower, word)) return true;
  }
  return false;
}

std::string redact_value(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos || eq + 1 == piece.size()) return std::string(piece);
  const std::string_view name = piece.substr(0, eq);
  if (!is_secret_name(name)) return std::string(piece);
  return with_redacted_value(name, "=");
}

std::vector<std::string> redact_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  if (args.empty()) return out;
  std::string_view program = args.front();
  if (const std::size_t slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  const std::vector<std::size_t> marks = tool_password_marks(program, args);
  Expect expect = Expect::Nothing;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (marks[i] != kUnmarked) {
      out.push_back(arg.substr(0, marks[i]) + std::string(kRedacted));
      expect = Expect::Nothing;
      continue;
    }
    if (expect != Expect::Nothing && !option_like(arg)) {
      out.push_back(redact_option_value(expect, arg));
      expect = Expect::Nothing;
      continue;
    }
    Outcome outcome = redact_ordinary(program, arg);
    out.push_back(std::move(outcome.output));
    expect = outcome.expect;
  }
  return out;
}

std::string quote_argument(std::string_view arg) {
  bool safe = !arg.empty();
  for (char c : arg) safe = safe && is_safe(c);
  if (safe) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += '\'';
  return out;
}

std::string redacted_command_text(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : redact_command_line(args)) {
    if (!out.empty()) out.push_back(' ');
    out += quote_argument(arg);
  }
  return out;
}

}  // namespace ot::audit
