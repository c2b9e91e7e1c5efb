/*
 * Tests version parsing, display and precedence, then requirement parsing, matching, the
 * comparator limit and the display form, all through table-driven cases. The helpers `v` and
 * `req_matches` record a non-fatal failure when parsing fails but still return a value, so one bad
 * entry does not stop the rest of a table from running. Every case prints its input on failure, so
 * a broken entry can be found in the failure output.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vossik_core::semver {
namespace {

// On a parse failure this records the error and returns a default `Version` (0.0.0), so the caller
// still gets something to compare.
Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message());
  return parsed.value_or(Version{});
}

// Each case gives the parsed fields and also requires that `to_string` and the fmt formatter
// reproduce the input exactly, pre-release and build text included.
TEST(SemverVersion, ParsesAndDisplays) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  const Case cases[] = {
      {"0.1.0", 0, 1, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"0.2.0-dev", 0, 2, 0, "dev", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+001", 1, 0, 0, "", "001"},  // build identifiers may have leading zeros
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = Version::parse(c.text);
    // `ASSERT_TRUE` stops this test on failure, so the field checks below never read an empty
    // result.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->major, c.major);
    EXPECT_EQ(parsed->minor, c.minor);
    EXPECT_EQ(parsed->patch, c.patch);
    EXPECT_EQ(parsed->pre, c.pre);
    EXPECT_EQ(parsed->build, c.build);
    // Round-tripping to the exact input text means the parser must keep the build text as written,
    // such as the leading zeros in "001".
    EXPECT_EQ(parsed->to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", *parsed), c.text);
  }
}

// Each input breaks a SemVer 2.0.0 rule: a missing or extra part, leading zeros in numbers or
// numeric pre-release identifiers, an empty identifier, a bad character, a wildcard, surrounding
// spaces, or a value one past `UINT64_MAX`.
TEST(SemverVersion, RefusesWhatSemver2Refuses) {
  const std::string_view bad[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-01",
      "1.2.3-alpha..1",
      "1.2.3-alpha.",
      "1.2.3-al_pha",
      "1.2.3+bu/ild",
      "1.2.-3",
      "-1.2.3",
      "1.2.x",
      "1.2.*",
      "18446744073709551616.0.0",
      "1.2.3-\xC3\xA9",
  };
  // `parse` must return an error for every entry.
  for (auto text : bad) EXPECT_FALSE(Version::parse(text).has_value()) << text;
}

TEST(SemverVersion, OrdersByPrecedence) {
  // The chain from the SemVer 2.0.0 text, and a few more.
  const std::vector<std::string_view> ascending = {
      "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.1",        "1.1.0",         "1.10.0",
      "2.0.0-0",    "2.0.0-1",      "2.0.0-10",      "2.0.0-9a",
      "2.0.0",
  };
  // Only neighbours are compared, and in both directions, so `operator<=>` must agree whichever
  // side comes first. For example, "2.0.0-10" < "2.0.0-9a" because a numeric identifier sorts
  // before an alphanumeric one.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
  }
  EXPECT_EQ(v("1.0.0-rc.1"), v("1.0.0-rc.1"));
  // Build metadata only breaks ties, and keeps equality consistent with ordering.
  EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
  // A release without build metadata sorts before the same release with it, but build metadata
  // never outranks the version numbers (next line).
  EXPECT_LT(v("1.0.0"), v("1.0.0+a"));
  EXPECT_LT(v("1.0.0+a"), v("1.0.1"));
  EXPECT_LT(v("1.0.0-beta+zzz"), v("1.0.0"));
}

// When the requirement fails to parse, this records a failure and returns false, so a case that
// expects false still shows up as an error.
bool req_matches(std::string_view req, std::string_view version) {
  auto r = VersionReq::parse(req);
  EXPECT_TRUE(r.has_value()) << req << ": " << (r ? "" : r.error().message());
  return r && r->matches(v(version));
}

// Each case gives a requirement, a version and whether the requirement should accept that version.
// The groups cover the caret default, exact and wildcard forms, ranges, tilde, comma lists, the
// lone wildcard, pre-release rules and build metadata.
TEST(SemverReq, MatchesComparators) {
  struct Case {
    std::string_view req;
    std::string_view version;
    bool matches;
  };
  const Case cases[] = {
      // A bare version means caret.
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.9.0", true},
      {"1.2.3", "2.0.0", false},
      {"1.2.3", "1.2.2", false},
      {"0.2.3", "0.2.9", true},
      {"0.2.3", "0.3.0", false},
      {"0.0.3", "0.0.3", true},
      {"0.0.3", "0.0.4", false},
      {"0", "0.9.9", true},
      {"0", "1.0.0", false},
      {"0.1", "0.1.7", true},
      {"0.1", "0.2.0", false},
      {"1.2", "1.5.0", true},
      {"^1.2.3", "1.2.4", true},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      // Exact, partial and wildcard.
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.9", true},
      {"=1", "1.9.9", true},
      {"1.*", "1.4.0", true},
      {"1.*", "2.0.0", false},
      {"1.2.*", "1.2.7", true},
      {"1.2.x", "1.3.0", false},
      {"1.X", "1.0.0", true},
      {"1.*.*", "1.3.3", true},
      // Greater and less, with partial versions.
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1", "2.0.0", true},
      {">1", "1.9.9", false},
      {">=1.2.3", "1.2.3", true},
      {">=1.2", "1.2.0", true},
      {">=0.1", "0.1.0", true},
      {">=0.1", "5.0.0", true},
      {">=1.2.3", "1.2.2", false},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1", "0.9.9", true},
      {"<1", "1.0.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<=1.2.3", "1.2.3", true},
      // Tilde.
      {"~1.2.3", "1.2.3", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      // Several comparators, with spaces around them.
      {">=0.2, <1", "0.5.0", true},
      {">=0.2, <1", "1.0.0", false},
      {">=0.2, <1", "0.1.9", false},
      {" >= 0.2 ,<1 ", "0.2.0", true},
      {">1.0.0,<1.0.2", "1.0.1", true},
      // The wildcard alone accepts every release.
      {"*", "0.0.0", true},
      {"*", "99.1.2", true},
      {"x", "1.0.0", true},
      {"  *  ", "1.0.0", true},
      // Pre-releases match only when a comparator names the same numbers with a pre-release.
      {"*", "0.2.0-dev", false},
      {"0.2.0", "0.2.0-dev", false},
      {">=0.2.0-dev", "0.2.0-dev", true},
      {">=0.2.0-dev", "0.2.0", true},
      {">=0.2.0-dev", "0.2.1-dev", false},
      {">=0.1", "0.2.0-dev", false},
      {">=1.0.0-alpha", "1.0.0-beta", true},
      {">1.0.0-beta", "1.0.0-alpha", false},
      {"<1.0.0", "1.0.0-rc.1", false},
      {"^1.0.0-alpha", "1.0.0-alpha.1", true},
      {"^1.0.0-alpha", "1.0.1-alpha", false},
      {"=1.0.0-rc.1", "1.0.0-rc.1", true},
      {">=1.0.0-rc.1, <2", "1.5.0", true},
      {"~1.2.3-beta", "1.2.3-alpha", false},
      // Build metadata plays no part in matching.
      {"=1.2.3", "1.2.3+build.7", true},
      {"=1.2.3+ignored", "1.2.3", true},
  };
  // The message names both inputs so a failing table row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(req_matches(c.req, c.version), c.matches) << c.req << " vs " << c.version;
  }
}

// Among the refused inputs: an empty list entry, a missing version after an operator, an unknown
// operator such as "=>" or "~>", a wildcard mixed with other comparators, a number after a
// wildcard, a tab, and a pre-release on a partial version.
TEST(SemverReq, RefusesMalformedRequirements) {
  const std::string_view bad[] = {
      "",        " ",      ",",       "1.0,",  ",1.0",       ">=",      ">= ",      "=>1.0",
      "1.0 2.0", "*, 1.0", "1.0, *",  "* 1",   "1.*.3",      "1.2.3.4", "01.2",     "1.0-alpha",
      "1.2.3-",  "v1",     ">=0.1<1", "~>1.0", "1.0\t, 2.0", "*.1",     "1.2.3-01", "a",
  };
  for (auto text : bad) EXPECT_FALSE(VersionReq::parse(text).has_value()) << text;
}

// Starting from one comparator and adding 31 more gives 32, which must parse; the 33rd added below
// must be refused.
TEST(SemverReq, LimitsTheNumberOfComparators) {
  std::string req = ">=0.0.0";
  for (int i = 1; i < 32; ++i) req += ", >=0.0.0";
  EXPECT_TRUE(VersionReq::parse(req).has_value());
  req += ", >=0.0.0";
  EXPECT_FALSE(VersionReq::parse(req).has_value());
}

// The display form is normalised: a bare version gains "^", spacing becomes ", ", "x" becomes "*",
// and build metadata is dropped. Parsing that output again must give an equal requirement.
TEST(SemverReq, Displays) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"*", "*"},     {"1.2.3", "^1.2.3"}, {">= 0.2 , <1", ">=0.2, <1"},
      {"1.*", "1.*"}, {"1.2.x", "1.2.*"},  {"=1.0.0-rc.1+b", "=1.0.0-rc.1"},
      {"~1", "~1"},   {"<=2.1", "<=2.1"},
  };
  for (const auto& c : cases) {
    auto r = VersionReq::parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->to_string(), c.out);
    // The displayed form reads back as the same requirement.
    EXPECT_EQ(VersionReq::parse(r->to_string()).value(), *r) << c.in;
  }
}

}  // namespace
}  // namespace vossik_core::semver
