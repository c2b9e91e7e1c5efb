/*
 * Converts the world facts kept as single `meta` values between their in-memory form and stored
 * bytes: pairs and positions as UTF-8 text lines of tab-separated fields, skies as a compact
 * binary list. Both text parsers split with `lines_of`, count an undecodable value through
 * `count_unreadable_text`, and pass malformed lines over. The formatters join lines with line
 * feeds and add none at the end. `decode_skies` must read fields in exactly the order
 * `encode_skies` and `write_keyframe` write them.
 */
#include "core/persist/facts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/persist/stored_stacks.hpp"
#include "core/text.hpp"

namespace vossik_core::persist::facts {

namespace {

// A view over the caller's bytes, not a copy: it is valid only while `v`'s storage lives.
std::string_view as_text(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The lines of a stored text: split at line feeds, a carriage return ending a line removed,
// text after the last line feed a line only when not empty. Text that is not UTF-8 has none.
std::vector<std::string_view> lines_of(std::span<const std::uint8_t> value) {
  std::vector<std::string_view> out;
  std::string_view text = as_text(value);
  // An empty result from a non-empty value means invalid UTF-8, because any non-empty valid text
  // yields at least one line; `count_unreadable_text` relies on this.
  if (!text::is_valid_utf8(text)) return out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Text after the last line feed becomes a line here; a trailing line feed empties `text` and
    // ends the loop, so "a\nb\n" gives "a" and "b".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A value that is not UTF-8 has no lines read from it: it counts as one line skipped.
void count_unreadable_text(std::span<const std::uint8_t> value, const std::vector<std::string_view>& lines,
                           std::size_t* skipped) {
  // An empty value has no lines but is not counted.
  if (skipped != nullptr && lines.empty() && !value.empty()) ++*skipped;
}

// Always returns at least one field, so `fields[0]` is safe to read; "a\t\tb" gives "a", "", "b".
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// Field order here and in `read_keyframe` must stay identical, and `KEYFRAME_BYTES` must equal the
// bytes this writes.
void write_keyframe(compact::Writer& w, const script::vm::SkyKeyframe& k) {
  w.f32(k.time);
  for (float f : k.sky) w.f32(f);
  for (float f : k.sun) w.f32(f);
  w.f32(k.intensity);
  w.f32(k.exposure);
  for (float f : k.tint) w.f32(f);
  for (float f : k.offset) w.f32(f);
  w.f32(k.contrast);
  w.f32(k.saturation);
  w.f32(k.gamma);
  w.f32(k.stars);
}

compact::Result<script::vm::SkyKeyframe> read_keyframe(compact::Reader& r) {
  script::vm::SkyKeyframe k;
  k.time = VOSSIK_TRY(r.f32());
  for (float& f : k.sky) f = VOSSIK_TRY(r.f32());
  for (float& f : k.sun) f = VOSSIK_TRY(r.f32());
  k.intensity = VOSSIK_TRY(r.f32());
  k.exposure = VOSSIK_TRY(r.f32());
  for (float& f : k.tint) f = VOSSIK_TRY(r.f32());
  for (float& f : k.offset) f = VOSSIK_TRY(r.f32());
  k.contrast = VOSSIK_TRY(r.f32());
  k.saturation = VOSSIK_TRY(r.f32());
  k.gamma = VOSSIK_TRY(r.f32());
  k.stars = VOSSIK_TRY(r.f32());
  return k;
}

constexpr std::size_t KEYFRAME_BYTES = 19 * 4;

}  // namespace

std::vector<std::uint8_t> format_pairs(const Pairs& pairs) {
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += '\n';
    text += pairs[i].first;
    text += '\t';
    text += pairs[i].second;
  }
  return bytes_of(text);
}

Pairs parse_pairs(std::span<const std::uint8_t> value, bool need_second, std::size_t* skipped) {
  Pairs out;
  const auto lines = lines_of(value);
  count_unreadable_text(value, lines, skipped);
  for (auto line : lines) {
    auto tab = line.find('\t');
    // "\tv" always fails; "n\t" fails only with `need_second`.
    const bool readable = tab != std::string_view::npos && tab != 0 && !(need_second && tab + 1 == line.size());
    if (!readable) {
      // Empty lines are dropped without being counted.
      if (skipped != nullptr && !line.empty()) ++*skipped;
      continue;
    }
    // Everything after the first tab is the second field, so "a\tb\tc" gives ("a", "b\tc").
    auto second = line.substr(tab + 1);
    out.emplace_back(std::string(line.substr(0, tab)), std::string(second));
  }
  return out;
}

std::vector<std::uint8_t> format_positions(const std::vector<DomainPosition>& positions) {
  std::string text;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) text += '\n';
    const auto& p = positions[i];
    text += fmt::format("{}\t{}\t{}\t{}", p.domain, p.x, p.y, p.z);
  }
  return bytes_of(text);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the minimum fits.
  std::int64_t v = 0;
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // MIN / 10 is -922337203685477580 and MIN % 10 is -8, so once `v` reaches that value only
    // digits up to 8 may follow.
    if (v < MIN / 10 || (v == MIN / 10 && d > -(MIN % 10))) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // "9223372036854775808" accumulates to MIN, which has no positive counterpart; with a '-' the
    // same digits are accepted.
    if (v == MIN) return std::nullopt;
    return -v;
  }
  return v;
}

