// `game.schematic`, `game.schematic_shapes`, `game.stamp_schematic` and the methods of
// `Vossik.Schematic`.
#include "core/script/lua_vm/schematics.hpp"

#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coords.hpp"
#include "core/detgen/shapes.hpp"
#include "core/domain.hpp"
#include "core/num.hpp"
#include "core/plan.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/call_meter.hpp"
#include "core/script/lua_vm/stamp_charges.hpp"
#include "core/script/lua_vm/walk.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

using detgen::buffer::Schematic;
using detgen::buffer::StampBlock;
using material::MaterialId;
namespace shapes = detgen::shapes;

// Raises a bad-argument error that names `function`, the position and the actual kind when the
// value at `pos` is not a table; otherwise it returns with the stack unchanged.
void check_table_argument(lua_State* L, int pos, std::string_view function) {
  if (lua_type(L, pos) != LUA_TTABLE) {
    binding::raise(L, binding::LuaError::bad_argument(
                          pos, {}, function, binding::LuaError::from_lua(binding::kind_name(L, pos), "table")));
  }
}

// ---- game.schematic ------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> BLOCK_FIELDS = {"dx", "dy", "dz", "material", "mask"};

// Reads the block list at index 1. The meter charges every entry read and holds the list's
// memory while it is read; it gives the memory back before the handle takes its own charge.
std::vector<StampBlock> read_blocks(lua_State* L) {
  // Every list entry and every field read below costs one unit of work at the list-read rate.
  CallMeter meter(L, charges::LIST_READ);
  std::vector<StampBlock> blocks;
  // Entries are read from 1 up to the first nil, so anything after a hole is never read; `{a, b,
  // nil, d}` yields two blocks.
  for (lua_Integer i = 1;; ++i) {
    meter.work(1);
    const int type = lua_geti(L, 1, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
    std::array<std::int64_t, 5> v{};
    // The mask (field 5) is read before the offsets, so an entry with both a bad mask and a bad
    // offset is refused for its mask.
    for (const int field : {5, 1, 2, 3, 4}) {
      meter.work(1);
      lua_geti(L, -1, field);
      const auto n = whole_number(L, -1);
      lua_pop(L, 1);
      if (!n) {
        binding::raise(L, fmt::format("schematic: every block is `{{dx, dy, dz, material, mask}}`; entry {} ({}) is "
                                      "missing or not an integer",
                                      field, BLOCK_FIELDS[static_cast<std::size_t>(field - 1)]));
      }
      // Accepts a mask from 1 to 4294967295 only; zero is refused here.
      if (field == 5 && (*n < 1 || *n > std::int64_t{std::numeric_limits<std::uint32_t>::max()})) {
        binding::raise(L, "schematic: a block's mask is a 27-bit cell mask, at least one cell");
      }
      // The field number maps to its slot: field 1 goes to v[0] as dx, and field 5 goes to v[4] as
      // mask.
      v[static_cast<std::size_t>(field - 1)] = *n;
    }
    // Pops the entry table, so the list is back at the top of the stack for the next lua_geti.
    lua_pop(L, 1);
    // Keeps only the low 32 bits, read as signed: 4294967295 becomes -1 and 4294967296 becomes 0.
    const auto low32 = [](std::int64_t n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(n)); };
    // Growing `blocks` goes through the meter, so the vector's memory counts against the call
    // while the list is read.
    push_metered(
        meter, blocks,
        StampBlock{low32(v[0]), low32(v[1]), low32(v[2]), static_cast<MaterialId>(static_cast<std::uint64_t>(v[3])),
                   static_cast<std::uint32_t>(v[4])});
  }
  return blocks;
}

// schematic(blocks) -> a new schematic
int schematic(lua_State* L) {
  check_table_argument(L, 1, "schematic");
  // Drops any extra arguments, so the list sits at index 1 and each entry pushed by lua_geti sits
  // at -1.
  lua_settop(L, 1);
  std::vector<StampBlock> blocks = read_blocks(L);
  // A table whose first entry is nil also lands here.
  if (blocks.empty()) binding::raise(L, "schematic: no blocks");
  // The block vector is moved into the Schematic that the new handle owns.
  handle::make(L, SchematicHandle{Schematic(std::move(blocks))});
  return 1;
}

// ---- game.schematic_shapes -----------------------------------------------------------------

[[noreturn]] void refuse_shape(lua_State* L, lua_Integer shape, std::string_view reason) {
  binding::raise(L, fmt::format("schematic_shapes: shape {}: {}", shape, reason));
}

