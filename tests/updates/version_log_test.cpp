// Versions, the update log's records and its grouping, as tables of cases: parsing and order,
// dates and notes, version lists, merges, groups and the what's-new rule.
#include <gtest/gtest.h>

#include <string>

#include "updates/release_log.hpp"
#include "updates/version.hpp"

namespace {

using nlohmann::json;
using ot::updates::parse_version;
using ot::updates::Release;
using ot::updates::ReleaseList;

// Each case pairs an input with the text it prints back as, or with nullopt when it must be
// refused. Surrounding blanks are dropped, but build metadata survives. Leading zeros are refused
// in the core numbers and in a numeric pre-release part such as "-01", yet kept in build metadata
// such as "+build.007". The twenty-digit major number is 2^64, one more than an unsigned 64-bit
// integer can hold.
TEST(Version, ParsesStrictlyAndPrintsCanonically) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"  0.1.6\t", "0.1.6"},
      {"1.0.0-alpha.1+build.007", "1.0.0-alpha.1+build.007"},
      {"1.0.0-rc-1", "1.0.0-rc-1"},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3+a+b", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      // 41 bytes, even though trimming would leave 39.
      {" 1.0.0-" + std::string(33, 'a') + " ", std::nullopt},
      {"1.0.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1.0.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    const auto v = parse_version(c.text);
    // Comparing optionals checks acceptance and printed text at once, so a wrongly accepted input
    // fails just as a wrongly printed one does.
    EXPECT_EQ(v ? std::optional(ot::updates::version_text(*v)) : std::nullopt, c.canonical)
        << "'" << c.text << "'";
  }
}

TEST(Version, OrdersByPrecedenceThenBuildMetadata) {
  // Numeric pre-release parts compare as numbers, so beta.2 comes before beta.11, and they sort
  // below alphabetic ones, so alpha.1 comes before alpha.beta. A pre-release precedes its release.
  // Build metadata breaks the remaining tie: 1.0.0, then 1.0.0+a, then 1.0.0+b.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.0+a",
                             "1.0.0+b",     "1.0.1",         "1.10.0",
                             "2.0.0"};
  // Only neighbours are compared, so a new entry must be inserted at its sorted place. Stopping at
  // i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*parse_version(ascending[i]), *parse_version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata takes part in equality too, which lets a list hold 1.2.0 and 1.2.0+b as
  // separate releases.
  EXPECT_NE(*parse_version("1.2.0+a"), *parse_version("1.2.0"));
  EXPECT_EQ(*parse_version(" 1.2.0 "), *parse_version("1.2.0"));
}

