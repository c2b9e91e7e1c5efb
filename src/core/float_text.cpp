#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vossik_core::float_text {

std::string debug(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest digits that read back as v, as to_chars writes them: "-1.5e-07".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view all(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string s;
  if (all.front() == '-') {
    s += '-';
    all.remove_prefix(1);
  }
  const std::size_t e = all.find('e');
  std::string digits;
  for (char c : all.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(all.data() + e + 1 + (all[e + 1] == '+' ? 1 : 0), all.data() + all.size(), exp);
  const float a = std::fabs(v);
  if (a >= 1e-4f && a < 1e16f) {
    if (exp >= 0) {
      const auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        s += digits;
        s.append(whole - digits.size(), '0');
        s += ".0";
      } else {
        s += digits.substr(0, whole);
        s += '.';
        s += digits.substr(whole);
      }
    } else {
      s += "0.";
      s.append(static_cast<std::size_t>(-exp - 1), '0');
      s += digits;
    }
    return s;
  }
  s += digits.substr(0, 1);
  if (digits.size() > 1) {
    s += '.';
    s += digits.substr(1);
  }
  s += 'e';
  s += std::to_string(exp);
  return s;
}

std::string display(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back as v, then spread around the decimal point.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view all(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string s;
  if (all.front() == '-') {
    s += '-';
    all.remove_prefix(1);
  }
  const std::size_t e = all.find('e');
  std::string digits;
  for (char c : all.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(all.data() + e + 1 + (all[e + 1] == '+' ? 1 : 0), all.data() + all.size(), exp);
  if (digits == "0") return s + "0";
  const int whole = exp + 1;  // digits before the point
  const int count = static_cast<int>(digits.size());
  if (whole <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-whole), '0');
    s += digits;
  } else if (whole >= count) {
    s += digits;
    s.append(static_cast<std::size_t>(whole - count), '0');
  } else {
    s += digits.substr(0, static_cast<std::size_t>(whole));
    s += '.';
    s += digits.substr(static_cast<std::size_t>(whole));
  }
  return s;
}

}  // namespace vossik_core::float_text
