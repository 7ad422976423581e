// Case-folding here is ASCII only: a full Unicode lower-casing would turn the Kelvin sign into
// "k" and let spellings through that the page's copy of the rules refuses.
#include "keys/binding.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

namespace ot::keys {

namespace {

using core::ascii_lower;

// One accepted spelling and the canonical name it stands for. lookup compares exactly against text
// already lowered by ascii_lower, so an ASCII `text` with a capital in it would never match.
struct Spelling {
  std::string_view text;
  std::string_view name;
};

// Several spellings fold into one name, so "super+d", "meta+d" and "Cmd+D" are the same binding.
// Keep the array size equal to the number of rows: a larger size leaves empty rows, and the empty
// piece in "+D" would then match one and pass as a modifier.
constexpr std::array<Spelling, 18> kModifierSpellings{{
    {"ctrl", "Ctrl"},
    {"control", "Ctrl"},
    {"⌃", "Ctrl"},
    {"alt", "Alt"},
    {"option", "Alt"},
    {"opt", "Alt"},
    {"⌥", "Alt"},
    {"shift", "Shift"},
    {"⇧", "Shift"},
    {"cmd", "Cmd"},
    {"command", "Cmd"},
    {"meta", "Cmd"},
    {"super", "Cmd"},
    {"cmdorctrl", "Cmd"},
    {"commandorcontrol", "Cmd"},
    {"⌘", "Cmd"},
    {"fn", "Fn"},
    {"globe", "Fn"},
}};

// Links the names in kModifierSpellings to their bits, and its row order is the order of canonical
// text. A name that is in the spellings but not here would be accepted by parse_step without
// setting a bit.
constexpr std::array<std::pair<std::string_view, Modifier>, 5> kModifierOrder{{
    {"Ctrl", Modifier::Ctrl},
    {"Alt", Modifier::Alt},
    {"Shift", Modifier::Shift},
    {"Cmd", Modifier::Cmd},
    {"Fn", Modifier::Fn},
}};

// parse_key consults this table before its other rules, so a row here wins over the number, keypad
// and mouse patterns. "insert" and "help" are one key, named "Help"; shown_key turns it into
// "Insert" for people.
constexpr std::array<Spelling, 46> kNamedKeys{{
    {"up", "Up"},
    {"arrowup", "Up"},
    {"↑", "Up"},
    {"down", "Down"},
    {"arrowdown", "Down"},
    {"↓", "Down"},
    {"left", "Left"},
    {"arrowleft", "Left"},
    {"←", "Left"},
    {"right", "Right"},
    {"arrowright", "Right"},
    {"→", "Right"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"↵", "Enter"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"⎋", "Escape"},
    {"backspace", "Backspace"},
    {"⌫", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"forwarddelete", "Delete"},
    {"⌦", "Delete"},
    {"tab", "Tab"},
    {"⇥", "Tab"},
    {"space", "Space"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pgup", "PageUp"},
    {"pagedown", "PageDown"},
    {"pgdn", "PageDown"},
    {"help", "Help"},
    {"insert", "Help"},
    {"middleclick", "MouseMiddle"},
    {"mousemiddle", "MouseMiddle"},
    {"middle", "MouseMiddle"},
    {"mouseback", "MouseBack"},
    {"backbutton", "MouseBack"},
    {"mouseforward", "MouseForward"},
    {"forwardbutton", "MouseForward"},
    {"wheelup", "WheelUp"},
    {"wheeldown", "WheelDown"},
    {"wheelleft", "WheelLeft"},
    {"wheelright", "WheelRight"},
}};

// Matched against what is left after "num" or "numpad": "numpadplus" leaves "plus" and gives
// "NumAdd".
constexpr std::array<Spelling, 10> kKeypadOperators{{
    {"add", "NumAdd"},
    {"plus", "NumAdd"},
    {"subtract", "NumSubtract"},
    {"minus", "NumSubtract"},
    {"multiply", "NumMultiply"},
    {"divide", "NumDivide"},
    {"decimal", "NumDecimal"},
    {"enter", "NumEnter"},
    {"equal", "NumEqual"},
    {"clear", "NumClear"},
}};

// "+" can't be in this list because it separates the pieces of a step: "Cmd++" splits into "Cmd"
// and two empty pieces, and an empty key piece is refused.
constexpr std::string_view kPunctuationKeys = "-=[]\\;',./`";
// Two bytes long in UTF-8, so it is compared as a whole string and can't join the one-byte keys
// above.
constexpr std::string_view kSection = "§";

// Named keys a menu item can show; the one-byte character keys, F1 to F20 and the keypad are
// checked apart.
constexpr std::array<std::string_view, 13> kAcceleratorNamedKeys{
    "Up",       "Down", "Left",  "Right", "Home",   "End",      "PageUp",
    "PageDown", "Tab",  "Enter", "Space", "Escape", "Backspace"};
// "NumClear" is a valid key but isn't listed, so a binding that uses it gets no accelerator.
constexpr std::array<std::string_view, 7> kAcceleratorKeypadKeys{
    "NumAdd", "NumSubtract", "NumMultiply", "NumDivide", "NumDecimal", "NumEnter", "NumEqual"};

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The first matching row wins. The returned view points into the table's literals, so it stays
// valid after `text` is gone.
std::optional<std::string_view> lookup(std::string_view text, std::span<const Spelling> table) {
  for (const Spelling& s : table) {
    if (s.text == text) return s.name;
  }
  return std::nullopt;
}

// The value of a run of decimal digits when it fits in 0 to 255; none for anything else.
std::optional<unsigned> small_number(std::string_view digits) {
  // The empty check is needed because all_of is true for an empty range.
  if (digits.empty() || !std::ranges::all_of(digits, is_ascii_digit)) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports an error for a number too big for unsigned, so long digit runs end here
  // too. Leading zeros are accepted: "007" is 7.
  if (error != std::errc() || end != digits.data() + digits.size() || value > 255) {
    return std::nullopt;
  }
  return value;
}

// The canonical key name of a key piece; none when the piece isn't a key.
std::optional<std::string> parse_key(std::string_view piece) {
  if (piece.empty() || piece.size() > kMaxKeyBytes) return std::nullopt;
  const std::string lower = ascii_lower(piece);
  // The rules from here on run from specific to general. The last one accepts any ASCII word, so a
  // new pattern has to come before it to have an effect.
  if (auto named = lookup(lower, kNamedKeys)) return std::string(*named);

  if (piece.size() == 1) {
    const char c = piece[0];
    if (is_ascii_letter(c)) return std::string(1, static_cast<char>(lower[0] - 'a' + 'A'));
    if (is_ascii_digit(c) || kPunctuationKeys.find(c) != std::string_view::npos) {
      return std::string(1, c);
    }
    return std::nullopt;
  }
  if (piece == kSection) return std::string(kSection);

  const std::string_view l = lower;
  // "f05" becomes "F5" and "f25" is refused. When the rest isn't a number up to 255, as in "foo"
  // or "f300", the piece reads on and can still be accepted as an ordinary name.
  if (l.starts_with('f')) {
    if (auto n = small_number(l.substr(1))) {
      if (*n >= 1 && *n <= 24) return "F" + std::to_string(*n);
      return std::nullopt;
    }
  }
  // Unlike the "f" branch, this one never reads on: a piece that starts with "num" is a keypad
  // digit or operator, or it is refused, so "numlock" isn't a key.
  if (l.starts_with("num")) {
    const std::string_view rest = l.substr(l.starts_with("numpad") ? 6 : 3);
    if (rest.size() == 1 && is_ascii_digit(rest[0])) return "Num" + std::string(rest);
    if (auto op = lookup(rest, kKeypadOperators)) return std::string(*op);
    return std::nullopt;
  }
  if (l.starts_with("mouse")) {
    const std::string_view rest = l.substr(5);
    if (!rest.empty() && std::ranges::all_of(rest, is_ascii_digit)) {
      auto n = small_number(rest);
      // "mouse8" gives "Mouse8", while "mouse5" is refused by the next line. The middle, back and
      // forward buttons have names of their own in kNamedKeys.
      if (n && *n >= 6 && *n <= 32) return "Mouse" + std::to_string(*n);
      if (n) return std::nullopt;
      // Too large for a button number: read on as an ordinary name, like any other text.
    }
  }
  // Other names are kept exactly as written, because no table knows their canonical case: "Foo"
  // and "foo" stay two different keys. Non-ASCII text is refused here.
  if (is_ascii_letter(piece[0]) &&
      std::ranges::all_of(piece, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); })) {
    return std::string(piece);
  }
  return std::nullopt;
}

// Splits at each "+"; the last piece is the key and the ones before it are modifiers in any order.
// "cmd+shift+d" gives the bits 8 | 4 = 12 and the key "D". A lone modifier is no special case: its
// only piece is read as a key.
std::optional<BindingStep> parse_step(std::string_view step) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t plus = step.find('+', start);
    // With no further "+", npos is passed as the length, and substr then takes everything to the
    // end.
    pieces.push_back(step.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  BindingStep out;
  auto key = parse_key(pieces.back());
  if (!key) return std::nullopt;
  out.key = std::move(*key);
  pieces.pop_back();
  for (std::string_view piece : pieces) {
    auto name = lookup(ascii_lower(piece), kModifierSpellings);
    if (!name) return std::nullopt;
    for (const auto& [canonical, bit] : kModifierOrder) {
      // The bits are combined with OR, so a repeated modifier does no harm: "ctrl+control+a" is
      // "Ctrl+A".
      if (canonical == *name) out.modifiers |= static_cast<unsigned>(bit);
    }
  }
  return out;
}

// The length in bytes of the Unicode white-space character at text[i], or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  // Reading past the end gives 0, which none of the tests below accept, so a sequence cut short at
  // the end of the text isn't taken for white space. The unsigned cast keeps bytes from 0x80 up
  // from turning negative where char is signed.
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned b0 = byte(i);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned b2 = byte(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Runs of white space, and white space at either end, produce no empty steps. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split_steps(std::string_view text) {
  std::vector<std::string_view> steps;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (const std::size_t ws = white_space_at(text, i); ws > 0) {
      if (i > start) steps.push_back(text.substr(start, i - start));
      i += ws;
      start = i;
    } else {
      // Moving on by a single byte is enough: in UTF-8 a continuation byte is never a lead byte or
      // an ASCII character, so no match can begin inside a character.
      ++i;
    }
  }
  if (start < text.size()) steps.push_back(text.substr(start));
  return steps;
}

// Expects a canonical key name, which is why only capital letters pass among the single letters.
bool accelerator_key(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    return (c >= 'A' && c <= 'Z') || is_ascii_digit(c) ||
           kPunctuationKeys.find(c) != std::string_view::npos;
  }
  if (std::ranges::find(kAcceleratorNamedKeys, key) != kAcceleratorNamedKeys.end()) return true;
  if (key.starts_with('F')) {
    auto n = small_number(key.substr(1));
    // Comparing with to_string refuses spellings such as "F05". F21 to F24 are valid keys but get
    // no accelerator.
    return n && *n >= 1 && *n <= 20 && key.substr(1) == std::to_string(*n);
  }
  if (key.size() == 4 && key.starts_with("Num") && is_ascii_digit(key[3])) return true;
  return std::ranges::find(kAcceleratorKeypadKeys, key) != kAcceleratorKeypadKeys.end();
}

}  // namespace