TEST(ReleaseRecord, DatesAndNotesAreCleaned) {
  // The result is the leading ten-character date once blanks are trimmed, with any time after it
  // cut off. Text without two-digit months and days in that position gives an empty string, not an
  // error.
  EXPECT_EQ(ot::updates::release_date("2026-01-15T10:00:00Z"), "2026-01-15");
  EXPECT_EQ(ot::updates::release_date("  2026-01-15 10:00"), "2026-01-15");
  EXPECT_EQ(ot::updates::release_date("2026-1-5"), "");
  EXPECT_EQ(ot::updates::release_date("January 5, 2026"), "");
  EXPECT_EQ(ot::updates::release_date("2026-01-1"), "");

  EXPECT_EQ(ot::updates::clean_notes("a\r\nb\rc\n"), "a\nb\nc");
  // The explicit length is needed because a plain C string would end at the embedded null. It
  // counts ten characters plus the literal's own terminator, and both nulls are dropped. The
  // escape byte goes as well, but the printable "[1m" after it stays, as does the tab.
  EXPECT_EQ(ot::updates::clean_notes(std::string("x\0y\x1b[1mz\tw", 11)), "xy[1mz\tw");
  EXPECT_EQ(ot::updates::clean_notes("  \n text \n "), "text");
  const std::string long_notes(5000, 'n');
  EXPECT_EQ(ot::updates::clean_notes(long_notes).size(), 4000u);
  // Characters, not bytes: 4000 two-byte characters are kept whole.
  std::string accents;
  // Each pass appends one two-byte UTF-8 character, giving 4100 characters in 8200 bytes, so the
  // cut must fall on a character boundary.
  for (int i = 0; i < 4100; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(ot::updates::clean_notes(accents).size(), 8000u);
}

TEST(VersionList, ReadsLenientlyKeepsFirstOfEachAndCaps) {
  // Of these eight entries three survive. A missing, non-string or unparsable version discards its
  // entry, whereas a non-string date only becomes empty. Unknown keys are ignored, and
  // availability defaults to true.
  const json list = {
      {"releases", json::array({{{"version", "1.2.0"}, {"date", "2026-02-01"}, {"notes", "first"}},
                                {{"version", "1.2.0"}, {"notes", "dropped repeat"}},
                                {{"version", " 1.3.0 "}, {"available", false}, {"extra", 1}},
                                {{"version", "v1.4.0"}},
                                {{"version", 5}},
                                "not an object",
                                {{"date", "2026-01-01"}},
                                {{"version", "1.2.0+b"}, {"date", 7}}})},
      {"other", true}};
  auto parsed = ot::updates::parse_version_list(list.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  // The result is sorted newest first whatever the input order, and the version is stored without
  // its surrounding blanks.
  EXPECT_EQ((*parsed)[0], (Release{"1.3.0", "", "", false}));
  EXPECT_EQ((*parsed)[1], (Release{"1.2.0+b", "", "", true}));
  EXPECT_EQ((*parsed)[2], (Release{"1.2.0", "2026-02-01", "first", true}));

  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the parser's own detail after it free to vary.
  EXPECT_EQ(ot::updates::parse_version_list("{").error().rfind("not a version list: ", 0), 0u);
  EXPECT_EQ(ot::updates::parse_version_list("[]").error(), "not a version list");
  EXPECT_EQ(ot::updates::parse_version_list(R"({"releases":{}})").error(), "not a version list");

  json many = {{"releases", json::array()}};
  // The inclusive bound makes 1001 entries, oldest first. The cap applies after sorting, so 0.0.0
  // is the one lost; capping in input order would have lost 0.1000.0 instead.
  for (int i = 0; i <= 1000; ++i)
    many["releases"].push_back({{"version", "0." + std::to_string(i) + ".0"}});
  auto capped = ot::updates::parse_version_list(many.dump());
  ASSERT_EQ(capped->size(), 1000u);
  EXPECT_EQ(capped->front().version, "0.1000.0");
  EXPECT_EQ(capped->back().version, "0.1.0");

  // The file form reads back as the same list.
  EXPECT_EQ(ot::updates::parse_version_list(ot::updates::render_version_list(*parsed)), *parsed);
}

TEST(VersionList, MergeLetsLaterRecordsWin) {
  const ReleaseList cached = {{"1.1.0", "2026-01-01", "old", true}, {"1.0.0", "", "", true}};
  // Here the last record of a version wins, both over the cached one and within the incoming list,
  // the reverse of parsing, where the first is kept. The unparsable version is dropped.
  const ReleaseList incoming = {{"1.1.0", "2026-01-02", "new", true},
                                {"1.2.0", "", "a", true},
                                {"1.2.0", "", "b", true},
                                {"nonsense", "", "", true}};
  EXPECT_EQ(ot::updates::merge_releases(cached, incoming),
            (ReleaseList{{"1.2.0", "", "b", true},
                         {"1.1.0", "2026-01-02", "new", true},
                         {"1.0.0", "", "", true}}));
}

TEST(VersionList, SiblingAddresses) {
  using ot::updates::feed_sibling_url;
  EXPECT_EQ(feed_sibling_url("https://h.example/latest.json", "releases"),
            "https://h.example/releases.json");
  EXPECT_EQ(feed_sibling_url("https://h.example/sub/dir/latest.json", "releases"),
            "https://h.example/sub/dir/releases.json");
  EXPECT_EQ(feed_sibling_url("http://h/latest.json", "x"), "http://h/x.json");
  EXPECT_EQ(feed_sibling_url("https:///latest.json", "releases"), std::nullopt);
  // The only slashes belong to the scheme, so there is no path segment to replace and the host
  // must not be mistaken for one.
  EXPECT_EQ(feed_sibling_url("https://latest.json", "releases"), std::nullopt);
  EXPECT_EQ(feed_sibling_url("ftp://h/latest.json", "releases"), std::nullopt);
  EXPECT_EQ(feed_sibling_url("latest.json", "releases"), std::nullopt);
}

TEST(UpdateLog, GroupsAgainstTheRunningVersion) {
  const ReleaseList list = {{"1.5.0", "", "", true}, {"1.4.0", "", "", true},
                            {"1.3.0", "", "", true}, {"1.2.0+b", "", "", true},
                            {"1.2.0", "", "", true}, {"1.1.0", "", "", true},
                            {"1.0.0", "", "", true}};
  auto versions = [](const json& group) {
    std::vector<std::string> out;
    for (const auto& r : group) out.push_back(r["version"]);
    return out;
  };
  // The running version is 1.3.0, the offer 1.4.0 and the earlier version 1.1.0. Available runs
  // from above the running version up to and including the offer, so 1.5.0 appears nowhere. New
  // lies strictly between the earlier and running versions, which puts 1.1.0 itself in past.
  json log =
      ot::updates::group_update_log(list, "1.3.0", std::string("1.4.0"), std::string("1.1.0"));
  EXPECT_EQ(versions(log["available"]), (std::vector<std::string>{"1.4.0"}));
  EXPECT_EQ(log["installed"]["version"], "1.3.0");
  EXPECT_EQ(versions(log["new"]), (std::vector<std::string>{"1.2.0+b", "1.2.0"}));
  EXPECT_EQ(versions(log["past"]), (std::vector<std::string>{"1.1.0", "1.0.0"}));
  EXPECT_EQ(log["offered"], "1.4.0");
  EXPECT_EQ(log["from"], "1.1.0");

  // No offer: newer versions are in no group; no from: every older one is past.
  log = ot::updates::group_update_log(list, "1.2.0", std::nullopt, std::nullopt);
  EXPECT_TRUE(log["available"].empty());
  // The installed entry is matched with its build metadata, so 1.2.0+b counts as newer than the
  // running 1.2.0 and is left out.
  EXPECT_EQ(log["installed"]["version"], "1.2.0");
  EXPECT_TRUE(log["new"].empty());
  EXPECT_EQ(versions(log["past"]), (std::vector<std::string>{"1.1.0", "1.0.0"}));
  EXPECT_EQ(log["offered"], nullptr);
}

TEST(UpdateLog, NewVersionsSinceTheLastSeen) {
  using ot::updates::log_has_new_versions;
  const ReleaseList list = {{"1.3.0", "", "", true}, {"1.2.0", "", "", true}};
  EXPECT_TRUE(log_has_new_versions(parse_version("1.3.0"), parse_version("1.1.0"), list));
  EXPECT_FALSE(log_has_new_versions(parse_version("1.3.0"), parse_version("1.3.0"), list));
  EXPECT_TRUE(log_has_new_versions(parse_version("1.3.0"), std::nullopt, list));
  // With nothing seen before, older listed releases are not enough: 1.4.0 itself is absent from
  // the list.
  EXPECT_FALSE(log_has_new_versions(parse_version("1.4.0"), std::nullopt, list));
  // The running version has moved past the last seen one, but both listed releases are newer than
  // 1.1.5, so there is nothing to announce.
  EXPECT_FALSE(log_has_new_versions(parse_version("1.1.5"), parse_version("1.1.0"), list));
  EXPECT_FALSE(log_has_new_versions(parse_version("1.3.0"), std::nullopt, {}));
}

}  // namespace
