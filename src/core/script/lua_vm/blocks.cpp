// `game.register_block`: checks a mod's block spec in a fixed order, hands out the block's
// material id, and writes the id, the normalised rules record and the texture record into
// the registry. Also the id rules and the material counter that item registration shares.
#include "core/script/lua_vm/blocks.hpp"

#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/readers.hpp"
#include "core/text.hpp"

namespace vossik_core::script::lua_vm {

using binding::LuaError;

// Prefixes a bare id with the mod's namespace and accepts an already namespaced id only when the
// text before its first colon equals the mod. Under mod `foo`, `stone` becomes `foo:stone` and
// `foo:stone` is kept as written, while `bar:stone` is refused with the message below.
std::expected<std::string, std::string> qualify_id(std::string_view mod, std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return fmt::format("{}:{}", mod, id);
  const std::string_view ns = id.substr(0, colon);
  if (ns == mod) return std::string(id);
  return std::unexpected(
      fmt::format("mod `{}` may not register into namespace `{}`: a mod owns only its own id as a namespace", mod, ns));
}

// Unlike qualify_id, this accepts any namespace: a name that holds a colon is kept as written, so
// a block may name another mod's blocks. Under mod `foo`, `sand` becomes `foo:sand` and `bar:sand`
// stays `bar:sand`.
std::string named_block(std::string_view mod, std::string_view name) {
  if (name.find(':') != std::string_view::npos) return std::string(name);
  return fmt::format("{}:{}", mod, name);
}

// Wraps normalise_mod_path's error text with the block id and the path as given, so the mod author
// sees which registration and which path failed.
std::expected<std::string, std::string> validate_texture_path(std::string_view id, std::string_view path) {
  auto normalised = normalise_mod_path(path);
  if (!normalised) {
    return std::unexpected(
        fmt::format("register_block(\"{}\"): texture path `{}` {}. Paths are relative to your mod's own directory.", id,
                    path, normalised.error()));
  }
  return std::move(*normalised);
}

// Leaves the named registry table pushed on success. Any other kind raises a conversion error
// naming the kind that was found.
void push_registry_table(lua_State* L, std::string_view name) {
  if (binding::push_named(L, name) != LUA_TTABLE) {
    binding::raise(L, LuaError::from_lua(binding::kind_name(L, -1), "table"));
  }
}

// Charges the script budget for one entry: four units, plus one unit for each whole BYTES_PER_UNIT
// bytes when the value is a string. A string shorter than BYTES_PER_UNIT, and any non-string,
// costs just the four.
void charge_entry(lua_State* L, int idx) {
  // A few instructions' worth for the lookups and conversions of one entry.
  constexpr std::uint64_t ENTRY_UNITS = 4;
  const std::uint64_t bytes = lua_type(L, idx) == LUA_TSTRING ? lua_rawlen(L, idx) : 0;
  budget::charge(L, ENTRY_UNITS + bytes / budget::BYTES_PER_UNIT);
}

// The caller's name goes into the message, so blocks and items can report exhaustion of the id
// range they share.
std::string no_material_left(std::string_view caller, std::string_view id) {
  return fmt::format("{}(\"{}\"): no material id is left; blocks and items share the 65,534 ids 2..={}", caller, id,
                     LAST_MATERIAL);
}

// Four slots are enough: the registry table, the key, the new record and one field value at a
// time. The record is a fresh table, so its two fields are plain stores, and it is set raw under
// the qualified id.
void store_texture(lua_State* L, std::string_view qualified, std::string_view mod, std::string_view path) {
  luaL_checkstack(L, 4, "storing a texture");
  push_registry_table(L, "vossik.block_textures");
  binding::push(L, qualified);
  lua_createtable(L, 0, 2);
  binding::push(L, mod);
  lua_setfield(L, -2, "mod");
  binding::push(L, path);
  lua_setfield(L, -2, "path");
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// Hands out the first free id at or above the `vossik.next_material` counter. It records the id in
// `vossik.block_names` (id to name) and in `vossik.blocks` (name to id), and moves the counter
// past it. For example, with the counter at 5, id 5 taken and id 6 free, this returns 6 and leaves
// the counter at 7. A counter that is not an integer raises its conversion error.
material::MaterialId claim_material(lua_State* L, std::string_view qualified, std::string_view exhausted) {
  luaL_checkstack(L, 6, "claiming a material id");
  push_registry_table(L, "vossik.blocks");
  const int blocks = lua_gettop(L);
  push_registry_table(L, "vossik.block_names");
  const int names = lua_gettop(L);
  binding::push_named(L, "vossik.next_material");
  auto next = binding::from_lua<std::int64_t>(L, -1);
  if (!next) binding::raise(L, next.error());
  lua_pop(L, 1);
  // Only a counter set by hand can point below 2 or at a taken id; either is passed over.
  lua_Integer n = std::max<lua_Integer>(*next, 2);
  // A linear probe through the names index. When only this function has moved the counter, the
  // first id tried is normally free.
  while (n <= LAST_MATERIAL) {
    const bool taken = lua_rawgeti(L, names, n) != LUA_TNIL;
    lua_pop(L, 1);
    if (!taken) break;
    ++n;
  }
  // `exhausted` is built by the caller before the claim, so raising here needs no further
  // formatting.
  if (n > LAST_MATERIAL) binding::raise(L, exhausted);
  // The index first: should a later store fail for memory, the id stays marked as taken.
  binding::push(L, qualified);
  lua_rawseti(L, names, n);
  binding::push(L, qualified);
  lua_pushinteger(L, n);
  lua_rawset(L, blocks);
  // The counter is left at n + 1, so the next claim starts past this id without probing it again.
  lua_pushinteger(L, n + 1);
  binding::set_named(L, "vossik.next_material");
  // Pops the two registry tables pushed above; the stack is back as it was on entry.
  lua_pop(L, 2);
  return static_cast<material::MaterialId>(n);
}

namespace {

// The fields a block spec may hold, in the order of FIELD_NAMES.
namespace block_field {
// Each value indexes both FIELD_NAMES and Spec's slot array. FIELD_COUNT must stay last, because
// it is their length. A new field needs its name at the same position in FIELD_NAMES.
enum Field : std::uint8_t {
  Id,
  Name,
  Description,
  Hardness,
  Dominance,
  Drops,
  Tags,
  Textures,
  Sounds,
  LightEmit,
  Flicker,
  Transparent,
  Cutout,
  Passable,
  Friction,
  LightFalloff,
  WashesAway,
  Sway,
  Billboard,
  Tint,
  Absorbs,
  Whole,
  Shape,
  Sweeps,
  Model,
  FIELD_COUNT,
};
}  // namespace block_field
using block_field::Field;
using block_field::FIELD_COUNT;

// The order must match block_field::Field: a name in the wrong place would read and check a
// different spec key.
constexpr std::array<const char*, FIELD_COUNT> FIELD_NAMES = {
    "id",       "name",          "description", "hardness", "dominance",   "drops",  "tags",
    "textures", "sounds",        "light_emit",  "flicker",  "transparent", "cutout", "passable",
    "friction", "light_falloff", "washes_away", "sway",     "billboard",   "tint",   "absorbs",
    "whole",    "shape",         "sweeps",      "model",
};

using binding::convert;

// Raises the conversion error unless the value at `idx` is a table.
void expect_table(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TTABLE) binding::raise(L, LuaError::from_lua(binding::kind_name(L, idx), "table"));
}

// The string at `idx` with invalid UTF-8 replaced, for messages and names.
std::string lossy_string(lua_State* L, int idx) {
  // Only ever called here on values already known to be strings, so lua_tolstring does not convert
  // anything in place on the stack.
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  return text::lossy_utf8(std::string_view(data, len));
}

// The fields of the definition table, each read once (through metamethods, as a field read goes)
// when first needed and kept on the stack.
class Spec {
 public:
  // `table` must be an absolute index, because every field read pushes onto the stack above it.
  Spec(lua_State* L, int table) : L_(L), table_(table) {}

  // A slot of 0 means the field is not read yet, since 0 is never a valid pushed index. The first
  // call reads the field (any __index metamethod runs once) and leaves the value on the stack for
  // good. The stack therefore grows by up to FIELD_COUNT slots, which register_block reserves.
  int at(Field f) {
    if (slot_[f] == 0) {
      lua_getfield(L_, table_, FIELD_NAMES[f]);
      slot_[f] = lua_gettop(L_);
    }
    return slot_[f];
  }
  // Present: any value but nil.
  bool given(Field f) { return !lua_isnil(L_, at(f)); }
  // Lua truth: any value but nil and false.
  bool truthy(Field f) { return lua_toboolean(L_, at(f)) != 0; }
  // Converts the cached value with binding::convert, so the conversion's own failure handling
  // applies to spec fields.
  template <class T>
  T get(Field f) {
    return convert<T>(L_, at(f));
  }
  [[nodiscard]] int table() const { return table_; }

 private:
  lua_State* L_;
  int table_;
  std::array<int, FIELD_COUNT> slot_{};
};

// What `register_block` knows about the call while it runs.
struct Call {
  // Holds references, so a Call must not outlive the strings and the Spec it was built from.
  lua_State* L;
  const std::string& mod;
  const std::string& id;  // as the mod wrote it
  Spec& spec;
  // Stack index of the fresh rules table that set() writes into.
  int record;  // the rules record being built

  // Messages name the id as the mod wrote it, not the qualified one.
  [[noreturn]] void fail(std::string_view what) const {
    raise_text(L, fmt::format("register_block(\"{}\"): {}", id, what));
  }
  // Pops the value on top of the stack into the record under `key`.
  void set(const char* key) const { lua_setfield(L, record, key); }
};

// FIELD_NAMES as the field-name reader takes them.
constexpr auto FIELD_KEYS = [] {
  // Built at compile time from FIELD_NAMES, so check_spec_fields sees exactly the keys that Spec
  // reads.
  std::array<std::string_view, FIELD_COUNT> keys{};
  for (std::size_t f = 0; f < FIELD_COUNT; ++f) keys[f] = FIELD_NAMES[f];
  return keys;
}();

// Uses only presence and Lua truth, so it can reject a spec before any material id is taken.
// Transparent and cutout exclude each other. A billboard excludes both. A model excludes
// transparent, cutout, sway and billboard. A shape needs a truthy `whole` or a model: `{shape =
// ..., whole = false}` fails, while `{shape = ..., model = "m"}` passes.
void check_combinations(Spec& spec, const std::string& id, lua_State* L) {
  const auto fail = [&](const std::string& what) {
    raise_text(L, fmt::format("register_block(\"{}\"): {}", id, what));
  };
  const bool transparent = spec.truthy(block_field::Transparent);
  const bool cutout = spec.truthy(block_field::Cutout);
  if (transparent && cutout) {
    fail("`transparent` is see-through everywhere and `cutout` is see-through in places; a block is one or the other");
  }
  const bool billboard = spec.truthy(block_field::Billboard);
  if (billboard && (transparent || cutout)) {
    fail(
        fmt::format("a `billboard` is drawn as a sprite and has no faces for `{}` to apply to; declare the billboard "
                    "alone (it alpha-tests already)",
                    transparent ? "transparent" : "cutout"));
  }
  const bool model = spec.given(block_field::Model);
  if (model) {
    for (Field f : {block_field::Transparent, block_field::Cutout, block_field::Sway}) {
      if (spec.truthy(f)) {
        fail(fmt::format("a block with a `model` is drawn as the model and has no faces for `{}` to apply to",
                         FIELD_NAMES[f]));
      }
    }
    if (billboard) fail("a block is drawn as a `model` or as a `billboard`, not both");
  }
  if (spec.given(block_field::Shape) && !model && !spec.truthy(block_field::Whole)) {
    fail(
        "`shape` needs `whole = true` (or a `model`, which implies it): a shape a chisel could take apart is a "
        "cut, and a cut is carried, not registered");
  }
}

// The normalised path of the `textures` table at `idx` for block `qualified`.
std::string block_texture_path(lua_State* L, int idx, const std::string& qualified) {
  // Keys of the textures table other than `all` are refused before anything is converted.
  constexpr std::array<std::string_view, 1> texture_keys = {"all"};
  if (auto key = unknown_key(L, idx, texture_keys)) {
    raise_text(L, fmt::format("register_block(\"{}\"): unknown texture key `{}`. Only `all` is supported; "
                              "per-face textures are not implemented yet.",
                              qualified, *key));
  }
  // The value is charged by its raw length before binding::field converts it.
  lua_getfield(L, idx, "all");
  charge_entry(L, -1);
  lua_pop(L, 1);
  auto all = binding::field<std::string>(L, idx, "all");
  if (!all) {
    raise_text(L, fmt::format("register_block(\"{}\"): `textures` must have an `all` key naming a file, e.g. "
                              "textures = {{ all = \"white.png\" }}",
                              qualified));
  }
  auto path = validate_texture_path(qualified, *all);
  if (!path) raise_text(L, path.error());
  return std::move(*path);
}

// Each member is empty when its field is absent, and then the rules record leaves that key out.
struct Numbers {
  std::optional<float> hardness;
  std::optional<float> dominance;
  std::optional<float> friction;
  std::optional<std::uint8_t> light_falloff;
};

// Checks ranges after conversion. Hardness must be finite and at least 0, dominance finite and
// above 0, friction within 0..=1, and light_falloff at most MAX_LIGHT. The std::isfinite tests
// turn away NaN and infinities.
Numbers check_numbers(const Call& c) {
  Numbers n;
  n.hardness = c.spec.get<std::optional<float>>(block_field::Hardness);
  if (n.hardness && (!std::isfinite(*n.hardness) || *n.hardness < 0.0f)) {
    c.fail(fmt::format("hardness must be a non-negative number of seconds, got {}", float_text(*n.hardness)));
  }
  n.dominance = c.spec.get<std::optional<float>>(block_field::Dominance);
  if (n.dominance && (!std::isfinite(*n.dominance) || *n.dominance <= 0.0f)) {
    c.fail(fmt::format("dominance must be a positive number, got {}", float_text(*n.dominance)));
  }
  n.friction = c.spec.get<std::optional<float>>(block_field::Friction);
  if (n.friction && (!std::isfinite(*n.friction) || *n.friction < 0.0f || *n.friction > 1.0f)) {
    c.fail(
        fmt::format("friction is a share of the ordinary grip from 0 (ice with nothing to push against) to 1 "
                    "(the default), got {}",
                    float_text(*n.friction)));
  }
  n.light_falloff = c.spec.get<std::optional<std::uint8_t>>(block_field::LightFalloff);
  if (n.light_falloff && *n.light_falloff > MAX_LIGHT) {
    c.fail(fmt::format("light_falloff is levels lost per block, 0..={}, got {}", MAX_LIGHT, *n.light_falloff));
  }
  return n;
}

// Only the `step` entry of `sounds` is read. Its name is qualified with named_block, so `gravel`
// under mod `foo` is stored as `foo:gravel`.
void step_sound_of(const Call& c) {
  if (!c.spec.given(block_field::Sounds)) return;
  const int sounds = c.spec.at(block_field::Sounds);
  expect_table(c.L, sounds);
  auto step = binding::field<std::optional<std::string>>(c.L, sounds, "step");
  if (!step) binding::raise(c.L, step.error());
  if (!*step) return;
  binding::push(c.L, named_block(c.mod, **step));
  c.set("step_sound");
}

// Both tables are type-checked before the presence of light_emit decides anything, so a flicker
// that is not a table raises its type error even without light_emit.
void copy_light_emit(const Call& c) {
  lua_State* L = c.L;
  const bool flicker = c.spec.given(block_field::Flicker);
  if (flicker) expect_table(L, c.spec.at(block_field::Flicker));
  const bool light = c.spec.given(block_field::LightEmit);
  if (light) expect_table(L, c.spec.at(block_field::LightEmit));
  if (!light) {
    if (flicker) c.fail("`flicker` needs `light_emit`; there is no light to flicker");
    return;
  }
  const int emit = c.spec.at(block_field::LightEmit);
  static constexpr std::array<const char*, 3> CHANNELS = {"r", "g", "b"};
  // Absent channels stay 0. Every stored record therefore holds r, g and b, each within
  // 0..=MAX_LIGHT.
  std::array<std::int64_t, 3> levels{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto level = binding::field<std::optional<std::int64_t>>(L, emit, CHANNELS[i]);
    if (!level) binding::raise(L, level.error());
    if (!*level) continue;
    if (**level < 0 || **level > MAX_LIGHT) {
      c.fail(fmt::format("light_emit.{} must be 0..={}, got {}", CHANNELS[i], MAX_LIGHT, **level));
    }
    levels[i] = **level;
  }
  lua_createtable(L, 0, 3);
  for (std::size_t i = 0; i < 3; ++i) {
    lua_pushinteger(L, levels[i]);
    lua_setfield(L, -2, CHANNELS[i]);
  }
  c.set("light_emit");
  if (!flicker) return;

  const int table = c.spec.at(block_field::Flicker);
  auto depth = binding::field<std::optional<double>>(L, table, "depth");
  if (!depth) binding::raise(L, depth.error());
  auto rate = binding::field<std::optional<double>>(L, table, "rate");
  if (!rate) binding::raise(L, rate.error());
  // Defaults of depth 0.3 and rate 8. The negated range tests below also reject NaN, because every
  // comparison with NaN is false.
  const double d = depth->value_or(0.3);
  const double r = rate->value_or(8.0);
  if (!(d >= 0.0 && d <= 1.0)) c.fail(fmt::format("flicker.depth must be 0..=1, got {}", float_text(d)));
  if (!(r >= 1.0 && r <= 30.0))
    c.fail(fmt::format("flicker.rate must be 1..=30 steps a second, got {}", float_text(r)));
  // Both numbers are always written, and block_rules' read_flicker needs both of them to produce a
  // flicker.
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, d);
  lua_setfield(L, -2, "depth");
  lua_pushnumber(L, r);
  lua_setfield(L, -2, "rate");
  c.set("flicker");
}

// Flags by Lua truth, then `billboard`.
void copy_flags(const Call& c) {
  lua_State* L = c.L;
  for (Field f : {block_field::Transparent, block_field::Cutout, block_field::Passable, block_field::Sway,
                  block_field::WashesAway}) {
    if (!c.spec.given(f)) continue;
    lua_pushboolean(L, c.spec.truthy(f) ? 1 : 0);
    c.set(FIELD_NAMES[f]);
  }
  const int billboard = c.spec.at(block_field::Billboard);
  // Nil leaves billboard out. A boolean and the string "cross" are copied as given, and any other
  // value raises.
  switch (lua_type(L, billboard)) {
    case LUA_TNIL: return;
    case LUA_TBOOLEAN: break;
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, billboard, &len);
      if (std::string_view(data, len) == "cross") break;
      raise_text(L, fmt::format("register_block: `billboard` is true, false or \"cross\", not \"{}\"",
                                lossy_string(L, billboard)));
    }
    default:
      raise_text(L, fmt::format("register_block: `billboard` is true, false or \"cross\", not a {}",
                                binding::kind_name(L, billboard)));
  }
  lua_pushvalue(L, billboard);
  c.set("billboard");
}

