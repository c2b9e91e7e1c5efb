#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vossik_core::float_text {

namespace {

// The shortest decimal digits that read back as the value, as to_chars finds them, with
// the sign apart and the exponent of the first digit: -1.5e-07 is {"-", "15", -7}.
struct Digits {
  std::string sign;
  std::string digits;
  int exp = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view all(buf, static_cast<std::size_t>(r.ptr - buf));
  Digits d;
  if (all.front() == '-') {
    d.sign = "-";
    all.remove_prefix(1);
  }
  const std::size_t e = all.find('e');
  for (char c : all.substr(0, e))
    if (c != '.') d.digits += c;
  std::from_chars(all.data() + e + 1 + (all[e + 1] == '+' ? 1 : 0), all.data() + all.size(), d.exp);
  return d;
}

// Digits laid out around the decimal point with `whole` of them before it (padded with
// zeros either side); no point when every digit is whole.
std::string spread(const Digits& d, int whole) {
  std::string s = d.sign;
  const int count = static_cast<int>(d.digits.size());
  if (whole <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-whole), '0');
    s += d.digits;
  } else if (whole >= count) {
    s += d.digits;
    s.append(static_cast<std::size_t>(whole - count), '0');
  } else {
    s += d.digits.substr(0, static_cast<std::size_t>(whole));
    s += '.';
    s += d.digits.substr(static_cast<std::size_t>(whole));
  }
  return s;
}

template <class F>
std::string display_of(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const Digits d = shortest_digits(v);
  if (d.digits == "0") return d.sign + "0";
  return spread(d, d.exp + 1);
}

}  // namespace

std::string debug(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(v);
  const float a = std::fabs(v);
  if (a >= 1e-4f && a < 1e16f) {
    std::string s = spread(d, d.exp + 1);
    if (d.exp >= 0 && static_cast<int>(d.digits.size()) <= d.exp + 1) s += ".0";
    return s;
  }
  std::string s = d.sign + d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    s += '.';
    s += d.digits.substr(1);
  }
  s += 'e';
  s += std::to_string(d.exp);
  return s;
}

std::string display(float v) { return display_of(v); }

std::string display(double v) { return display_of(v); }

}  // namespace vossik_core::float_text
