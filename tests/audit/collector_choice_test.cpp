// The collector choice from the stored option and the helper's registration status.
#include <gtest/gtest.h>

#include "audit/collector_choice.hpp"
#include "settings/settings.hpp"

namespace ot::audit {
namespace {

TEST(CollectorChoice, StoredTextWinsThenRegistration) {
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<SmStatus> status;
    const char* choice;
  } cases[] = {
      {"helper", std::nullopt, "helper"},
      {"helper", SmStatus::NotRegistered, "helper"},
      {"default", SmStatus::Enabled, "default"},
      {"Helper", SmStatus::Enabled, "default"},
      {"", SmStatus::Enabled, "default"},
      {std::nullopt, SmStatus::Enabled, "helper"},
      {std::nullopt, SmStatus::RequiresApproval, "default"},
      {std::nullopt, std::nullopt, "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collector_choice(c.setting, c.status), c.choice)
        << c.setting.value_or("(unset)") << " "
        << static_cast<int>(c.status.value_or(SmStatus::Unknown));
  }
}

TEST(CollectorChoice, ReadsTheOptionsStore) {
  settings::Settings unset(std::nullopt);
  EXPECT_EQ(audit_collector_setting(unset), "default");
  settings::Settings helper(std::nullopt, nlohmann::json{{"audit_collector", "helper"}});
  EXPECT_EQ(audit_collector_setting(helper), "helper");
  ASSERT_TRUE(settings::settings_set(helper, "audit_collector", "default"));
  EXPECT_EQ(audit_collector_setting(helper), "default");
}

}  // namespace
}  // namespace ot::audit
