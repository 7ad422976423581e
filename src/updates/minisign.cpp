/*
 * Verifies a package in stages, each of which relies on the one before: decode the key, split and
 * decode the signature text, match the key ids, check the signature over the package's hash, check
 * the second signature over the trusted comment, and only then believe the version that comment
 * names. The first failure ends the check with its own sentence. Nothing is kept between calls.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

namespace ot::updates {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The views point into text, which must outlive them. A final line break adds no empty line, while
// an empty line in between is kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The first line that is neither empty nor an untrusted comment decides; later lines are not tried
// when it fails.
std::expected<std::string, std::string> key_line_bytes(std::string_view public_key) {
  for (std::string_view line : lines_of(public_key)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    auto bytes = base64_decode(line);
    // Two algorithm letters, the 8-byte key id and the 32-byte Ed25519 key: 42 bytes, which are
    // returned whole because the caller reads the id and the key by offset.
    if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
        bytes->compare(0, 2, "Ed") != 0) {
      break;
    }
    return bytes;
  }
  return std::unexpected(std::string("the update key isn't a minisign public key"));
}

// Release tools put more than the version in the trusted comment ("version:0.1.6
// file:pkg.tar.gz"), so the version is one of its blank-separated fields. Exactly one field may
// name a version, whatever its case: a comment naming two can't say which one it was signed for.
bool names_only_version(std::string_view trusted, std::string_view version) {
  constexpr std::string_view kKey = "version:";
  // Without this, a bare "version:" field would match an empty version.
  if (version.empty()) return false;
  bool named = false;
  std::size_t at = 0;
  while (at < trusted.size()) {
    // After the last field find_first_of gives npos, which min turns into the text's end; at then
    // passes the end and the loop stops.
    const std::size_t end = std::min(trusted.find_first_of(" \t", at), trusted.size());
    const std::string_view field = trusted.substr(at, end - at);
    at = end + 1;
    if (field.size() < kKey.size()) continue;
    bool is_version_field = true;
    for (std::size_t i = 0; i < kKey.size(); ++i) {
      const char c = field[i];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != kKey[i]) is_version_field = false;
    }
    if (!is_version_field) continue;
    // The prefix was matched without regard to case to catch every spelling, but must be lower
    // case to count. For 0.1.6, "version:0.1.6 Version:0.1.7" fails at the second field, and so
    // does the right field given twice.
    if (named || field.substr(0, kKey.size()) != kKey || field.substr(kKey.size()) != version) {
      return false;
    }
    named = true;
  }
  return named;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Room for the largest result, with up to three bytes to spare for a length that isn't a
  // multiple of four: 8 characters get 9 bytes and decode to at most 6. The real length is set at
  // the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character it can't use and may still report
  // success, so the pointer must have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("not Base64"));
  }
  out.resize(length);
  return out;
}

std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature,
                                                 std::string_view public_key,
                                                 std::string_view version) {
  // A repeated call returns 1, not an error, so each verification may start with it.
  if (sodium_init() < 0)
    return std::unexpected(std::string("the signature checker couldn't start"));
  auto key = key_line_bytes(public_key);
  if (!key) return std::unexpected(key.error());

  const auto lines = lines_of(signature);
  const std::string_view bad = "the signature isn't a minisign signature";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string(bad));
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The first blob is letters, key id and a 64-byte signature, 74 bytes; the second is a bare
  // 64-byte signature. The fixed offsets below depend on these sizes.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string(bad));
  }
  // Only prehashed signatures: the legacy form signs the whole file, unbounded, as one message.
  if (sig->compare(0, 2, "ED") != 0) {
    return std::unexpected(std::string("the signature isn't of the prehashed kind"));
  }
  // Compares the 8 id bytes after the letters on both sides, so that a different key is reported
  // as such and not as a damaged package.
  if (sig->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);

  // The prehashed form signs the 64-byte BLAKE2b hash of the package, so the hash must have the
  // full length to match.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), pk) != 0) {
    return std::unexpected(std::string("the signature doesn't match the package"));
  }
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // The second signature covers the first signature's 64 bytes followed by the comment's text
  // without its prefix. This ties the comment to this package: one taken from another release
  // fails.
  std::string signed_part(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), pk) != 0) {
    return std::unexpected(std::string("the signature's trusted comment was altered"));
  }
  if (!names_only_version(trusted, version)) {
    return std::unexpected(std::string("the signature is for another version"));
  }
  return {};
}

}  // namespace ot::updates
