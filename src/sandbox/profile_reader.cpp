/*
 * Reads a profile in two stages: a small recursive parser turns the text into a tree of nodes,
 * then each top-level list is matched against known operations and filters and becomes a typed
 * rule. Both stages return the first problem as an error, and no partial list of rules ever comes
 * back. Patterns and operation names are compared as exact text, so a change in how the builder
 * writes a form must be repeated here. Rule order is kept because later rules override earlier
 * ones.
 */
#include "sandbox/profile_reader.hpp"

#include <fmt/format.h>

#include <optional>

namespace ot::sandbox {
namespace {

// The builder nests at most (rule (remote unix-socket (path-literal …))).
constexpr int kMaxDepth = 4;
// Must stay equal to the builder's set: unescape_prefix accepts a backslash only before one of
// these characters.
constexpr std::string_view kRegexSpecials = "\\.^$|?*+()[]{}";

// A List fills only items; the other types fill only text. Text is copied out of the input, so a
// tree doesn't depend on the parsed buffer.
struct Node {
  enum class Type { List, Symbol, String, Regex } type;
  std::string text;
  std::vector<Node> items;
};

using Refusal = std::unexpected<std::string>;

// A cursor, pos_, runs once over the text and is shared by all the methods. Each form's method
// starts with the cursor on its first character and leaves it just past the last one. The text is
// only viewed, so it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<std::vector<Node>, std::string> forms() {
    std::vector<Node> out;
    // Space is skipped before each size test, so trailing newlines end the loop instead of looking
    // like a bad rule. Empty text gives an empty list, which read_profile refuses.
    for (skip_space(); pos_ < text_.size(); skip_space()) {
      if (text_[pos_] != '(') return fail("a rule must start with \"(\"");
      auto node = list(1);
      if (!node) return Refusal(node.error());
      out.push_back(std::move(*node));
    }
    return out;
  }

 private:
  // The byte in the message is where the cursor stands at the time, so an unclosed string is
  // reported at the end of the text and not at its opening quote.
  Refusal fail(std::string_view why) const {
    return Refusal(fmt::format("unreadable sandbox profile at byte {}: {}", pos_, why));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n')) ++pos_;
  }

  std::expected<Node, std::string> list(int depth) {
    // The limit bounds the recursion whatever the input: top-level rules are depth 1, and a list
    // at depth 5 is refused before its contents are read.
    if (depth > kMaxDepth) return fail("nested too deeply");
    ++pos_;
    Node node{Node::Type::List, {}, {}};
    for (;;) {
      skip_space();
      if (pos_ >= text_.size()) return fail("unclosed \"(\"");
      const char c = text_[pos_];
      if (c == ')') {
        ++pos_;
        return node;
      }
      // Starts as an error only to have a value; each branch below replaces it.
      std::expected<Node, std::string> item = Refusal(std::string());
      if (c == '(') {
        item = list(depth + 1);
      } else if (c == '"') {
        item = string();
      } else if (c == '#') {
        item = regex();
      } else {
        // Anything else must be a symbol. A tab or a comment sign also lands here and is refused.
        item = symbol();
      }
      if (!item) return item;
      node.items.push_back(std::move(*item));
    }
  }

  // Undoes sbpl_string: the text /a\"b\\c between quotes is read as /a"b\c. Other escapes are
  // refused, because the builder writes only these two.
  std::expected<Node, std::string> string() {
    ++pos_;
    Node node{Node::Type::String, {}, {}};
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return node;
      if (c == '\\') {
        if (pos_ >= text_.size() || (text_[pos_] != '\\' && text_[pos_] != '"')) {
          return fail("unknown escape in a string");
        }
        node.text += text_[pos_++];
      } else {
        node.text += c;
      }
    }
    return fail("unclosed string");
  }

  std::expected<Node, std::string> regex() {
    if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '"') return fail("unknown \"#\" form");
    pos_ += 2;
    // Patterns have no escape for a quote, so the first one ends them. Backslashes are kept as
    // they are for unescape_prefix to judge.
    const std::size_t end = text_.find('"', pos_);
    if (end == std::string_view::npos) return fail("unclosed pattern");
    Node node{Node::Type::Regex, std::string(text_.substr(pos_, end - pos_)), {}};
    pos_ = end + 1;
    return node;
  }

  std::expected<Node, std::string> symbol() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Covers the builder's words, such as file-write*, and the 1 of the version. Capitals, dots
      // and underscores end a symbol.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '*')) break;
      ++pos_;
    }
    // An empty symbol must fail: otherwise list() would add empty nodes forever without moving the
    // cursor.
    if (pos_ == start) return fail("unexpected character");
    return Node{Node::Type::Symbol, std::string(text_.substr(start, pos_ - start)), {}};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is(const Node& node, Node::Type type) {
  return node.type == type;
}

bool is_symbol(const Node& node, std::string_view text) {
  return node.type == Node::Type::Symbol && node.text == text;
}

