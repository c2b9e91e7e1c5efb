// `game.register_sky`, the keyframe, grade and cave fog checks it shares with the runtime
// domain functions, and the reading of filed skies back into one sky per domain.
//
// The filed record holds the mod's own keyframe list, not a copy, so what is read back is
// whatever the list holds by then: the reader drops what does not read and never fails.
#include "core/script/lua_vm/skies.hpp"

#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

namespace {

// These are the fields `register_sky` accepts, handed to `check_spec_fields` at 527.
constexpr std::array<std::string_view, 5> SKY_FIELDS = {"day_length_ticks", "keyframes", "domain", "start_time",
                                                        "cave_fog"};
// `grade_failure` reports any grade key outside this list.
constexpr std::array<std::string_view, 6> GRADE_FIELDS = {"exposure", "contrast", "saturation",
                                                          "gamma",    "tint",     "offset"};
// There is no `domain` field here because the domain functions take the domain as their own
// argument. See 805.
constexpr std::array<std::string_view, 4> DOMAIN_SKY_FIELDS = {"keyframes", "cave_fog", "day_length_ticks",
                                                               "start_time"};
// The limit counts bytes, not characters.
constexpr std::size_t MAX_DOMAIN_BYTES = 128;
// This is the start time used when a record has none, as a fraction of a day.
constexpr float DEFAULT_START_TIME = 0.35F;
constexpr std::array<float, 3> DEFAULT_CAVE_FOG{0.05F, 0.05F, 0.06F};
// Beside the entry itself, the reads of one keyframe: some two dozen fields looked up by name
// (its own, its colours' and its grade's) and converted, about a microsecond.
constexpr std::uint64_t KEYFRAME_UNITS = 256;

// Whether `v` lies within lo..=hi; NaN never does.
bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }

// `fmin` and `fmax` return the operand that is not NaN, so a NaN becomes fmax(0, NaN) = 0 and then
// fmin(1, 0) = 0.
float clamp_unit(float v) { return std::fmin(1.0F, std::fmax(0.0F, v)); }

// The field `key` as an optional f32; the binding's conversion error is raised.
std::optional<float> optional_number(lua_State* L, int table, std::string_view key) {
  // An absent field gives none. A present field that does not convert raises instead of reading as
  // absent.
  auto value = binding::field<std::optional<float>>(L, table, key);
  if (!value) binding::raise(L, value.error());
  return *value;
}

// The length of the table at `table` by the `#` operator.
lua_Integer length_of(lua_State* L, int table) { return luaL_len(L, table); }

// Entries 1, 2 and 3 of the table at `table` as numbers; none when any does not read.
std::optional<std::array<float, 3>> three_numbers(lua_State* L, int table) {
  std::array<float, 3> out{};
  for (lua_Integer i = 0; i < 3; ++i) {
    // `lua_geti` honours metamethods. A missing entry converts as nil, which fails the read.
    lua_geti(L, table, i + 1);
    auto value = binding::from_lua<float>(L, -1);
    lua_pop(L, 1);
    if (!value) return std::nullopt;
    out[static_cast<std::size_t>(i)] = *value;
  }
  return out;
}

// The field `key` as three numbers at positions 1 to 3; none when absent, not a table, or
// any entry does not read.
std::optional<std::array<float, 3>> colour_field(lua_State* L, int table, std::string_view key) {
  std::optional<std::array<float, 3>> out;
  // `push_field` always pushes, so the pop below runs whatever type was found.
  if (binding::push_field(L, table, key) == LUA_TTABLE) out = three_numbers(L, lua_gettop(L));
  lua_pop(L, 1);
  return out;
}

// A range failure of one grade field.
std::string grade_range(std::string_view field, float lo, float hi, float value) {
  return fmt::format("register_sky: `grade.{}` must be {}..={}, got {}", field, float_text(lo), float_text(hi),
                     float_text(value));
}