// The 27-bit cell mask of a `shape` value: three layers of nine cells, bottom first.
std::uint32_t shape_mask(const Call& c, int value) {
  lua_State* L = c.L;
  if (lua_type(L, value) != LUA_TTABLE) {
    c.fail("`shape` is a table of three strings, one layer of nine cells each, bottom first");
  }
  std::uint32_t mask = 0;
  lua_Integer layers = 0;
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, value, i) == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    charge_entry(L, -1);
    const std::string layer = convert<std::string>(L, -1);
    lua_pop(L, 1);
    // A fourth layer fails as soon as it is read; fewer than three fail after the loop, because
    // `layers` counts only layers that passed.
    if (i > 3) c.fail("`shape` has more than three layers; a block is three cells tall");
    std::u32string cells;
    for (std::size_t at = 0; at < layer.size();) {
      const text::Char ch = text::char_at(layer, at);
      if (!text::is_white_space(ch.code)) cells.push_back(ch.code);
      at += ch.size;
    }
    if (cells.size() != 9) c.fail(fmt::format("`shape` layer {} has {} cells, not nine", i, cells.size()));
    const auto y = static_cast<std::uint32_t>(i - 1);
    for (std::uint32_t p = 0; p < 9; ++p) {
      const char32_t cell = cells[p];
      if (cell == U'#') {
        mask |= std::uint32_t{1} << (p % 3 + 3 * y + 9 * (p / 3));
      } else if (cell != U'.') {
        std::string shown;
        // Finds the byte offset of the p-th non-space character, so the message can show a
        // multi-byte character whole.
        const std::size_t offset = [&] {
          // The byte offset of the p-th cell character in `layer`, for showing it as written.
          std::size_t at = 0;
          std::uint32_t seen = 0;
          for (;;) {
            const text::Char ch = text::char_at(layer, at);
            if (!text::is_white_space(ch.code)) {
              if (seen == p) return at;
              ++seen;
            }
            at += ch.size;
          }
        }();
        shown = layer.substr(offset, text::char_at(layer, offset).size);
        c.fail(fmt::format("`shape` cells are `#` or `.`, not `{}`", shown));
      }
    }
    layers = i;
  }
  if (layers != 3) c.fail(fmt::format("`shape` has {} layers, not three (bottom first)", layers));
  if (mask == 0) c.fail("`shape` occupies no cell; a block of nothing is air");
  return mask;
}

