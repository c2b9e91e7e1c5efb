// Semantic Versioning 2.0.0 versions and version requirements.
//
// A version is MAJOR.MINOR.PATCH with an optional "-" pre-release and "+" build part; the
// numbers carry no leading zeros. Versions order by precedence (a pre-release sorts before
// its release, identifiers compare numerically or in ASCII order), with build metadata as
// the last tie-break so that ordering agrees with equality.
//
// A requirement is "*" or one or more comparators separated by commas, e.g. ">=0.2, <1".
// A comparator is an operator (=, >, >=, <, <=, ~, ^; none means ^) and a version whose
// minor and patch may be left out or written as a wildcard (*, x, X): "1", "1.2", "1.*".
// A version with a pre-release part matches only when one of the comparators names the
// same MAJOR.MINOR.PATCH together with a pre-release part; "*" has no comparators, so it
// accepts every version except pre-releases.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace vossik_core::semver {

struct ParseError final : ErrorWithSource {
  std::string reason;
  explicit ParseError(std::string r) : reason(std::move(r)) {}
  [[nodiscard]] std::string message() const override { return reason; }
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty when none
  std::string build;  // dot-separated build identifiers, empty when none

  [[nodiscard]] static std::expected<Version, ParseError> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// SemVer precedence of two pre-release texts, where an empty text (a release) is greatest.
[[nodiscard]] std::strong_ordering compare_pre(std::string_view a, std::string_view b);

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };

struct Comparator {
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::string pre;  // only with a patch

  [[nodiscard]] bool matches(const Version& v) const;
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Comparator&, const Comparator&) = default;
};

struct VersionReq {
  std::vector<Comparator> comparators;  // empty for "*"

  [[nodiscard]] static std::expected<VersionReq, ParseError> parse(std::string_view text);
  // Every comparator holds, and a pre-release version is named by one of them.
  [[nodiscard]] bool matches(const Version& v) const;
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const VersionReq&, const VersionReq&) = default;
};

}  // namespace vossik_core::semver

template <>
struct fmt::formatter<vossik_core::semver::Version> : fmt::formatter<std::string_view> {
  auto format(const vossik_core::semver::Version& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<vossik_core::semver::VersionReq> : fmt::formatter<std::string_view> {
  auto format(const vossik_core::semver::VersionReq& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};