// Whether `domain` is a domain id: 1 to 128 bytes without a white space character.
bool is_domain_id(std::string_view domain) {
  // An empty domain is refused. This keeps the "mod|" key at 589 for records with no domain.
  if (domain.empty() || domain.size() > MAX_DOMAIN_BYTES) return false;
  for (std::size_t i = 0; i < domain.size();) {
    // Each step decodes a whole character and advances by its byte size, so multi-byte white space
    // is found.
    const text::Char c = text::char_at(domain, i);
    if (text::is_white_space(c.code)) return false;
    i += c.size;
  }
  return true;
}

// The order of f32 values by their bits: negatives below positives, -0 below +0, NaNs at
// either end by their sign.
std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative value, `bits >> 31` is all ones, and after the unsigned shift it becomes
  // 0x7FFFFFFF. That flips every bit except the sign, so larger magnitudes sort lower. A positive
  // value is left unchanged. For example, -0 (0x80000000) becomes -1, which sorts below +0 at 0.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

// One keyframe of a filed sky read back; none when a required value does not read.
std::optional<vm::SkyKeyframe> keyframe_of(lua_State* L, int k) {
  vm::SkyKeyframe out;
  // Time, sky, sun and intensity are required, and a keyframe missing any of them is dropped.
  // Ranges are not checked again here, and only stars are clamped.
  auto time = binding::field<float>(L, k, "time");
  if (!time) return std::nullopt;
  out.time = *time;
  auto sky = colour_field(L, k, "sky");
  if (!sky) return std::nullopt;
  out.sky = *sky;
  auto sun = colour_field(L, k, "sun");
  if (!sun) return std::nullopt;
  out.sun = *sun;
  auto intensity = binding::field<float>(L, k, "intensity");
  if (!intensity) return std::nullopt;
  out.intensity = *intensity;
  // Without a grade, the grade members keep their `vm::SkyKeyframe` values. Inside a grade, each
  // missing scalar reads as 1, the tint as white and the offset as zero.
  if (binding::push_field(L, k, "grade") == LUA_TTABLE) {
    const int grade = lua_gettop(L);
    const auto number_or_one = [&](std::string_view key) {
      auto v = binding::field<float>(L, grade, key);
      return v ? *v : 1.0F;
    };
    out.exposure = number_or_one("exposure");
    out.contrast = number_or_one("contrast");
    out.saturation = number_or_one("saturation");
    out.gamma = number_or_one("gamma");
    out.tint = colour_field(L, grade, "tint").value_or(std::array<float, 3>{1, 1, 1});
    out.offset = colour_field(L, grade, "offset").value_or(std::array<float, 3>{0, 0, 0});
  }
  // This pops the `grade` value, which is pushed even when it is absent.
  lua_pop(L, 1);
  auto stars = binding::field<float>(L, k, "stars");
  out.stars = clamp_unit(stars ? *stars : 0.0F);
  return out;
}

// The message of a shared check made for `function`: every "register_sky" becomes its name.
std::string renamed(std::string text, std::string_view function) {
  constexpr std::string_view FROM = "register_sky";
  // The search resumes past the inserted name, so a name that itself contains "register_sky" is
  // not replaced again. For example, "register_sky: x" renamed for "f" gives "f: x".
  for (std::size_t at = text.find(FROM); at != std::string::npos; at = text.find(FROM, at + function.size())) {
    text.replace(at, FROM.size(), function);
  }
  return text;
}

