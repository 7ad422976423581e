#include "terminals/token_file.hpp"

#include <system_error>

#include "core/file_io.hpp"
#include "core/random.hpp"

namespace ot::terminals {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "cmdlog-tokens";
// Where the light sandboxes keep their scratch folders, one folder each, in the data folder.
constexpr std::string_view kSandboxesFolder = "sandboxes";

}  // namespace

fs::path token_folder(const fs::path& data_or_scratch) {
  return data_or_scratch / kFolderName;
}

std::expected<TokenFile, std::string> TokenFile::create(const fs::path& folder,
                                                        std::string_view token) {
  // The name tells nothing of the token, and no two terminals' files can meet.
  const std::string name = core::random_hex(16);
  std::string content(token);
  content += '\n';
  if (auto written = core::write_new_private_file(folder, name, content); !written) {
    return std::unexpected(written.error());
  }
  return TokenFile(folder / name);
}

TokenFile::TokenFile(TokenFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TokenFile::~TokenFile() {
  // Usually the shell has removed it already.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void sweep_token_files(const fs::path& data_dir) {
  core::remove_files_in(token_folder(data_dir));
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kSandboxesFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // A scratch folder's own token folder may be a link its sandbox planted: never followed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      core::remove_files_in(token_folder(it->path()));
    }
  }
}

}  // namespace ot::terminals
