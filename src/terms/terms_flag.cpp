#include "terms/terms_flag.hpp"

#include <atomic>
#include <string>

#include "terms/terms_record.hpp"

namespace ot::terms {
namespace {

constexpr std::string_view kCurrentTermsVersion = "2026-12-04";

std::atomic<bool> TERMS_ACCEPTED{false};

}  // namespace

std::string_view current_terms_version() {
  return kCurrentTermsVersion;
}

bool terms_accepted() {
  return TERMS_ACCEPTED.load(std::memory_order_seq_cst);
}

void set_terms_accepted(bool accepted) {
  TERMS_ACCEPTED.store(accepted, std::memory_order_seq_cst);
}

bool refresh_terms_accepted(const std::optional<nlohmann::json>& record) {
  bool accepted = false;
  if (record && terms_record_valid(*record)) {
    // Byte order over two terms dates is date order, so a later version also opens the gate.
    const auto& version = record->find("version")->get_ref<const std::string&>();
    accepted = std::string_view(version).compare(kCurrentTermsVersion) >= 0;
  }
  set_terms_accepted(accepted);
  return accepted;
}

}  // namespace ot::terms
