// Reading what a terminal printed: the text without control sequences, the completion and stop
// records the typing methods watch for, and the shaping of a command's output for a reply.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ot::api {

// Where a record begins in the searched text, and the exit status it carries.
struct RecordStatus {
  std::size_t position = 0;
  std::int32_t status = 0;
};

// The text of terminal output: invalid UTF-8 replaced, NUL/BEL/BS and every escape sequence
// dropped (one cut off by the end too), each line only after its last carriage return (those
// that end the line belong to its break) and without trailing white space.
std::string plain_text(std::string_view bytes);

// The first completion record with that prefix followed by a decimal status and BEL. The echo of
// the typed line never matches: it carries the characters \033, not ESC.
std::optional<RecordStatus> find_done_status(std::string_view text, std::string_view prefix);

// The first end record after the first command record of an integrated shell with that
// command-log token: the command line was stopped before the completion record came.
std::optional<RecordStatus> find_stopped_status(const std::optional<std::string>& token,
                                                std::string_view text);

// A command's output for the reply: the plain text after the echoed line, its last 4000 lines.
// The echo is the line that carries the typed line's marker: a shell still drawing its prompt
// when the line was sent (right after a Ctrl-C) echoes it late or twice, below other lines.
std::string command_output(std::string_view text, std::string_view marker = {});

}  // namespace ot::api