int register_sky(lua_State* L, const std::string& mod) {
  // The window is checked first, so an out-of-window call fails before the spec is inspected or
  // charged.
  check_window(L, mod);
  expect_spec(L, "register_sky");
  check_spec_fields(L, 1, SKY_FIELDS, "register_sky: ");

  auto day_length = binding::field<std::uint32_t>(L, 1, "day_length_ticks");
  // Any failed read, including a present value of the wrong type, gets the "missing" message.
  if (!day_length) raise_text(L, "register_sky: missing required field `day_length_ticks`");
  if (*day_length == 0) {
    raise_text(L, "register_sky: day_length_ticks must be at least 1; a day of no ticks never advances");
  }

  if (binding::push_field(L, 1, "keyframes") != LUA_TTABLE)
    raise_text(L, "register_sky: missing required field `keyframes`");
  const int keyframes = lua_gettop(L);
  lua_Integer count = 0;
  // `count` ends as the number of entries before the first nil. Each step is charged, including
  // the final nil read, and `lua_geti` honours `__index`.
  for (;; ++count) {
    charge_entry(L, keyframes);
    if (lua_geti(L, keyframes, count + 1) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (lua_type(L, -1) != LUA_TTABLE) raise_not_table(L, -1);
    // Each keyframe is charged for its field reads before it is validated, so a failing keyframe
    // has already been paid for.
    budget::charge(L, KEYFRAME_UNITS);
    if (auto failure = validate_keyframe(L, lua_gettop(L))) raise_text(L, *failure);
    lua_pop(L, 1);
  }
  if (count == 0) raise_text(L, "register_sky: `keyframes` is empty; a sky with no colours has nothing to draw");

  auto domain = binding::field<std::optional<std::string>>(L, 1, "domain");
  if (!domain) binding::raise(L, domain.error());
  if (*domain && !is_domain_id(**domain)) {
    raise_text(L, fmt::format("register_sky: `domain` must be a domain id, got {}", vm::debug_quote(**domain)));
  }

  push_registry_table(L, "vossik.skies");
  const int skies = lua_gettop(L);
  lua_createtable(L, 0, 6);
  const int record = lua_gettop(L);
  binding::push(L, mod);
  lua_setfield(L, record, "mod_id");
  binding::push(L, *domain);
  lua_setfield(L, record, "domain");
  binding::push(L, *day_length);
  lua_setfield(L, record, "day_length_ticks");
  // The keyframe list itself is stored, so `sky_from_entry` re-validates by dropping what no
  // longer reads.
  lua_pushvalue(L, keyframes);
  lua_setfield(L, record, "keyframes");

  const std::optional<float> start_time = optional_number(L, 1, "start_time");
  // Only NaN and infinities are refused. A finite value outside 0..1 is kept and wrapped at 790.
  if (start_time && !std::isfinite(*start_time)) raise_text(L, "register_sky: start_time must be a number, 0..1");
  if (start_time) {
    binding::push(L, *start_time);
    lua_setfield(L, record, "start_time");
  }

  // The stored fog is already clamped and holds positions 1 to 3, which is what `colour_field`
  // reads back.
  auto fog = cave_fog_of(L, 1);
  if (!fog) raise_text(L, fog.error());
  if (*fog) {
    lua_createtable(L, 3, 0);
    for (lua_Integer i = 0; i < 3; ++i) {
      binding::push(L, (**fog)[static_cast<std::size_t>(i)]);
      lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, record, "cave_fog");
  }

  // There is one record per mod and domain. A second call with the same pair replaces the first,
  // and a call with no domain is filed under "mod|".
  binding::push(L, fmt::format("{}|{}", mod, domain->value_or("")));
  lua_pushvalue(L, record);
  lua_rawset(L, skies);
  return 0;
}

// A candidate record of one domain: its mod is a reference mod, its mod id, its key in
// "vossik.skies". Ordinary mods sort first, then mod ids in byte order.
struct Candidate {
  bool reference = false;
  std::string mod_id;
  std::string key;
  // Because `false < true`, ordinary mods sort before reference mods. Among the same kind, the mod
  // id with the lower byte order wins.
  [[nodiscard]] bool before(const Candidate& other) const {
    return std::tie(reference, mod_id) < std::tie(other.reference, other.mod_id);
  }
};

// Walks "vossik.skies" (at `skies`), charging each entry, and hands `keep` each record's
// domain (none when absent or unreadable) and its candidate.
template <class Keep>
void walk_skies(lua_State* L, int skies, const std::set<std::string>& reference_mods, Keep&& keep) {
  // The key must stay on the stack for `lua_next`, so each branch pops only the value.
  lua_pushnil(L);
  while (lua_next(L, skies) != 0) {
    charge_entry(L, -2);
    if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TTABLE) {
      lua_pop(L, 1);
      continue;
    }
    const int record = lua_gettop(L);
    // A domain that fails to read is passed as none with `readable` false.
    auto domain = binding::field<std::optional<std::string>>(L, record, "domain");
    auto mod_id = binding::field<std::string>(L, record, "mod_id");
    std::size_t len = 0;
    // The key was checked to be a string at 613. `lua_tolstring` therefore does not convert it in
    // place, which would break `lua_next`.
    const char* key = lua_tolstring(L, -2, &len);
    // Records without a readable `mod_id` take no part in choosing a winner.
    if (mod_id) {
      const bool reference = reference_mods.contains(*mod_id);
      keep(domain ? *domain : std::optional<std::string>{}, domain.has_value(),
           Candidate{reference, std::move(*mod_id), std::string(key, len)});
    }
    lua_pop(L, 1);
  }
}