// The value at the top as T by the binding's rule; its error raised otherwise. Pops it.
template <class T>
T pop_as(lua_State* L) {
  // The value is converted by the binding's rule before it is popped, so the error refers to the
  // value as it was found.
  auto v = binding::from_lua<T>(L, -1);
  lua_pop(L, 1);
  if (!v) binding::raise(L, v.error());
  return *v;
}

// Field `key` of the shape table at `shape` as three numbers, read up to its first nil.
std::array<double, 3> three_numbers(lua_State* L, CallMeter& meter, int shape, lua_Integer n, std::string_view key) {
  const auto refuse = [&] { refuse_shape(L, n, fmt::format("`{}` is three numbers", key)); };
  // `key` is copied into a std::string because lua_getfield needs a NUL-terminated name.
  if (lua_getfield(L, shape, std::string(key).c_str()) != LUA_TTABLE) refuse();
  std::array<double, 3> out{};
  // Exactly three entries are accepted: a nil at j == 4 ends the loop, an earlier nil is refused,
  // and a fourth value is refused at j > 3. `{1, 2}` fails at j = 3.
  for (lua_Integer j = 1;; ++j) {
    meter.work(1);
    if (lua_geti(L, -1, j) == LUA_TNIL) {
      lua_pop(L, 1);
      if (j != 4) refuse();
      break;
    }
    if (j > 3) refuse();
    // pop_as removes the number, which leaves the field's table at -1 for the next index.
    out[static_cast<std::size_t>(j - 1)] = pop_as<double>(L);
  }
  // Pops the field's table that lua_getfield pushed.
  lua_pop(L, 1);
  return out;
}

// Builds a path from the shape's `points` list: each point must be exactly `{x, y, z, r}`, and
// there must be two points or more.
shapes::Path read_path(lua_State* L, CallMeter& meter, int shape, lua_Integer n, MaterialId material,
                       std::int32_t priority, double rough) {
  shapes::Path path{material, priority, rough, {}};
  if (lua_getfield(L, shape, "points") != LUA_TTABLE) refuse_shape(L, n, "`points` is a list");
  // Keeps the list's absolute index, because each point pushed on top moves what -1 refers to.
  const int points = lua_gettop(L);
  for (lua_Integer i = 1;; ++i) {
    meter.work(1);
    const int type = lua_geti(L, points, i);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
    std::array<double, 4> p{};
    for (lua_Integer j = 1;; ++j) {
      meter.work(1);
      if (lua_geti(L, -1, j) == LUA_TNIL) {
        lua_pop(L, 1);
        // A nil at j == 5 means four numbers were read; a nil earlier means the point is short.
        if (j != 5) refuse_shape(L, n, "every point is `{x, y, z, r}`");
        break;
      }
      if (j > 4) refuse_shape(L, n, "every point is `{x, y, z, r}`");
      p[static_cast<std::size_t>(j - 1)] = pop_as<double>(L);
    }
    lua_pop(L, 1);
    // The point's storage is charged to the meter as the path grows.
    push_metered(meter, path.points, p);
  }
  lua_pop(L, 1);
  // A path that has only one point, or none, is refused after every point has been read.
  if (path.points.size() < 2) refuse_shape(L, n, "a path needs two points at least");
  return path;
}