// `model`, `whole`, `sweeps`, `shape`.
void copy_whole(const Call& c) {
  lua_State* L = c.L;
  const int model_at = c.spec.at(block_field::Model);
  std::optional<std::string> model;
  switch (lua_type(L, model_at)) {
    case LUA_TNIL: break;
    case LUA_TSTRING: {
      const std::string name = lossy_string(L, model_at);
      if (name.empty()) c.fail("`model` names a registered model; it is empty");
      model = named_block(c.mod, name);
      break;
    }
    default: c.fail(fmt::format("`model` is a model id (a string), not a {}", binding::kind_name(L, model_at)));
  }
  const bool whole = c.spec.truthy(block_field::Whole) || model.has_value();
  lua_pushboolean(L, whole ? 1 : 0);
  c.set("whole");
  if (c.spec.given(block_field::Sweeps)) {
    if (!whole) c.fail("`sweeps` is for a `whole` block (Sub-Node Contract §7.6)");
    lua_pushboolean(L, c.spec.truthy(block_field::Sweeps) ? 1 : 0);
    c.set("sweeps");
  }
  if (model) {
    binding::push(L, *model);
    c.set("model");
  }
  if (c.spec.given(block_field::Shape)) {
    lua_pushinteger(L, shape_mask(c, c.spec.at(block_field::Shape)));
    c.set("shape");
  }
}