std::optional<std::string> grade_failure(lua_State* L, int grade) {
  // An unknown key is reported before any value is read.
  if (auto key = unknown_key(L, grade, GRADE_FIELDS)) {
    return fmt::format("register_sky: unknown `grade` field `{}`", *key);
  }
  struct Bounded {
    std::string_view field;
    float lo, hi;
  };
  static constexpr Bounded SCALARS[] = {
      {"exposure", 0, 4}, {"contrast", 0, 4}, {"saturation", 0, 4}, {"gamma", 0.1F, 4}};
  for (const Bounded& b : SCALARS) {
    const std::optional<float> v = optional_number(L, grade, b.field);
    // `within` is false for NaN, so a NaN grade value is refused.
    if (v && !within(*v, b.lo, b.hi)) return grade_range(b.field, b.lo, b.hi, *v);
  }
  static constexpr Bounded COLOURS[] = {{"tint", 0, 4}, {"offset", -1, 1}};
  for (const Bounded& b : COLOURS) {
    const int type = binding::push_field(L, grade, b.field);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      continue;
    }
    if (type != LUA_TTABLE) raise_not_table(L, -1);
    const int colour = lua_gettop(L);
    // The `#` operator may call `__len`. Exactly three entries are required.
    if (length_of(L, colour) != 3) {
      return fmt::format("register_sky: `grade.{}` must be three numbers, {{r, g, b}}", b.field);
    }
    for (lua_Integer i = 1; i <= 3; ++i) {
      lua_geti(L, colour, i);
      auto v = binding::from_lua<float>(L, -1);
      // An element that does not convert raises rather than returning a message. The early returns
      // leave values pushed, and `balanced` restores the stack.
      if (!v) binding::raise(L, v.error());
      lua_pop(L, 1);
      if (!within(*v, b.lo, b.hi)) return grade_range(b.field, b.lo, b.hi, *v);
    }
    lua_pop(L, 1);
  }
  return std::nullopt;
}

std::optional<std::string> keyframe_failure(lua_State* L, int k) {
  struct Unit {
    std::string_view field;
    std::string_view article;
  };
  static constexpr Unit UNITS[] = {{"time", "a"}, {"intensity", "an"}};
  for (const Unit& u : UNITS) {
    auto v = binding::field<float>(L, k, u.field);
    if (!v) return fmt::format("register_sky: every keyframe needs {} `{}`", u.article, u.field);
    if (!within(*v, 0, 1))
      return fmt::format("register_sky: keyframe {} must be 0..=1, got {}", u.field, float_text(*v));
  }
  // Only the length of `sky` and `sun` is checked here, not their elements. `keyframe_of` later
  // drops a keyframe whose colour entries do not read.
  for (std::string_view colour : {std::string_view("sky"), std::string_view("sun")}) {
    if (binding::push_field(L, k, colour) != LUA_TTABLE) {
      lua_pop(L, 1);
      return fmt::format("register_sky: every keyframe needs a `{}` colour", colour);
    }
    const lua_Integer length = length_of(L, -1);
    lua_pop(L, 1);
    if (length != 3) return fmt::format("register_sky: `{}` must be three numbers, {{r, g, b}}", colour);
  }
  const int grade_type = binding::push_field(L, k, "grade");
  if (grade_type != LUA_TNIL) {
    if (grade_type != LUA_TTABLE) raise_not_table(L, -1);
    // The grade table stays pushed on this return, and `balanced` pops it.
    if (auto failure = grade_failure(L, lua_gettop(L))) return failure;
  }
  lua_pop(L, 1);
  const std::optional<float> stars = optional_number(L, k, "stars");
  if (stars && !within(*stars, 0, 1)) {
    return fmt::format("register_sky: keyframe stars must be 0..=1, got {}", float_text(*stars));
  }
  return std::nullopt;
}