// Reads the shape list at index 1.
std::vector<shapes::Shape> read_shapes(lua_State* L, CallMeter& meter) {
  std::vector<shapes::Shape> out;
  for (lua_Integer n = 1;; ++n) {
    meter.work(1);
    const int type = lua_geti(L, 1, n);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    if (type != LUA_TTABLE) binding::raise(L, binding::LuaError::from_lua(binding::kind_name(L, -1), "table"));
    // This absolute index stays valid while the field values are pushed and popped above it.
    const int shape = lua_gettop(L);
    // Reserves stack room for the nested values pushed while one shape is read: a field, a list, a
    // point and a number.
    luaL_checkstack(L, 6, "shape table");

    lua_getfield(L, shape, "material");
    const auto m = whole_number(L, -1);
    lua_pop(L, 1);
    // `material` must be a whole number from 0 to 65535.
    if (!m || *m < 0 || *m > 65'535) refuse_shape(L, n, "`material` is a block id");
    const auto material = static_cast<MaterialId>(*m);
    lua_getfield(L, shape, "priority");
    // A nil priority is popped through the comma operator and becomes 0; any other value must
    // convert to int32 or the call raises.
    const std::int32_t priority = lua_isnil(L, -1) ? (lua_pop(L, 1), 0) : pop_as<std::int32_t>(L);
    lua_getfield(L, shape, "rough");
    const double rough = lua_isnil(L, -1) ? (lua_pop(L, 1), 0.0) : pop_as<double>(L);
    // Only a real string passes here, because lua_getfield reports the type it found. A number is
    // not coerced to a kind.
    if (lua_getfield(L, shape, "kind") != LUA_TSTRING) {
      refuse_shape(L, n, "`kind` is \"path\", \"ellipsoid\" or \"cells\"");
    }
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    const std::string kind(text, len);
    lua_pop(L, 1);

    if (kind == "path") {
      push_metered(meter, out, shapes::Shape{read_path(L, meter, shape, n, material, priority, rough)});
    } else if (kind == "ellipsoid") {
      const auto centre = three_numbers(L, meter, shape, n, "centre");
      const auto radii = three_numbers(L, meter, shape, n, "radii");
      // Only the radii are checked; the centre can be any three numbers.
      if (std::any_of(radii.begin(), radii.end(), [](double r) { return r <= 0.0; })) {
        refuse_shape(L, n, "every radius is above zero");
      }
      push_metered(meter, out, shapes::Shape{shapes::Ellipsoid{material, priority, centre, radii, rough}});
    } else if (kind == "cells") {
      const auto at = three_numbers(L, meter, shape, n, "at");
      lua_getfield(L, shape, "mask");
      const auto mask = whole_number(L, -1);
      lua_pop(L, 1);
      // Unlike game.schematic, a zero mask passes here. The bits above FULL_MASK are dropped
      // below, so such a shape can cover no cell.
      if (!mask || *mask < 0 || *mask > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        refuse_shape(L, n, "`mask` is a 27-bit cell mask");
      }
      // The `at` numbers go through saturating_cast to int32, so coordinates beyond the int32
      // range are clamped rather than wrapped.
      const shapes::Cells cells{material,
                                {num::saturating_cast<std::int32_t>(at[0]), num::saturating_cast<std::int32_t>(at[1]),
                                 num::saturating_cast<std::int32_t>(at[2])},
                                static_cast<std::uint32_t>(*mask) & detgen::buffer::FULL_MASK,
                                priority};
      push_metered(meter, out, shapes::Shape{cells});
    } else {
      refuse_shape(L, n, fmt::format("no shape called `{}`", kind));
    }
    // Pops the shape table, so index 1 is again the list's table for the next lua_geti.
    lua_pop(L, 1);
  }
  return out;
}

// schematic_shapes(shapes) -> a new schematic
int schematic_shapes(lua_State* L) {
  check_table_argument(L, 1, "schematic_shapes");
  lua_settop(L, 1);
  Schematic cut;
  {
    // The shape list and the raster are held while they are made; the handle charges what stays.
    CallMeter meter(L, charges::LIST_READ);
    const std::vector<shapes::Shape> list = read_shapes(L, meter);
    // From here on, work is charged per rasterised cell instead of per list entry.
    meter.set_rate(charges::SHAPE_CELL);
    cut = shapes::rasterise(list, meter);
  }
  // This catches shapes that leave nothing behind, such as a `cells` shape whose mask has no bit
  // inside FULL_MASK.
  if (cut.blocks().empty()) binding::raise(L, "schematic_shapes: the shapes cover no cell");
  handle::make(L, SchematicHandle{std::move(cut)});
  return 1;
}

// ---- game.stamp_schematic ------------------------------------------------------------------

[[noreturn]] void refuse_stamp(lua_State* L, std::string_view reason) {
  binding::raise(L, fmt::format("stamp_schematic: {}", reason));
}

// The option keys of the table at `options` that are not `domain` or `turn`, the first in byte
// order, described as the refusal names it.
std::optional<std::string> unknown_option(lua_State* L, int options) {
  std::optional<std::string> first;
  // The traversal order of raw_pairs does not decide the result: only the least key is kept, so
  // the same table always reports the same key.
  walk::raw_pairs(L, options, [&](int k, int) {
    std::string key;
    if (lua_type(L, k) == LUA_TSTRING) {
      std::size_t len = 0;
      const char* text = lua_tolstring(L, k, &len);
      key.assign(text, len);
      if (key == "domain" || key == "turn") return;
    } else {
      // Non-string keys are described by their type, for example "a integer key" for `[1] = true`
      // or "a boolean key" for `[true] = 1`.
      const std::string_view type = lua_type(L, k) == LUA_TNUMBER
                                        ? std::string_view(lua_isinteger(L, k) ? "integer" : "number")
                                        : std::string_view(luaL_typename(L, k));
      key = fmt::format("a {} key", type);
    }
    if (!first || key < *first) first = std::move(key);
  });
  return first;
}

// The position table's domain, as `domain_of` reads it.
std::string domain_of_pos(lua_State* L) {
  // Reads the domain from the `pos` table at argument 2.
  auto domain = domain_of(L, 2);
  if (!domain) binding::raise(L, domain.error());
  return *domain;
}

// The domain is always set before stamp_options returns; `turn` stays 0 unless the options give
// one.
struct StampOptions {
  std::string domain;
  std::uint32_t turn = 0;
};

StampOptions stamp_options(lua_State* L) {
  StampOptions options;
  // With no options table, the domain comes from `pos` and the turn is 0.
  if (lua_isnoneornil(L, 3)) {
    options.domain = domain_of_pos(L);
    return options;
  }
  // Unknown keys are refused before either known key is read.
  if (const auto key = unknown_option(L, 3)) {
    refuse_stamp(L, fmt::format("no option called `{}`; the options are `domain` and `turn`", *key));
  }
  lua_getfield(L, 3, "domain");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    options.domain = domain_of_pos(L);
  } else {
    auto domain = binding::from_lua<std::string>(L, -1);
    lua_pop(L, 1);
    if (!domain) refuse_stamp(L, "`domain` is a domain's id, as a string");
    // An empty string would name no domain, so it is refused here and never reaches the existence
    // check.
    if (domain->empty()) refuse_stamp(L, "`domain` is a domain's id, not an empty string");
    options.domain = std::move(*domain);
  }
  lua_getfield(L, 3, "turn");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return options;
  }
  const auto turn = whole_number(L, -1);
  lua_pop(L, 1);
  if (!turn) refuse_stamp(L, "`turn` is a whole number of quarter turns, 0 to 3");
  // A whole number outside 0..3 is refused with its value; `turn = 4` reports "not 4".
  if (*turn < 0 || *turn > 3)
    refuse_stamp(L, fmt::format("`turn` is 0 to 3 quarter turns about the vertical, not {}", *turn));
  options.turn = static_cast<std::uint32_t>(*turn);
  return options;
}