// `absorbs`: how much fluid the block drinks, what it becomes, which fluid it takes.
void block_absorbs(const Call& c) {
  lua_State* L = c.L;
  if (!c.spec.given(block_field::Absorbs)) return;
  const int table = c.spec.at(block_field::Absorbs);
  expect_table(L, table);
  walk::raw_pairs(L, table, [&](int k, int) {
    charge_entry(L, k);
    const std::string key = convert<std::string>(L, k);
    if (key != "rate" && key != "fluid" && key != "becomes") c.fail(fmt::format("unknown absorbs field `{}`", key));
  });
  auto rate = binding::field<std::optional<std::uint32_t>>(L, table, "rate");
  if (!rate) binding::raise(L, rate.error());
  const std::uint32_t r = rate->value_or(0);
  if (r < 1 || r > MAX_ABSORB_RATE) {
    c.fail(
        fmt::format("absorbs.rate must be 1..={}, got {}. It is how many of a block's 27 cells this drinks per "
                    "fluid tick; zero is a block that does not absorb, which is what leaving `absorbs` out says.",
                    MAX_ABSORB_RATE, r));
  }
  lua_createtable(L, 0, 3);
  const int out = lua_gettop(L);
  lua_pushinteger(L, r);
  lua_setfield(L, out, "rate");
  for (const char* key : {"becomes", "fluid"}) {
    auto name = binding::field<std::optional<std::string>>(L, table, key);
    if (!name) binding::raise(L, name.error());
    if (!*name) continue;
    binding::push(L, named_block(c.mod, **name));
    lua_setfield(L, out, key);
  }
  c.set("absorbs");
}