std::expected<std::optional<std::array<float, 3>>, std::string> fog_of(lua_State* L, int spec) {
  const int type = binding::push_field(L, spec, "cave_fog");
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  if (type != LUA_TTABLE) {
    lua_pop(L, 1);
    return std::unexpected(std::string("register_sky: `cave_fog` must be three numbers, {r, g, b}"));
  }
  const int fog = lua_gettop(L);
  static constexpr std::array<std::string_view, 3> CHANNELS = {"r", "g", "b"};
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A named channel that fails to read counts as absent, and the positional entry is tried next.
    auto named = binding::field<std::optional<float>>(L, fog, CHANNELS[i]);
    std::optional<float> value = named ? *named : std::nullopt;
    if (!value) {
      lua_geti(L, fog, static_cast<lua_Integer>(i + 1));
      auto positional = binding::from_lua<float>(L, -1);
      lua_pop(L, 1);
      if (positional) value = *positional;
    }
    // Non-finite values are refused, and finite values are clamped. For example, {2, -1, 0.5}
    // becomes {1, 0, 0.5}.
    if (!value || !std::isfinite(*value)) {
      lua_pop(L, 1);
      return std::unexpected(fmt::format(
          "register_sky: `cave_fog` must be three numbers, {{r, g, b}}; `{}` is missing or not a number", CHANNELS[i]));
    }
    out[i] = clamp_unit(*value);
  }
  lua_pop(L, 1);
  return out;
}

// `check(L, idx)` with the stack put back as it was, whatever it answers.
template <class Check>
auto balanced(lua_State* L, int idx, Check check) {
  // The index is made absolute before `check` pushes anything. Restoring the top covers checks
  // that return early with values still pushed.
  idx = lua_absindex(L, idx);
  const int top = lua_gettop(L);
  auto out = check(L, idx);
  lua_settop(L, top);
  return out;
}

}  // namespace

std::optional<std::string> validate_grade(lua_State* L, int grade) { return balanced(L, grade, grade_failure); }

std::optional<std::string> validate_keyframe(lua_State* L, int keyframe) {
  return balanced(L, keyframe, keyframe_failure);
}

std::expected<std::optional<std::array<float, 3>>, std::string> cave_fog_of(lua_State* L, int spec) {
  return balanced(L, spec, fog_of);
}