// stamp_schematic(schematic, pos, options) -> whether the stamp was queued
struct Stamp {
  // get() on either slot may return null, and each use below checks for that.
  std::shared_ptr<vm::AccessSlot<plan::Access>> plans;
  std::shared_ptr<vm::AccessSlot<domain::Access>> domains;

  // Steps run in order: argument checks, borrowing the schematic, reading `pos` and the options,
  // the domain and size limits, the memory charge, turning and the range check, and then queueing.
  int operator()(lua_State* L) const {
    if (!lua_isnoneornil(L, 3) && lua_type(L, 3) != LUA_TTABLE) {
      binding::raise(L, binding::LuaError::bad_argument(
                            3, {}, "stamp_schematic", binding::LuaError::from_lua(binding::kind_name(L, 3), "table")));
    }
    // Pads the stack to three slots, so a missing options argument reads as nil at index 3.
    lua_settop(L, 3);
    auto block = handle::to_block<SchematicHandle>(L, 1);
    if (!block) refuse_stamp(L, "`schematic` is one built by game.schematic or game.schematic_shapes");
    // The schematic stays borrowed through the guard until the call ends, and its blocks are read
    // through it.
    const handle::BorrowGuard<SchematicHandle, false> schematic(L, *block);
    if (lua_type(L, 2) != LUA_TTABLE) refuse_stamp(L, "`pos` is a table of whole blocks, { x, y, z }");
    std::array<std::int32_t, 3> origin{};
    constexpr std::array<const char*, 3> AXES = {"x", "y", "z"};
    for (std::size_t a = 0; a < 3; ++a) {
      lua_getfield(L, 2, AXES[a]);
      const auto v = whole_number(L, -1);
      lua_pop(L, 1);
      // Each of `pos.x`, `pos.y` and `pos.z` must be a whole number within int32.
      if (!v || !std::in_range<std::int32_t>(*v))
        refuse_stamp(L, fmt::format("`pos.{}` is a whole block coordinate", AXES[a]));
      origin[a] = static_cast<std::int32_t>(*v);
    }
    const StampOptions options = stamp_options(L);
    // When the domain access slot yields nothing, the domain's existence is not checked.
    if (const auto access = domains->get(); access && !access->exists(options.domain)) {
      refuse_stamp(L, fmt::format("`domain` names no domain: \"{}\"", options.domain));
    }
    // Too many blocks are refused before any memory is charged or any turning is done.
    if (const std::size_t n = schematic->schematic.blocks().size(); n > plan::MAX_STAMP_BLOCKS) {
      refuse_stamp(L, fmt::format("the schematic holds {} blocks, more than the {} one stamp may hold; stamp it in parts",
                                  n, plan::MAX_STAMP_BLOCKS));
    }
    // The turned copy is charged from the start: while the call runs, and then for as long as
    // the queued stamp waits. Past the limit nothing is queued.
    const std::size_t bytes =
        sizeof(std::vector<StampBlock>) + schematic->schematic.blocks().size() * sizeof(StampBlock);
    // The charge is the vector header plus one StampBlock per block. If the charge is refused, the
    // call returns false and nothing is queued.
    if (!charge_native(L, bytes)) {
      lua_pushboolean(L, 0);
      return 1;
    }
    lua_State* main = binding::main_thread(L);
    // Captures the main thread, not `L`, because the release can run after this call has returned,
    // once the queued stamp is done.
    plan::Charge charge([main, bytes] { release_native(main, bytes); });
    std::vector<StampBlock> turned;
    {
      CallMeter meter(L);
      turned = schematic->schematic.turned(options.turn, meter);
      for (std::size_t i = 0; i < turned.size(); ++i) {
        const StampBlock& b = turned[i];
        for (const auto& [o, d] :
             {std::pair{origin[0], b.dx}, std::pair{origin[1], b.dy}, std::pair{origin[2], b.dz}}) {
          // Each sum is formed in int64 before the check. An origin x of 2147483600 with a dx of
          // 100 gives 2147483700, so that block, counted from 1, is refused.
          if (!std::in_range<std::int32_t>(std::int64_t{o} + d)) {
            refuse_stamp(L, fmt::format("block {} lands past the edge of the coordinates from `pos`", i + 1));
          }
        }
      }
    }
    const std::shared_ptr<plan::Access> plan = plans->get();
    // With no plan access, the call returns false and the stamp is not queued.
    if (!plan) {
      lua_pushboolean(L, 0);
      return 1;
    }
    // The stamp is charged against the chunks the turned blocks land in, before it is queued.
    charge_stamp(L, *plan, options.domain,
                 schematic_chunks(L, turned, coords::BlockPos{origin[0], origin[1], origin[2]}));
    // The turned blocks and the memory charge both move into the plan, which keeps them until the
    // stamp is done.
    const bool queued = plan->stamp_schematic(options.domain, coords::BlockPos{origin[0], origin[1], origin[2]},
                                              std::move(turned), std::move(charge));
    lua_pushboolean(L, queued ? 1 : 0);
    return 1;
  }
};

