// The program of a Linux VM pane (the main program's --vm-attach mode): waits for the guest with
// a one-line banner, then runs ssh into the pane's persistent dtach session and reconnects when
// the connection is lost. Single-threaded; it only reads the VM folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ot::vm {

// Runs until an ssh connection ends with exit status 0. args: VM folder, pane key, folder.
void vm_attach(const std::filesystem::path& vm_folder, std::string_view key,
               const std::string& folder);

// The banner line: written unless it says what the last one said.
class Banner {
 public:
  explicit Banner(std::FILE* out) : out_(out) {}
  void show(const std::string& text);
  void forget() { last_.clear(); }

 private:
  std::FILE* out_;
  std::string last_;
};
std::string banner_bytes(const std::string& text);

// The banner for the state recorded in status.json.
std::string vm_banner_text(const nlohmann::json& status, bool first_attempt);

// The guest side: wait for cloud-init on a first start, write the hook, enter the folder and
// attach (or make) the pane's dtach session. The token is left out unless it is valid.
std::string vm_attach_remote_command(std::string_view key, const std::string& folder,
                                     const std::string& token);
std::string vm_hook_text();

// Only letters, digits, '_' and '-', at most 64 of them.
std::string clean_pane_key(std::string_view key);
bool valid_cmdlog_token(std::string_view token);
std::string base64_encode(std::string_view bytes);

}  // namespace ot::vm
