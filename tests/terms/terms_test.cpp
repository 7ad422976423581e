/*
 * Checks the terms gate from the bottom up: the date text, the stored record that carries such a
 * date as its version, and the process-wide flag that a record opens or closes.
 * refresh_terms_accepted judges an optional record, stores the result in the flag and returns it;
 * terms_accepted only reads the flag, and set_terms_accepted sets it without a record. The flag
 * outlives each test, so the gate test depends on nothing having opened it before.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "terms/terms_flag.hpp"
#include "terms/terms_record.hpp"

namespace {

using nlohmann::json;
using ot::terms::is_terms_date;
using ot::terms::refresh_terms_accepted;
using ot::terms::terms_accepted;
using ot::terms::terms_record_valid;

TEST(TermsDate, ShapeMonthAndDay) {
  // The text must be exactly four, two and two ASCII digits with hyphens between, month 01 to 12
  // and day 01 to 31. Nothing is trimmed, and a sign in the year is refused though many number
  // parsers would take it.
  const std::pair<std::string, bool> cases[] = {
      {"2026-12-04", true},
      {"2026-02-31", true},  // the day is not held to the month's length
      {"0000-01-01", true},
      {"9999-12-31", true},
      {"2026-00-10", false},
      {"2026-13-01", false},
      {"2026-01-00", false},
      {"2026-01-32", false},
      {"2026-12-4", false},
      {"2026/12/04", false},
      {"2026-12-04 ", false},
      {" 2026-12-04", false},
      {"+026-12-04", false},
      {"2026-1a-04", false},
      {"2026-12-0\xD9\xA4", false},  // an Arabic-Indic digit in place of an ASCII one
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_terms_date(text), ok) << text;
}

TEST(TermsRecord, ExactlyVersionAndANonNegativeIntegerAt) {
  // The largest accepted time is the top of an unsigned 64-bit integer. One more no longer fits,
  // so the parser holds it as floating point, and it is refused like 5.0 and 1e3, whole as those
  // are. Keys are exact: an extra one or a capital V spoils the record.
  const std::pair<const char*, bool> cases[] = {
      {R"({"version": "2026-12-04", "at": 0})", true},
      {R"({"at": 1765000000, "version": "2026-12-04"})", true},
      {R"({"version": "2026-12-04", "at": 18446744073709551615})", true},
      {R"({"version": "2026-12-04", "at": -0})", true},  // held as the integer 0
      {R"({"version": "2026-12-04", "at": -1})", false},
      {R"({"version": "2026-12-04", "at": 1.5})", false},
      {R"({"version": "2026-12-04", "at": 5.0})", false},
      {R"({"version": "2026-12-04", "at": 1e3})", false},
      {R"({"version": "2026-12-04", "at": 18446744073709551616})", false},
      {R"({"version": "2026-12-04", "at": "5"})", false},
      {R"({"version": "2026-12-04", "at": null})", false},
      {R"({"version": "2026-12-04", "at": 5, "by": "me"})", false},
      {R"({"version": "2026-12-04"})", false},
      {R"({"at": 5})", false},
      {R"({"version": "2026-13-01", "at": 5})", false},
      {R"({"version": "2026-12-4", "at": 5})", false},
      {R"({"version": "2026/12/04", "at": 5})", false},
      {R"({"version": 20261204, "at": 5})", false},
      {R"({"Version": "2026-12-04", "at": 5})", false},
      {R"(["2026-12-04", 5])", false},
      {R"("2026-12-04")", false},
      {"null", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(terms_record_valid(json::parse(text)), ok) << text;

  // Values built in code may hold integers signed.
  EXPECT_TRUE(terms_record_valid(json{{"version", "2026-12-04"}, {"at", std::int64_t{5}}}));
  // The sign decides here, not the integer type: a signed 5 passes above, a signed -5 doesn't.
  EXPECT_FALSE(terms_record_valid(json{{"version", "2026-12-04"}, {"at", std::int64_t{-5}}}));
}

TEST(TermsGate, OpensForTheCurrentOrALaterVersionAndStoresEveryResult) {
  // The steps below are built around this date, with the day before and the day after among them,
  // so they must move when it does.
  EXPECT_EQ(ot::terms::current_terms_version(), "2026-12-04");
  EXPECT_FALSE(terms_accepted()) << "the flag starts closed";

  const auto record = [](const char* version) {
    return std::optional<json>(json{{"version", version}, {"at", 5}});
  };
  // Open and closed alternate up to the last step, so a closed result that wasn't stored would
  // show as a flag left open. The record with a late version but a negative time closes the gate:
  // a good version can't make up for a bad record.
  const std::pair<std::optional<json>, bool> steps[] = {
      {record("2026-12-04"), true},  {std::nullopt, false},
      {record("2099-12-31"), true},  {record("2026-12-03"), false},
      {record("2027-01-01"), true},  {json{{"version", "2099-12-31"}, {"at", -1}}, false},
      {record("2026-12-05"), true},  {json::object(), false},
      {record("2025-12-31"), false},
  };
  for (const auto& [value, open] : steps) {
    EXPECT_EQ(refresh_terms_accepted(value), open) << (value ? value->dump() : "none");
    EXPECT_EQ(terms_accepted(), open) << (value ? value->dump() : "none");
  }
  // The last step left the flag closed, so this shows the setter opening it with no record at all.
  ot::terms::set_terms_accepted(true);
  EXPECT_TRUE(terms_accepted());
}

TEST(TermsGate, RefusalSentence) {
  EXPECT_EQ(ot::terms::kNotSetUp,
            "Ombrel Terminal hasn't been set up yet. Open it and agree to the terms first.");
}

}  // namespace
