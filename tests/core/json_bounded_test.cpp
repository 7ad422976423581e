// The one parser of outside JSON: nesting is refused past the limit while parsing, however deep
// the text goes, and only plain ids pass.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_bounded.hpp"
#include "core/json_file.hpp"

namespace {

using nlohmann::json;

std::string arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::string objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"k":)";
  return text + "null" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(JsonBounded, NestingIsReadUpToTheLimitAndRefusedPastItHoweverDeep) {
  struct Case {
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {arrays(ot::core::kMaxJsonDepth), true},
      {objects(ot::core::kMaxJsonDepth), true},
      {"[" + objects(ot::core::kMaxJsonDepth - 1) + "]", true},
      {arrays(ot::core::kMaxJsonDepth + 1), false},
      {objects(ot::core::kMaxJsonDepth + 1), false},
      {arrays(60'000), false},
      {objects(60'000), false},
      // Unbalanced: refused at the limit, long before the text runs out.
      {std::string(60'000, '['), false},
      // Brackets inside a string are text, not nesting.
      {"[\"" + std::string(60'000, '[') + "\"]", true},
  };
  for (const auto& c : cases) {
    auto parsed = ot::core::parse_bounded_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.read) << c.text.substr(0, 40) << " (" << c.text.size() << ")";
    EXPECT_EQ(ot::core::parse_bounded_json_value(c.text).has_value(), c.read);
  }
  EXPECT_EQ(ot::core::parse_bounded_json(arrays(60'000)).error(), "nesting deeper than 64 levels");
  EXPECT_NE(ot::core::parse_bounded_json("{\"a\":").error().find("syntax error"),
            std::string::npos);
  // State files keep their own, wider limit through the same parser.
  EXPECT_TRUE(ot::core::parse_json_text(arrays(128)));
  EXPECT_EQ(ot::core::parse_json_text(objects(60'000)).error(), "nesting deeper than 128 levels");
}

TEST(JsonBounded, OnlyStringsNumbersAndNullArePlainIds) {
  for (const json& id : {json("a"), json(7), json(-1), json(2.5), json(nullptr)}) {
    EXPECT_TRUE(ot::core::is_plain_json_id(id)) << id.dump();
  }
  for (const json& id : {json(true), json::array({1}), json::object(), json{{"a", 1}}}) {
    EXPECT_FALSE(ot::core::is_plain_json_id(id)) << id.dump();
  }
}

}  // namespace
