// How the VM code runs host programs (qemu-img, ssh-keygen, xorriso, tar...) and quotes a text
// for a remote shell. Plain functions; any thread but the main one (run_checked blocks until the
// program ends). Callers: the VM creator, start and commands, the attach program.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ot::vm {

// Runs program with args (no shell), standard input empty, and answers its standard output
// (invalid UTF-8 replaced). Failures: "<program>: <system error>" when it can't start,
// "<program> failed: <its standard error, trimmed>" when it ends with anything but status 0.
std::expected<std::string, std::string> run_checked(const std::string& program,
                                                    const std::vector<std::string>& args);

// 'text' with every ' written as '\'' : one word for a POSIX shell, whatever the text holds.
std::string shell_single_quote(std::string_view text);

}  // namespace ot::vm
