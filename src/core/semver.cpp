/*
 * Parses semantic version strings into Version and requirement strings into VersionReq, a list of
 * comparators that must all hold. A Cursor walks the text; number and identifiers read the parts,
 * and comparator reads one operator with a major number and an optional minor and patch, which the
 * per-operator matchers treat as open when absent. Ordering rests on compare_pre and
 * compare_identifiers: a release ranks above its pre-releases, and build metadata is ordered as
 * well, with an empty build first. A requirement matches a pre-release only when one of its
 * comparators names that exact triple with a pre-release.
 */
#include "core/semver.hpp"

#include <fmt/format.h>

namespace vossik_core::semver {
namespace {

// parse rejects the comma that would start a 33rd comparator.
constexpr std::size_t kMaxComparators = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

// Past the text this reports end of input rather than a character.
std::string describe_char(std::string_view s, std::size_t i) {
  if (i >= s.size()) return "end of input";
  return fmt::format("character `{}`", s[i]);
}

// A cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  [[nodiscard]] bool at_end() const { return i >= s.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : s[i]; }
  bool eat(char c) {
    // The at_end test stops eat('\0') from matching the '\0' that peek() returns past the end and
    // stepping beyond the text.
    if (peek() != c || at_end()) return false;
    ++i;
    return true;
  }
  void skip_spaces() {
    while (!at_end() && s[i] == ' ') ++i;
  }
};

// A version number: "0" or digits without a leading zero, fitting 64 bits.
std::expected<std::uint64_t, ParseError> number(Cursor& c, std::string_view what) {
  if (!is_digit(c.peek()) || c.at_end()) {
    return std::unexpected(
        ParseError(fmt::format("unexpected {} while parsing the {} version number", describe_char(c.s, c.i), what)));
  }
  const std::size_t start = c.i;
  std::uint64_t value = 0;
  while (!c.at_end() && is_digit(c.s[c.i])) {
    const auto digit = static_cast<std::uint64_t>(c.s[c.i] - '0');
    // Rejects before multiplying so the value cannot wrap: with value 1844674407370955161 and
    // digit 6, (UINT64_MAX - 6) / 10 is 1844674407370955160, so "18446744073709551616" fails while
    // "18446744073709551615" passes.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(ParseError(fmt::format("the {} version number is too large", what)));
    }
    value = value * 10 + digit;
    ++c.i;
  }
  // Checked after the whole run is read, so "0" passes and "007" is reported as a leading zero.
  if (c.i - start > 1 && c.s[start] == '0') {
    return std::unexpected(ParseError(fmt::format("the {} version number has a leading zero", what)));
  }
  return value;
}

// Dot-separated identifiers up to the first character that cannot be part of one. Numeric
// pre-release identifiers may not have leading zeros.
std::expected<std::string, ParseError> identifiers(Cursor& c, bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  const std::size_t start = c.i;
  while (!c.at_end() && (is_ident_char(c.s[c.i]) || c.s[c.i] == '.')) ++c.i;
  const std::string_view text = c.s.substr(start, c.i - start);
  std::size_t seg_start = 0;
  while (true) {
    const std::size_t dot = text.find('.', seg_start);
    const std::string_view seg =
        text.substr(seg_start, dot == std::string_view::npos ? std::string_view::npos : dot - seg_start);
    // An empty part, a doubled dot or a trailing dot each give an empty segment, so "1.0.0-" and
    // "1.0.0-a..b" fail.
    if (seg.empty()) {
      return std::unexpected(ParseError(fmt::format("empty identifier in the {} part", what)));
    }
    bool numeric = true;
    for (char ch : seg) numeric = numeric && is_digit(ch);
    // Only all-digit pre-release segments are held to this: "01" fails, "0a" passes, and build
    // metadata may keep "001".
    if (pre && numeric && seg.size() > 1 && seg[0] == '0') {
      return std::unexpected(ParseError(fmt::format("numeric {} identifier `{}` has a leading zero", what, seg)));
    }
    if (dot == std::string_view::npos) break;
    seg_start = dot + 1;
  }
  return std::string(text);
}

