// Decoding of one command's JSON arguments, with the replies the page gets when an argument is
// missing or of the wrong kind. Any thread (a request's arguments belong to its command).
// Callers: command handlers, through the dispatcher's table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace ot::ipc {

class Args {
 public:
  Args(std::string command, const shell::Request& request)
      : command_(std::move(command)), request_(request) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key,
                                                         std::uint64_t max) const;
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;
  std::expected<nlohmann::json, std::string> value(std::string_view key) const;
  std::expected<std::shared_ptr<shell::Channel>, std::string> channel(std::string_view key) const;

  // Optional forms: a missing key or null gives none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;

  // The reply text for a bad argument: "invalid args `<key>` for command `<name>`: <reason>".
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // The value under key, or the reply text when it is missing (or the body was bytes).
  std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
  const nlohmann::json* find(std::string_view key) const;
  std::string mismatch(std::string_view key, const nlohmann::json& got,
                       std::string_view expected) const;

  std::string command_;
  const shell::Request& request_;
};

// The reader's description of a JSON value's kind, as used in mismatch reasons.
std::string describe_json(const nlohmann::json& value);

}  // namespace ot::ipc
