// Claude Code's conversations as seen from outside: its projects folder, the project folders of a
// working folder, the conversation files there and their times, the match of a run to the
// conversation it most likely wrote, and the resume command. Any thread; nothing is kept between
// calls and the files' contents are never read. Callers: Recent, its plans and pty_info.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmdlog/claude_runs.hpp"
#include "platform/file_times.hpp"
#include "platform/shell.hpp"

namespace ot::session {

// One conversation as Recent keeps it for a pane.
struct Conv {
  std::string id;
  std::string cwd;
  std::optional<std::int64_t> first_active;  // ms since 1970
  std::optional<std::int64_t> last_active;
  std::string confidence;  // "explicit", "high", "medium" or "low"
  std::uint32_t candidates = 0;
  bool running = false;
  bool operator==(const Conv&) const = default;
};

struct ConvFile {
  std::string id;  // the name without ".jsonl", case kept
  std::int64_t first_active = 0;
  std::int64_t last_active = 0;
};

// OT_CLAUDE_PROJECTS, else $CLAUDE_CONFIG_DIR/projects, else $HOME/.claude/projects, else none.
std::optional<std::filesystem::path> claude_projects_dir();

// A working folder's project folder name: ASCII letters and digits kept, every other UTF-16
// unit a "-".
std::string claude_project_name(std::string_view folder);

// The project folders that may hold the conversations of folder (as given, then canonical).
std::vector<std::filesystem::path> claude_project_dirs(const std::filesystem::path& projects,
                                                       const std::string& folder);

// The conversation files of these folders, in listing order; unreadable entries are skipped.
std::vector<ConvFile> claude_conversation_files(
    const std::vector<std::filesystem::path>& dirs,
    const platform::FileTimesSource& times = platform::system_file_times());

// The conversation a run most likely wrote, with how sure the match is; none without candidate.
std::optional<Conv> claude_match(
    const std::filesystem::path& projects, const cmdlog::ClaudeRun& run, std::int64_t now,
    const platform::FileTimesSource& times = platform::system_file_times());

// "<program> --resume <id>", the program being claude or OT_CLAUDE_BIN in single quotes; none
// unless id is a UUID.
std::optional<std::string> claude_resume_command(std::string_view id);

// The ids of the conversations running now in registered terminals.
std::set<std::string> running_claude_convs(shell::App& app);

// Starts a thread that waits for the terminal's shell to be ready and then types command and a
// carriage return into it; a terminal that is gone drops the text.
void type_resume_when_settled(shell::App& app, std::uint32_t terminal, std::string command);

}  // namespace ot::session