// len() -> the number of blocks
int block_count(lua_State* L) {
  // Takes the schematic handle that the method was called on.
  const handle::Receiver<SchematicHandle> self(L);
  binding::push(L, self->schematic.blocks().size());
  return 1;
}

// Handles of this type expose `len` as their only method.
constexpr std::array<handle::Method, 1> SCHEMATIC_METHODS = {{
    {"len", &handle::method<block_count>},
}};

}  // namespace

void LuaVm::install_schematic(lua_State* L, int game, const vm::AccessSlots& slots) {
  // The index is made absolute because each push below would shift a relative one.
  game = lua_absindex(L, game);
  lua_pushcfunction(L, &handle::method<schematic>);
  lua_setfield(L, game, "schematic");
  lua_pushcfunction(L, &handle::method<schematic_shapes>);
  lua_setfield(L, game, "schematic_shapes");
  // The closure holds shared references to the plan and domain slots, so both outlive this install
  // call.
  binding::push_closure(L, Stamp{slots.plan, slots.domain});
  lua_setfield(L, game, "stamp_schematic");
}

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::script::lua_vm::handle {

// Gives the handle type its method table, so schematics answer `len`.
std::span<const Method> HandleType<SchematicHandle>::methods() { return SCHEMATIC_METHODS; }

}  // namespace vossik_core::script::lua_vm::handle
