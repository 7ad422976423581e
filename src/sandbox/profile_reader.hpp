// Reading a sandbox profile back into rules, for the Linux walls that stand in for the system's
// sandbox. Only the forms the profile builder writes are understood; anything else is refused
// with a one-line reason, so an unknown rule can never be skipped into a shell without walls.
// Pure; any thread. Called by the sandbox-exec mode; fuzzed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ot::sandbox {

enum class RuleAction { Allow, Deny };

enum class RuleOperation {
  Default,
  FileWrite,
  FileRead,
  FileReadWrite,
  NetworkOutbound,
  MachLookup,
  AppleEventSend,
  ProcessExec,
};

enum class FilterKind {
  Subpath,
  Literal,
  Prefix,          // a regular expression matching every path that begins with `value`
  TtyDevices,      // the system's terminal devices
  Ptmx,            // the terminal multiplexer device
  OwnPty,          // terminals the sandbox opens itself
  RemoteIp,        // value: "*:*" or "localhost:*"
  UnixSocket,      // value: the socket's path
  GlobalName,      // a system service name
  GlobalNameRule,  // a pattern of system service names
};

struct RuleFilter {
  FilterKind kind;
  std::string value;
  bool operator==(const RuleFilter&) const = default;
};

struct ProfileRule {
  RuleAction action;
  RuleOperation operation;
  std::vector<RuleFilter> filters;
  bool operator==(const ProfileRule&) const = default;
};

// The rules in their order, "(version 1)" taken off; or why the text was refused.
std::expected<std::vector<ProfileRule>, std::string> read_profile(std::string_view text);

}  // namespace ot::sandbox
