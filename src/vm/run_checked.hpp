// How the VM code runs host programs (qemu-img, ssh-keygen, xorriso, tar...): no shell, both
// output streams collected. Any thread but the main one (it blocks until the program ends).
// Callers: the VM creator, and any VM code that needs a program's output or its failure text.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace ot::vm {

// Runs program with args (no shell), standard input empty, and answers its standard output
// (invalid UTF-8 replaced). Failures: "<program>: <system error>" when it can't start,
// "<program> failed: <its standard error, trimmed>" when it ends with anything but status 0.
std::expected<std::string, std::string> run_checked(const std::string& program,
                                                    const std::vector<std::string>& args);

}  // namespace ot::vm