std::optional<vm::Sky> sky_from_entry(lua_State* L, int record, std::string_view mod_id,
                                      const std::optional<std::string>& domain) {
  record = lua_absindex(L, record);
  // A record whose keyframes are no longer a table yields no sky.
  if (binding::push_field(L, record, "keyframes") != LUA_TTABLE) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  const int list = lua_gettop(L);
  vm::Sky sky;
  for (lua_Integer i = 1;; ++i) {
    charge_entry(L, list);
    const int type = lua_geti(L, list, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    // Non-table entries are skipped, and keyframes that do not read are dropped, so the reader
    // never fails on a single bad frame.
    if (type == LUA_TTABLE) {
      budget::charge(L, KEYFRAME_UNITS);
      if (auto k = keyframe_of(L, lua_gettop(L))) sky.keyframes.push_back(*k);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (sky.keyframes.empty()) return std::nullopt;
  // The sort is stable, so keyframes with equal times keep their list order. NaN times go to the
  // end matching their sign.
  std::stable_sort(sky.keyframes.begin(), sky.keyframes.end(), [](const vm::SkyKeyframe& a, const vm::SkyKeyframe& b) {
    return total_order_key(a.time) < total_order_key(b.time);
  });

  auto day_length = binding::field<std::uint32_t>(L, record, "day_length_ticks");
  if (!day_length) return std::nullopt;
  auto start = binding::field<float>(L, record, "start_time");
  float start_time = start ? *start : DEFAULT_START_TIME;
  // This wraps the start into 0..1. For example, 1.25 becomes 0.25, and -0.25 gives -0.25 from
  // `fmod`, which becomes 0.75.
  start_time = std::fmod(start_time, 1.0F);
  if (start_time < 0.0F) start_time = start_time + 1.0F;

  sky.mod_id = std::string(mod_id);
  sky.domain = domain;
  sky.day_length_ticks = *day_length;
  sky.start_time = start_time;
  sky.cave_fog = colour_field(L, record, "cave_fog").value_or(DEFAULT_CAVE_FOG);
  return sky;
}

std::expected<domain::DomainSky, std::string> domain_sky_of(lua_State* L, int spec, std::string_view function) {
  spec = lua_absindex(L, spec);
  // `domain` is outside the fields, so the first key that is it or another unknown one speaks.
  if (auto key = unknown_key(L, spec, DOMAIN_SKY_FIELDS)) {
    if (*key == "domain") {
      return std::unexpected(
          fmt::format("{}: a sky table here has no `domain`; the domain is the call's own argument", function));
    }
    return std::unexpected(fmt::format("{}: unknown field `{}`", function, *key));
  }

  if (binding::push_field(L, spec, "keyframes") != LUA_TTABLE) {
    lua_pop(L, 1);
    return std::unexpected(fmt::format("{}: missing required field `keyframes`", function));
  }
  const int keyframes = lua_gettop(L);
  std::size_t count = 0;
  // This is the same count and validation as in `register_sky`. Here failures are returned rather
  // than raised, and each return pops what it pushed.
  for (;; ++count) {
    charge_entry(L, keyframes);
    const int type = lua_geti(L, keyframes, static_cast<lua_Integer>(count + 1));
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TTABLE) {
      // This pops the non-table entry and the keyframe list.
      lua_pop(L, 2);
      return std::unexpected(fmt::format("{}: `keyframes` is a list of keyframe tables", function));
    }
    budget::charge(L, KEYFRAME_UNITS);
    auto failure = validate_keyframe(L, lua_gettop(L));
    lua_pop(L, 1);
    if (failure) {
      lua_pop(L, 1);
      return std::unexpected(renamed(std::move(*failure), function));
    }
  }
  const auto too_many = [&](std::size_t n) {
    return fmt::format("{}: `keyframes` holds {} keyframes; a sky table carries at most {}", function, n,
                       MAX_SKY_FRAMES);
  };
  if (count == 0) {
    lua_pop(L, 1);
    return std::unexpected(
        fmt::format("{}: `keyframes` is empty; a sky with no colours has nothing to draw", function));
  }
  if (count > MAX_SKY_FRAMES) {
    lua_pop(L, 1);
    return std::unexpected(too_many(count));
  }

  // A temporary record lets `sky_from_entry` do the reading. `day_length_ticks` is set only
  // because `sky_from_entry` requires it, and the day length and start time it reads are discarded
  // at 875.
  lua_createtable(L, 0, 3);
  const int temporary = lua_gettop(L);
  lua_pushvalue(L, keyframes);
  lua_setfield(L, temporary, "keyframes");
  lua_pushinteger(L, 1);
  lua_setfield(L, temporary, "day_length_ticks");
  auto fog = cave_fog_of(L, spec);
  if (!fog) {
    // This pops the temporary record and the keyframe list.
    lua_pop(L, 2);
    return std::unexpected(renamed(std::move(fog.error()), function));
  }
  if (*fog) {
    lua_createtable(L, 3, 0);
    for (lua_Integer i = 0; i < 3; ++i) {
      binding::push(L, (**fog)[static_cast<std::size_t>(i)]);
      lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, temporary, "cave_fog");
  }
  // The sky is read with no mod id and no domain, since only its keyframes and fog are kept.
  auto sky = sky_from_entry(L, temporary, "", std::nullopt);
  lua_pop(L, 2);
  if (!sky) return std::unexpected(fmt::format("{}: the sky could not be read", function));
  // A list whose metamethods answer differently the second time is held to the same bound.
  if (sky->keyframes.size() > MAX_SKY_FRAMES) return std::unexpected(too_many(sky->keyframes.size()));
  return domain::DomainSky{std::move(sky->keyframes), sky->cave_fog};
}

void LuaVm::install_sky(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_sky(s, mod); });
  lua_setfield(L, game, "register_sky");
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_clouds(s, mod); });
  lua_setfield(L, game, "register_clouds");
}