// The table's type was checked by register_block before the record was started. Each key is
// qualified and stored raw with its units, so `sand` and `foo:sand` under mod `foo` land on the
// same key.
void copy_drops(const Call& c) {
  lua_State* L = c.L;
  if (!c.spec.given(block_field::Drops)) return;
  const int table = c.spec.at(block_field::Drops);
  lua_newtable(L);
  const int out = lua_gettop(L);
  walk::raw_pairs(L, table, [&](int k, int value) {
    charge_entry(L, k);
    const std::string key = convert<std::string>(L, k);  // reads a number key as text, leaving it be
    const auto units = convert<std::uint32_t>(L, value);
    binding::push(L, named_block(c.mod, key));
    lua_pushinteger(L, units);
    lua_rawset(L, out);
  });
  c.set("drops");
}

// Reads the sequence from 1 until the first nil, so a hole ends the list. The pop after the loop
// removes that nil.
void copy_tags(const Call& c) {
  lua_State* L = c.L;
  if (!c.spec.given(block_field::Tags)) return;
  const int table = c.spec.at(block_field::Tags);
  expect_table(L, table);
  lua_newtable(L);
  const int out = lua_gettop(L);
  for (lua_Integer i = 1; lua_rawgeti(L, table, i) != LUA_TNIL; ++i) {
    charge_entry(L, -1);
    const std::string tag = convert<std::string>(L, -1);
    lua_pop(L, 1);
    binding::push(L, tag);
    lua_rawseti(L, out, i);
  }
  lua_pop(L, 1);
  c.set("tags");
}