// Identifier-wise comparison shared by pre-release and build parts (both non-empty):
// numeric identifiers compare as numbers and sort before alphanumeric ones, which compare
// in ASCII order; a shorter list that is a prefix of a longer one sorts first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    const std::size_t da = a.find('.');
    const std::size_t db = b.find('.');
    const std::string_view ia = a.substr(0, da);
    const std::string_view ib = b.substr(0, db);
    bool na = !ia.empty();
    bool nb = !ib.empty();
    for (char ch : ia) na = na && is_digit(ch);
    for (char ch : ib) nb = nb && is_digit(ch);
    std::strong_ordering order = std::strong_ordering::equal;
    if (na && nb) {
      // No leading zeros, so a longer number is a larger one.
      order = ia.size() <=> ib.size();
      if (order == 0) order = ia.compare(ib) <=> 0;
    } else if (na != nb) {
      // A numeric identifier sorts before an alphanumeric one, so "1" < "alpha".
      order = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = ia.compare(ib) <=> 0;
    }
    if (order != 0) return order;
    // Every identifier so far is equal and at least one list has run out: "alpha" against
    // "alpha.1" ends here as less, since only "alpha.1" still has a dot.
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return std::strong_ordering::equal;
      return da == std::string_view::npos ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// An absent operator defaults to caret; a bare "1.*" or "1.2.x" then becomes Wildcard, while
// "^1.*" stays Caret with the minor left unset.
std::expected<Comparator, ParseError> comparator(Cursor& c) {
  Comparator cmp;
  bool default_op = false;
  if (c.eat('=')) {
    cmp.op = Op::Exact;
  } else if (c.eat('>')) {
    cmp.op = c.eat('=') ? Op::GreaterEq : Op::Greater;
  } else if (c.eat('<')) {
    cmp.op = c.eat('=') ? Op::LessEq : Op::Less;
  } else if (c.eat('~')) {
    cmp.op = Op::Tilde;
  } else if (c.eat('^')) {
    cmp.op = Op::Caret;
  } else {
    cmp.op = Op::Caret;
    default_op = true;
  }
  c.skip_spaces();
  cmp.major = VOSSIK_TRY(number(c, "major"));
  bool wildcard = false;
  if (c.eat('.')) {
    if (!c.at_end() && is_wildcard(c.peek())) {
      ++c.i;
      wildcard = true;
      if (default_op) cmp.op = Op::Wildcard;
    } else {
      cmp.minor = VOSSIK_TRY(number(c, "minor"));
    }
  }
  if (c.eat('.')) {
    if (!c.at_end() && is_wildcard(c.peek())) {
      ++c.i;
      if (default_op) cmp.op = Op::Wildcard;
    } else if (wildcard) {
      // "1.*.3" is refused, while "1.*.*" is accepted.
      return std::unexpected(ParseError("a wildcard may only be followed by another wildcard"));
    } else {
      cmp.patch = VOSSIK_TRY(number(c, "patch"));
    }
  }
  // Pre-release and build parts are read only after a full triple, and the build is checked, then
  // dropped; without a patch a '-' is left unread, so the caller rejects it.
  if (cmp.patch && c.eat('-')) cmp.pre = VOSSIK_TRY(identifiers(c, true));
  if (cmp.patch && c.eat('+')) (void)VOSSIK_TRY(identifiers(c, false));
  c.skip_spaces();
  return cmp;
}

// An unset minor or patch matches anything, but the pre-release must be equal, so "=1" matches
// 1.5.3 and not 1.5.3-beta.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  // With the minor unset, an equal major is not greater: ">1" admits 2.0.0 but no 1.x.y, while
  // ">=1" gets 1.x.y through the exact match.
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  // compare_pre ranks a release above its pre-releases, so ">1.2.3-alpha" matches 1.2.3.
  return compare_pre(v.pre, c.pre) > 0;
}

bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

// ~I.J.K: >=I.J.K, <I.(J+1).0; ~I.J: the same with K = 0; ~I: >=I.0.0, <(I+1).0.0.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch < *c.patch) return false;
  if (c.patch && v.patch > *c.patch) return true;
  // A comparator without a patch has an empty pre-release, so here any version carrying one falls
  // below it and fails.
  return compare_pre(v.pre, c.pre) >= 0;
}

// ^I.J.K: up to, not including, the next change of the leftmost non-zero number.
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  const std::uint64_t minor = *c.minor;
  // Without a patch, "^1.2" takes any 1.y with y >= 2, while "^0.2" takes only minor 2.
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  const std::uint64_t patch = *c.patch;
  // "^1.2.3" accepts 1.2.4 and 1.3.0; "^0.2.3" needs minor 2 and patch at least 3; "^0.0.3"
  // accepts only patch 3, then goes to the pre-release test.
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}

}  // namespace

