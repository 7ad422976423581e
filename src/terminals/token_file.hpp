// The command-log token on its way to an integrated shell: a file of its own, named in the
// shell's environment, that the integration reads and removes as the shell starts. The token is
// never in the environment the shell started with, which any program of the terminal can read
// back from /proc. Made by start_terminal on the main thread; dropped, and the file removed
// when the shell left it, by the terminal's reader thread at its end or by a failed start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ot::terminals {

// The variable that names the file.
inline constexpr std::string_view kTokenFileVariable = "OT_CMDLOG_TOKEN_FILE";

// Where the files of plain terminals wait (under the data folder), and those of a light sandbox
// (under its scratch folder, the one place of the data folder its shell may read and change).
std::filesystem::path token_folder(const std::filesystem::path& data_or_scratch);

class TokenFile {
 public:
  // A new file of a random name in folder (made private when missing) holding the token and a
  // line break; the error names what failed.
  static std::expected<TokenFile, std::string> create(const std::filesystem::path& folder,
                                                      std::string_view token);
  TokenFile(TokenFile&& other) noexcept;
  TokenFile& operator=(TokenFile&&) = delete;
  TokenFile(const TokenFile&) = delete;
  ~TokenFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TokenFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from
};

// At start, before any terminal: the files an earlier run left in the data folder's token folder
// and in every sandbox scratch folder's.
void sweep_token_files(const std::filesystem::path& data_dir);

}  // namespace ot::terminals