std::optional<vm::Sky> LuaVm::sky_for(const std::optional<std::string>& domain) {
  auto read = read_armed([&](lua_State* L) -> std::optional<vm::Sky> {
    if (binding::push_named(L, "vossik.skies") != LUA_TTABLE) return std::nullopt;
    const int skies = lua_gettop(L);
    std::optional<Candidate> best;
    walk_skies(L, skies, reference_mods_,
               [&](const std::optional<std::string>& filed, bool readable, Candidate candidate) {
                 // With a domain, a record must have a readable domain equal to it. Without one,
                 // records whose domain is absent or unreadable both count, because an unreadable
                 // domain is passed as none.
                 const bool kept = domain ? (readable && filed == domain) : !filed;
                 if (kept && (!best || candidate.before(*best))) best = std::move(candidate);
               });
    if (!best) return std::nullopt;
    // The winner is fetched again by its key after the walk has finished.
    binding::push(L, best->key);
    if (lua_rawget(L, skies) != LUA_TTABLE) return std::nullopt;
    return sky_from_entry(L, lua_gettop(L), best->mod_id, domain);
  });
  // A failed armed read yields no sky, the same result as having no record.
  return read ? std::move(*read) : std::nullopt;
}

std::vector<vm::Sky> LuaVm::registered_skies() {
  // One walk finds every domain's winner as sky_for would pick it; each winner is then read
  // under a budget of its own, so one unreadable sky costs only its own domain.
  std::map<std::optional<std::string>, Candidate> winners;
  auto walked = read_armed([&](lua_State* L) {
    if (binding::push_named(L, "vossik.skies") != LUA_TTABLE) return;
    walk_skies(L, lua_gettop(L), reference_mods_,
               [&](const std::optional<std::string>& filed, bool, Candidate candidate) {
                 // The first record seen for a domain is kept, and a later one replaces it only if
                 // it sorts before. Records with an unreadable domain are grouped with the
                 // domainless ones.
                 auto [it, fresh] = winners.try_emplace(filed, candidate);
                 if (!fresh && candidate.before(it->second)) it->second = std::move(candidate);
               });
  });
  std::vector<vm::Sky> out;
  // If the walk fails, no skies are returned, even for winners already chosen.
  if (!walked) return out;
  for (const auto& [domain, winner] : winners) {
    auto read = read_armed([&](lua_State* L) -> std::optional<vm::Sky> {
      if (binding::push_named(L, "vossik.skies") != LUA_TTABLE) return std::nullopt;
      binding::push(L, winner.key);
      if (lua_rawget(L, -2) != LUA_TTABLE) return std::nullopt;
      return sky_from_entry(L, lua_gettop(L), winner.mod_id, domain);
    });
    // A winner is left out both when its armed read fails and when its record no longer reads as a
    // sky.
    if (read && *read) out.push_back(std::move(**read));
  }
  return out;
}

}  // namespace vossik_core::script::lua_vm
