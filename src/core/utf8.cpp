#include "core/utf8.hpp"

#include <cstddef>

namespace ot::core {
namespace {

// Length of the well-formed sequence starting at bytes[at], or 0 when it is ill-formed. When 0,
// *valid_prefix tells how many bytes form the longest prefix that could still have been valid
// (at least 1), which is the part one replacement character stands for.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t* valid_prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  *valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // The second byte's range is narrower for a few leads: that is what rules out overlong
  // forms, surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (at + i >= bytes.size()) return 0;
    const unsigned char next = byte(at + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return 0;
    *valid_prefix = i + 1;
  }
  return need;
}

// Calls visit(sequence) for each well-formed sequence and visit({}) for each ill-formed part,
// which stands for one U+FFFD.
template <class Visit>
void for_each_sequence(std::string_view bytes, Visit visit) {
  std::size_t at = 0;
  std::size_t prefix = 0;
  while (at < bytes.size()) {
    const std::size_t len = sequence_length(bytes, at, &prefix);
    visit(len == 0 ? std::string_view() : bytes.substr(at, len));
    at += len == 0 ? prefix : len;
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t at = 0;
  std::size_t prefix = 0;
  while (at < bytes.size()) {
    const std::size_t len = sequence_length(bytes, at, &prefix);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_sequence(bytes, [&](std::string_view seq) {
    out.append(seq.empty() ? std::string_view("\xEF\xBF\xBD") : seq);
  });
  return out;
}

std::vector<char32_t> code_points(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  for_each_sequence(bytes, [&](std::string_view seq) {
    if (seq.empty()) {
      out.push_back(0xFFFD);
      return;
    }
    const auto lead = static_cast<unsigned char>(seq[0]);
    const std::size_t len = seq.size();
    char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    out.push_back(c);
  });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace ot::core