std::string BindingStep::text() const {
  std::string out;
  // Walks the table and not the order in which the modifiers were typed, so equal bits always give
  // equal text.
  for (const auto& [name, bit] : kModifierOrder) {
    if (has(bit)) {
      out += name;
      out += '+';
    }
  }
  return out + key;
}

bool is_mouse_or_wheel_key(std::string_view key) {
  return key.starts_with("Mouse") || key.starts_with("Wheel");
}

std::optional<std::vector<BindingStep>> parse_binding(std::string_view text) {
  if (text.size() > kMaxBindingBytes) return std::nullopt;
  const std::vector<std::string_view> pieces = split_steps(text);
  // Empty text and text of nothing but white space yield no pieces and are refused here.
  if (pieces.empty() || pieces.size() > 2) return std::nullopt;
  std::vector<BindingStep> steps;
  for (std::string_view piece : pieces) {
    auto step = parse_step(piece);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  if (steps.size() == 2 && std::ranges::any_of(steps, [](const BindingStep& s) {
        return is_mouse_or_wheel_key(s.key);
      })) {
    return std::nullopt;
  }
  // Symbol spellings are shorter than the names they stand for; a text whose canonical form
  // would pass the limit is refused, so that every canonical text is itself a valid binding.
  std::size_t canonical_size = steps.size() - 1;
  // The starting value, steps.size() - 1, counts the space between a chord's two steps. As an
  // example of growth, "⌘+⌫" is 7 bytes and its canonical form "Cmd+Backspace" is 13.
  for (const BindingStep& step : steps) canonical_size += step.text().size();
  if (canonical_size > kMaxBindingBytes) return std::nullopt;
  return steps;
}

// "option+control+t" becomes "Ctrl+Alt+T". Canonical text comes back unchanged, so two valid
// bindings are the same exactly when their canonical texts are equal; put_first in
// command_table.cpp relies on this to find duplicates.
std::optional<std::string> canonical_binding(std::string_view text) {
  auto steps = parse_binding(text);
  if (!steps) return std::nullopt;
  std::string out;
  for (const BindingStep& step : *steps) {
    if (!out.empty()) out += ' ';
    out += step.text();
  }
  return out;
}

std::optional<std::string> binding_accelerator(std::string_view text) {
  auto steps = parse_binding(text);
  if (!steps || steps->size() != 1) return std::nullopt;
  const BindingStep& step = steps->front();
  if (step.has(Modifier::Fn) || !accelerator_key(step.key)) return std::nullopt;
  return step.text();
}

namespace {

// Takes a canonical key name and returns display text. A key that no rule below covers, such as
// "D", "F5" or "PageUp", is shown under its canonical name.
std::string shown_key(const std::string& key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Escape", "Esc"},
      {"Help", "Insert"},
      {"MouseMiddle", "Middle click"},
      {"MouseBack", "Back button"},
      {"MouseForward", "Forward button"},
      {"WheelUp", "Wheel up"},
      {"WheelDown", "Wheel down"},
      {"WheelLeft", "Wheel left"},
      {"WheelRight", "Wheel right"},
  };
  static constexpr std::pair<std::string_view, std::string_view> kKeypad[] = {
      {"Add", "+"},     {"Subtract", "-"},  {"Multiply", "*"}, {"Divide", "/"},
      {"Decimal", "."}, {"Enter", "Enter"}, {"Equal", "="},    {"Clear", "Clear"},
  };
  for (const auto& [name, shown] : kNames) {
    if (key == name) return std::string(shown);
  }
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return is_ascii_digit(c); });
  };
  if (key.starts_with("Mouse") && digits(std::string_view(key).substr(5))) {
    return "Mouse button " + key.substr(5);
  }
  // "Num5" becomes "Keypad 5" and "NumAdd" becomes "Keypad +".
  if (key.starts_with("Num")) {
    const std::string rest = key.substr(3);
    if (rest.size() == 1 && digits(rest)) return "Keypad " + rest;
    for (const auto& [name, shown] : kKeypad) {
      if (rest == name) return "Keypad " + std::string(shown);
    }
  }
  return key;
}

}  // namespace

// The result is for display and must not be stored or parsed again: "Back button" would read as a
// chord of two keys named "Back" and "button".
std::optional<std::string> shown_binding(std::string_view text) {
  auto steps = parse_binding(text);
  if (!steps) return std::nullopt;
  // A separate order from kModifierOrder, with Shift before Alt: "Alt+Shift+Cmd+K" is shown as
  // "Shift+Alt+Super+K".
  static constexpr std::pair<Modifier, std::string_view> kOrder[] = {{Modifier::Ctrl, "Ctrl"},
                                                                     {Modifier::Shift, "Shift"},
                                                                     {Modifier::Alt, "Alt"},
                                                                     {Modifier::Cmd, "Super"},
                                                                     {Modifier::Fn, "Fn"}};
  std::string out;
  for (const BindingStep& step : *steps) {
    if (!out.empty()) out += ' ';
    for (const auto& [bit, name] : kOrder) {
      if (step.has(bit)) {
        out += name;
        out += '+';
      }
    }
    out += shown_key(step.key);
  }
  return out;
}

}  // namespace ot::keys
