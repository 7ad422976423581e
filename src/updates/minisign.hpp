// Checking a minisign signature (prehashed Ed25519 only) of a package against the trusted key,
// with the signed version read from the trusted comment. Pure; any thread.
// Callers: the updater component, before keeping downloaded bytes and again before installing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ot::updates {

// Standard Base64 (with padding) to bytes; none of an error text for anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// signature: the .minisig text; public_key: the .pub text (or its key line alone). Among the
// trusted comment's fields (separated by blanks or tabs), one must be exactly
// "version:<version>", and no other may name a version.
std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature,
                                                 std::string_view public_key,
                                                 std::string_view version);

}  // namespace ot::updates
