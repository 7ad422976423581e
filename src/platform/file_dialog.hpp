// The desktop's open and save dialogs for files the page imports and exports. choose() blocks
// its caller until the person answers, so it is called from a worker thread, never the main
// thread. Registered once with the application; commands look it up by type.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace ot::platform {

struct FileDialogRequest {
  enum class Kind { Open, Save };
  Kind kind = Kind::Open;
  std::string window_label;    // the dialog belongs to this window when it is still open
  std::string filter_name;     // "JSON"
  std::string filter_pattern;  // "*.json"
  std::string suggested_name;  // Save only
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path; none when the person cancelled.
  virtual std::optional<std::filesystem::path> choose(const FileDialogRequest& request) = 0;
};

// GTK's native file chooser, shown on the main thread over the request's window.
std::shared_ptr<FileDialogs> make_native_file_dialogs(shell::App& app);

// Self-test runs never show a dialog: every request is answered with the same fixed choice
// (none: cancelled) and remembered, so a run can check what would have been asked.
class SmokeTestFileDialogs : public FileDialogs {
 public:
  explicit SmokeTestFileDialogs(std::optional<std::filesystem::path> choice)
      : choice_(std::move(choice)) {}
  std::optional<std::filesystem::path> choose(const FileDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return choice_;
  }
  std::vector<FileDialogRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  const std::optional<std::filesystem::path> choice_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace ot::platform