// A list of a head symbol and one argument of the given type.
const Node* pair_argument(const Node& node, std::string_view head, Node::Type type) {
  if (!is(node, Node::Type::List) || node.items.size() != 2 || !is_symbol(node.items[0], head) ||
      !is(node.items[1], type)) {
    return nullptr;
  }
  // Points into the given node, so it is valid only while that node lives and its items are
  // unchanged.
  return &node.items[1];
}

// "^" then a path in which every special character is escaped: the path.
std::optional<std::string> unescape_prefix(std::string_view pattern) {
  // Undoes prefix_pattern: ^/h/\.zcompdump gives /h/.zcompdump.
  if (!pattern.starts_with('^')) return std::nullopt;
  std::string path;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size() ||
          kRegexSpecials.find(pattern[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      path += pattern[++i];
    } else if (kRegexSpecials.find(c) != std::string_view::npos) {
      // A bare special character means a real expression and not a plain path: ^/h/.z would match
      // more than its text says, so it is refused.
      return std::nullopt;
    } else {
      path += c;
    }
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

std::optional<RuleFilter> file_regex(const std::string& pattern) {
  // The two device patterns are known by exact text and tested first; their bare "$" would make
  // unescape_prefix refuse them.
  if (pattern == "^/dev/ttys[0-9]+$") return RuleFilter{FilterKind::TtyDevices, {}};
  if (pattern == "^/dev/ptmx$") return RuleFilter{FilterKind::Ptmx, {}};
  if (auto path = unescape_prefix(pattern)) return RuleFilter{FilterKind::Prefix, *path};
  return std::nullopt;
}

bool absolute(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// Recognises one filter by its whole shape: head word, number of items and their types. A relative
// path matches no branch and ends as unknown, since the rules are about absolute places.
std::optional<RuleFilter> filter_of(const Node& node) {
  if (!is(node, Node::Type::List) || node.items.empty()) return std::nullopt;
  if (const Node* s = pair_argument(node, "subpath", Node::Type::String); s && absolute(s->text)) {
    return RuleFilter{FilterKind::Subpath, s->text};
  }
  if (const Node* s = pair_argument(node, "literal", Node::Type::String); s && absolute(s->text)) {
    return RuleFilter{FilterKind::Literal, s->text};
  }
  if (const Node* r = pair_argument(node, "regex", Node::Type::Regex)) return file_regex(r->text);
  if (const Node* s = pair_argument(node, "global-name", Node::Type::String)) {
    return RuleFilter{FilterKind::GlobalName, s->text};
  }
  if (const Node* r = pair_argument(node, "global-name-regex", Node::Type::Regex)) {
    return RuleFilter{FilterKind::GlobalNameRule, r->text};
  }
  // Accepted only as this exact pair in this order, which becomes one filter kind. Any other
  // combination is refused, as there is no way to express "both must hold" in RuleFilter.
  if (node.items.size() == 3 && is_symbol(node.items[0], "require-all")) {
    const Node* r = pair_argument(node.items[1], "regex", Node::Type::Regex);
    const Node* e = pair_argument(node.items[2], "extension", Node::Type::String);
    if (r && e && r->text == "^/dev/ttys[0-9]+$" && e->text == "com.apple.sandbox.pty") {
      return RuleFilter{FilterKind::OwnPty, {}};
    }
    return std::nullopt;
  }
  if (node.items.size() == 3 && is_symbol(node.items[0], "remote")) {
    // Only the two addresses with a defined meaning pass; a single host or port is refused.
    if (is_symbol(node.items[1], "ip") && is(node.items[2], Node::Type::String) &&
        (node.items[2].text == "*:*" || node.items[2].text == "localhost:*")) {
      return RuleFilter{FilterKind::RemoteIp, node.items[2].text};
    }
    if (is_symbol(node.items[1], "unix-socket")) {
      const Node* p = pair_argument(node.items[2], "path-literal", Node::Type::String);
      if (p && absolute(p->text)) return RuleFilter{FilterKind::UnixSocket, p->text};
    }
  }
  return std::nullopt;
}

// Which filters each operation may carry, and with which action.
bool allowed(RuleAction action, RuleOperation op, FilterKind kind) {
  // Keeps to combinations that can be carried out, by action as well as kind. A literal may be
  // allowed for reading but not denied, and a prefix may only be denied for writing, as for
  // .zcompdump.
  const bool deny = action == RuleAction::Deny;
  switch (op) {
    case RuleOperation::FileWrite:
      return kind == FilterKind::Subpath || kind == FilterKind::Literal ||
             kind == FilterKind::TtyDevices || kind == FilterKind::Ptmx ||
             (deny && kind == FilterKind::Prefix);
    case RuleOperation::FileRead:
      return kind == FilterKind::Subpath || (!deny && kind == FilterKind::Literal);
    case RuleOperation::FileReadWrite:
      return kind == FilterKind::Subpath || kind == FilterKind::Literal ||
             (deny && kind == FilterKind::TtyDevices) || (!deny && kind == FilterKind::OwnPty);
    case RuleOperation::NetworkOutbound:
      return kind == FilterKind::RemoteIp || (deny && kind == FilterKind::UnixSocket);
    case RuleOperation::MachLookup:
      return deny && (kind == FilterKind::GlobalName || kind == FilterKind::GlobalNameRule);
    case RuleOperation::ProcessExec:
      return deny && kind == FilterKind::Literal;
    // These two operations take no filter at all.
    case RuleOperation::Default:
    case RuleOperation::AppleEventSend:
      return false;
  }
  return false;
}

std::optional<RuleOperation> operation_of(const std::vector<std::string>& names) {
  // The only accepted pair, and only in this order; file-write* before file-read* is unknown.
  if (names.size() == 2 && names[0] == "file-read*" && names[1] == "file-write*") {
    return RuleOperation::FileReadWrite;
  }
  if (names.size() != 1) return std::nullopt;
  const std::string& n = names[0];
  if (n == "default") return RuleOperation::Default;
  if (n == "file-write*") return RuleOperation::FileWrite;
  if (n == "file-read*") return RuleOperation::FileRead;
  if (n == "network-outbound") return RuleOperation::NetworkOutbound;
  if (n == "mach-lookup") return RuleOperation::MachLookup;
  if (n == "appleevent-send") return RuleOperation::AppleEventSend;
  if (n == "process-exec") return RuleOperation::ProcessExec;
  return std::nullopt;
}

std::expected<ProfileRule, std::string> rule_of(const Node& node, std::size_t index) {
  // The index is the form's place in the text with the version form as 0, so the first real rule
  // is reported as rule 1.
  auto refuse = [index](std::string_view why) {
    return Refusal(fmt::format("sandbox profile rule {}: {}", index, why));
  };
  if (node.items.empty() || !is(node.items[0], Node::Type::Symbol)) {
    return refuse("not a rule");
  }
  ProfileRule rule;
  if (node.items[0].text == "allow") {
    rule.action = RuleAction::Allow;
  } else if (node.items[0].text == "deny") {
    rule.action = RuleAction::Deny;
  } else {
    return refuse(fmt::format("unknown rule \"{}\"", node.items[0].text));
  }
  std::size_t i = 1;
  std::vector<std::string> names;
  // Operation names are the run of symbols before the first filter. A symbol after a filter isn't
  // collected here and is refused by filter_of.
  for (; i < node.items.size() && is(node.items[i], Node::Type::Symbol); ++i) {
    names.push_back(node.items[i].text);
  }
  const auto op = operation_of(names);
  if (!op) return refuse("unknown operation");
  rule.operation = *op;
  for (; i < node.items.size(); ++i) {
    auto filter = filter_of(node.items[i]);
    // One bad filter refuses the whole rule: dropping it would change what the rule covers.
    if (!filter || !allowed(rule.action, rule.operation, filter->kind)) {
      return refuse("unknown filter");
    }
    rule.filters.push_back(std::move(*filter));
  }
  // Unfiltered: everything allowed first, all writing denied, Apple events denied.
  const bool bare_ok =
      (rule.operation == RuleOperation::Default && rule.action == RuleAction::Allow) ||
      (rule.operation == RuleOperation::FileWrite && rule.action == RuleAction::Deny) ||
      (rule.operation == RuleOperation::AppleEventSend && rule.action == RuleAction::Deny);
  // For example (deny file-read*) alone is refused, so a consumer meets an empty filter list only
  // for the three cases above.
  if (rule.filters.empty() && !bare_ok) return refuse("a rule without a filter");
  if (!rule.filters.empty() && (rule.operation == RuleOperation::Default ||
                                rule.operation == RuleOperation::AppleEventSend)) {
    return refuse("unknown filter");
  }
  return rule;
}

}  // namespace

std::expected<std::vector<ProfileRule>, std::string> read_profile(std::string_view text) {
  auto forms = Parser(text).forms();
  if (!forms) return Refusal(forms.error());
  // The empty test must come first, because front() on an empty vector is undefined. Reading items
  // needs no type check, as forms() yields only lists.
  if (forms->empty() || forms->front().items.size() != 2 ||
      !is_symbol(forms->front().items[0], "version") || !is_symbol(forms->front().items[1], "1")) {
    return Refusal(std::string("sandbox profile: it must start with (version 1)"));
  }
  std::vector<ProfileRule> rules;
  for (std::size_t i = 1; i < forms->size(); ++i) {
    auto rule = rule_of((*forms)[i], i);
    if (!rule) return Refusal(rule.error());
    rules.push_back(std::move(*rule));
  }
  // Testing the operation is enough: rule_of lets Default through only with Allow.
  if (rules.empty() || rules.front().operation != RuleOperation::Default) {
    return Refusal(std::string("sandbox profile: its first rule must be (allow default)"));
  }
  return rules;
}

}  // namespace ot::sandbox