// Runs every check that needs no id before claim_material. After the claim, a failure leaves the
// id taken with no rules or texture.
int register_block(lua_State* L, const std::string& mod) {
  // 1. The argument.
  if (lua_type(L, 1) != LUA_TTABLE) {
    binding::raise(
        L, LuaError::bad_argument(1, {}, "register_block", LuaError::from_lua(binding::kind_name(L, 1), "table")));
  }
  // Drops extra arguments, so the spec is at index 1 and Spec's cached fields stack directly above
  // it.
  lua_settop(L, 1);
  // 2. The window.
  check_window(L, mod);
  luaL_checkstack(L, FIELD_COUNT + 24, "register_block");
  Spec spec(L, 1);
  // 3. The id, as the mod wrote it.
  charge_entry(L, spec.at(block_field::Id));
  // Any conversion failure, a wrong type included, raises the missing-field message.
  auto written = binding::from_lua<std::string>(L, spec.at(block_field::Id));
  if (!written) binding::raise(L, "register_block: missing required field `id`");
  const std::string& id = *written;
  // 4. Field names; 5. combinations; 6. the qualified id.
  check_spec_fields(L, 1, FIELD_KEYS, fmt::format("register_block(\"{}\"): ", id));
  check_combinations(spec, id, L);
  auto qualified = qualify_id(mod, id);
  if (!qualified) raise_text(L, qualified.error());
  // 7. The texture, before any id is consumed.
  std::optional<std::string> texture;
  if (spec.given(block_field::Textures)) {
    expect_table(L, spec.at(block_field::Textures));
    texture = block_texture_path(L, spec.at(block_field::Textures), *qualified);
  }
  // 8. Duplicates, of blocks and items alike.
  push_registry_table(L, "vossik.blocks");
  binding::push(L, *qualified);
  if (lua_rawget(L, -2) != LUA_TNIL) raise_text(L, fmt::format("block `{}` is already registered", *qualified));
  lua_pop(L, 2);
  // 9. The material id. From here on a failure leaves the id taken, with no rules.
  const material::MaterialId material = claim_material(L, *qualified, no_material_left("register_block", id));

  // 10. Numbers; 11. drops.
  lua_createtable(L, 0, 4);
  const Call c{L, mod, id, spec, lua_gettop(L)};
  const Numbers numbers = check_numbers(c);
  // Checked before any rule is written, since copy_drops walks the table without checking it
  // again.
  if (spec.given(block_field::Drops)) expect_table(L, spec.at(block_field::Drops));

  // 12. The rules record, in its order.
  if (numbers.friction) {
    lua_pushnumber(L, static_cast<lua_Number>(*numbers.friction));
    c.set("friction");
  }
  if (numbers.light_falloff) {
    lua_pushinteger(L, *numbers.light_falloff);
    c.set("light_falloff");
  }
  step_sound_of(c);
  if (numbers.hardness) {
    lua_pushnumber(L, static_cast<lua_Number>(*numbers.hardness));
    c.set("hardness");
  }
  if (numbers.dominance) {
    lua_pushnumber(L, static_cast<lua_Number>(*numbers.dominance));
    c.set("dominance");
  }
  copy_light_emit(c);
  copy_flags(c);
  copy_whole(c);
  block_absorbs(c);
  copy_drops(c);
  copy_tags(c);
  // The tint is stored as the mod gave it, metatable and all; block_rules reads it later through
  // its metamethods inside a protected call.
  if (spec.given(block_field::Tint)) {
    lua_pushvalue(L, spec.at(block_field::Tint));
    c.set("tint");
  }

  // 16. The record; 17. the texture.
  push_registry_table(L, "vossik.block_rules");
  binding::push(L, *qualified);
  lua_pushvalue(L, c.record);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  if (texture) store_texture(L, *qualified, mod, *texture);
  // 18.
  lua_pushinteger(L, material);
  return 1;
}

}  // namespace

void LuaVm::install_block_registration(lua_State* L, std::string_view mod_id, int game) {
  // Made absolute first, because pushing the closure would shift a relative index.
  game = lua_absindex(L, game);
  // The closure keeps its own copy of the mod id, so each mod's `game.register_block` qualifies
  // ids into that mod's namespace.
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_block(s, mod); });
  lua_setfield(L, game, "register_block");
}

}  // namespace vossik_core::script::lua_vm