std::vector<DomainPosition> parse_positions(std::span<const std::uint8_t> value, std::size_t* skipped) {
  std::vector<DomainPosition> out;
  const auto lines = lines_of(value);
  count_unreadable_text(value, lines, skipped);
  for (auto line : lines) {
    auto fields = split_tabs(line);
    // Fields beyond the fourth are ignored.
    const auto x = fields.size() < 4 ? std::nullopt : parse_i64(fields[1]);
    const auto y = fields.size() < 4 ? std::nullopt : parse_i64(fields[2]);
    const auto z = fields.size() < 4 ? std::nullopt : parse_i64(fields[3]);
    if (fields[0].empty() || !x || !y || !z) {
      if (skipped != nullptr && !line.empty()) ++*skipped;
      continue;
    }
    out.push_back(DomainPosition{std::string(fields[0]), *x, *y, *z});
  }
  return out;
}

std::vector<std::uint8_t> encode_skies(const Skies& skies) {
  compact::Writer w;
  // Layout: entry count, then per entry the id, keyframe count, the keyframes and the cave fog
  // floats.
  w.len(skies.size());
  for (const auto& [id, sky] : skies) {
    w.str(id);
    w.len(sky.keyframes.size());
    for (const auto& k : sky.keyframes) write_keyframe(w, k);
    for (float f : sky.cave_fog) w.f32(f);
  }
  return std::move(w).take();
}

compact::Result<Skies> decode_skies(std::span<const std::uint8_t> value) {
  compact::Reader r(value);
  // Each entry takes at least an id length, a keyframe count and the cave fog.
  std::size_t n = VOSSIK_TRY(r.len(2 + 12));
  Skies out;
  stored_stacks::reserve_capped(out, n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = VOSSIK_TRY(r.str());
    domain::DomainSky sky;
    std::size_t frames = VOSSIK_TRY(r.len(KEYFRAME_BYTES));
    stored_stacks::reserve_capped(sky.keyframes, frames);
    // Any short read returns the error, and the entries already read are discarded.
    for (std::size_t k = 0; k < frames; ++k) sky.keyframes.push_back(VOSSIK_TRY(read_keyframe(r)));
    for (float& f : sky.cave_fog) f = VOSSIK_TRY(r.f32());
    out.emplace_back(std::move(id), std::move(sky));
  }
  return out;
}

}  // namespace vossik_core::persist::facts