// All three numbers are required, then an optional '-' pre-release and '+' build in that order;
// any text left, even a trailing space, is an error, and "1.2" fails on end of input after the
// minor number.
std::expected<Version, ParseError> Version::parse(std::string_view text) {
  Cursor c{text};
  Version v;
  v.major = VOSSIK_TRY(number(c, "major"));
  if (!c.eat('.')) {
    return std::unexpected(
        ParseError(fmt::format("unexpected {} after the major version number", describe_char(text, c.i))));
  }
  v.minor = VOSSIK_TRY(number(c, "minor"));
  if (!c.eat('.')) {
    return std::unexpected(
        ParseError(fmt::format("unexpected {} after the minor version number", describe_char(text, c.i))));
  }
  v.patch = VOSSIK_TRY(number(c, "patch"));
  if (c.eat('-')) v.pre = VOSSIK_TRY(identifiers(c, true));
  if (c.eat('+')) v.build = VOSSIK_TRY(identifiers(c, false));
  if (!c.at_end()) {
    return std::unexpected(ParseError(fmt::format("unexpected {} in the version", describe_char(text, c.i))));
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release marks a release, which ranks above any pre-release: 1.0.0 > 1.0.0-alpha.
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a, b);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  if (auto o = compare_pre(a.pre, b.pre); o != 0) return o;
  // Build metadata joins the order: a version without one sorts before the same version with one,
  // since false < true, and two builds compare identifier by identifier.
  if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
  return compare_identifiers(a.build, b.build);
}

bool Comparator::matches(const Version& v) const {
  switch (op) {
    case Op::Exact:
    // Wildcard shares exact matching because its wildcard parts stay unset at parse.
    case Op::Wildcard: return matches_exact(*this, v);
    case Op::Greater: return matches_greater(*this, v);
    case Op::GreaterEq: return matches_exact(*this, v) || matches_greater(*this, v);
    case Op::Less: return matches_less(*this, v);
    case Op::LessEq: return matches_exact(*this, v) || matches_less(*this, v);
    case Op::Tilde: return matches_tilde(*this, v);
    case Op::Caret: return matches_caret(*this, v);
  }
  // Reached only for a value outside the listed operators.
  return false;
}

// Writes the operator, with none for Wildcard, then only the numbers that were given; a
// pre-release appears only after a patch, and the build is not kept, so it never appears.
std::string Comparator::to_string() const {
  std::string out;
  switch (op) {
    case Op::Exact: out = "="; break;
    case Op::Greater: out = ">"; break;
    case Op::GreaterEq: out = ">="; break;
    case Op::Less: out = "<"; break;
    case Op::LessEq: out = "<="; break;
    case Op::Tilde: out = "~"; break;
    case Op::Caret: out = "^"; break;
    case Op::Wildcard: break;
  }
  out += fmt::format("{}", major);
  if (minor) {
    out += fmt::format(".{}", *minor);
    if (patch) {
      out += fmt::format(".{}", *patch);
      if (!pre.empty()) out += "-" + pre;
    } else if (op == Op::Wildcard) {
      out += ".*";
    }
  } else if (op == Op::Wildcard) {
    out += ".*";
  }
  return out;
}

std::expected<VersionReq, ParseError> VersionReq::parse(std::string_view text) {
  Cursor c{text};
  c.skip_spaces();
  // A lone '*', 'x' or 'X' with only spaces around it yields no comparators; anything after it is
  // an error.
  if (!c.at_end() && is_wildcard(c.peek())) {
    Cursor rest{text, c.i + 1};
    rest.skip_spaces();
    if (rest.at_end()) return VersionReq{};
    if (rest.peek() == ',') {
      return std::unexpected(ParseError("a wildcard requirement must be the only comparator"));
    }
    return std::unexpected(ParseError(fmt::format("unexpected {} after a wildcard", describe_char(text, rest.i))));
  }
  VersionReq req;
  while (true) {
    req.comparators.push_back(VOSSIK_TRY(comparator(c)));
    // After a trailing comma, or in an empty string, comparator meets end of input where a major
    // number is due and fails.
    if (c.at_end()) return req;
    if (!c.eat(',')) {
      return std::unexpected(
          ParseError(fmt::format("expected a comma between comparators, found {}", describe_char(text, c.i))));
    }
    // Checked only once a comma promises another comparator, so exactly 32 are allowed.
    if (req.comparators.size() == kMaxComparators) {
      return std::unexpected(ParseError(fmt::format("more than {} comparators in one requirement", kMaxComparators)));
    }
    c.skip_spaces();
  }
}

bool VersionReq::matches(const Version& v) const {
  for (const Comparator& c : comparators) {
    if (!c.matches(v)) return false;
  }
  // A pre-release passes only if some comparator names the same triple with a pre-release:
  // ">=1.2.3-alpha" matches 1.2.3-beta but not 1.2.4-beta, and the empty list from "*" matches no
  // pre-release.
  if (v.pre.empty()) return true;
  for (const Comparator& c : comparators) {
    if (c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty()) return true;
  }
  return false;
}

std::string VersionReq::to_string() const {
  // An empty list is what parse makes of a lone wildcard.
  if (comparators.empty()) return "*";
  std::string out;
  for (const Comparator& c : comparators) {
    if (!out.empty()) out += ", ";
    out += c.to_string();
  }
  return out;
}

}  // namespace vossik_core::semver
