// What the native kernels of the game API charge the calling Lua call, in instructions of
// its budget. The rule: a call that spends its whole budget in any one kernel takes about as
// much CPU time as one that spends it on plain Lua instructions, and never more than four
// times as much. Each rate below is the cost of one unit of the kernel over the cost of one
// plain instruction (some 2.5 to 5 ns), rounded towards the safe side: a full-budget call of
// plain instructions takes 0.05 to 0.1 s; one radius-40 ellipsoid visits 13.8 million cells
// in 1.3 s (94 ns a cell, raster included); a 16-octave `d:at` costs about 1.1 us (60 ns an
// octave, some 0.2 us to set up); 16-octave fills and heightmaps 10 to 18 ns a sample-octave;
// a 2,000,000-entry schematic list 1.3 s (650 ns an entry of six reads); stream names about
// 1 ns a byte; Lua's text-to-number scan about 30 ns a byte. bench/script_bench (part 5)
// prints the CPU time of a full-budget call of every kernel against the plain one: check
// the rates there after changing a kernel. A rate is `instructions` per `per` units, so a
// cheap unit can cost a fraction of an instruction.
#pragma once

#include <cstdint>
#include <limits>

namespace vossik_core::script::lua_vm::charges {

struct Rate {
  std::uint64_t instructions;
  std::uint64_t per;
};

// The instructions `units` units cost at `rate`, rounded up, saturating.
[[nodiscard]] constexpr std::uint64_t instructions_for(std::uint64_t units, Rate rate) {
  if (units == 0) return 0;
  const std::uint64_t whole = units / rate.per;
  const std::uint64_t rest = units % rate.per;
  if (whole != 0 && whole > std::numeric_limits<std::uint64_t>::max() / rate.instructions) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return whole * rate.instructions + (rest * rate.instructions + rate.per - 1) / rate.per;
}

// One cell of a shape's box: the coverage test, and the offer to the raster of a covered cell
// (a block lookup, its memory touched).
inline constexpr Rate SHAPE_CELL{24, 1};
// One operation of a density program on one sample, a noise operation counting each octave.
inline constexpr Rate SAMPLE_OCTAVE{4, 1};
// One evaluation of a density program, beside its samples: setting up its scratch.
inline constexpr std::uint64_t EVALUATION_SETUP = 128;
// One sample of a map pass that does a few float operations (offset, scale, clamp, a blur
// tap, combine).
inline constexpr Rate MAP_SAMPLE{1, 4};
// One node of a density table: its fields read by name, its operation compiled.
inline constexpr Rate DENSITY_NODE{128, 1};
// One byte of a stream name: copied and hashed.
inline constexpr Rate NAME_BYTE{1, 2};
// One entry or field read from a mod's list (a schematic's blocks, a shape list's shapes and
// points): a table read, a number converted, the entry stored.
inline constexpr Rate LIST_READ{24, 1};
// Other work units a kernel reports to its meter (a schematic block turned or examined, a
// surface column): a few operations each.
inline constexpr Rate WORK_UNIT{1, 16};
// One byte of a string converted to a number (Lua scans the whole text).
inline constexpr Rate NUMBER_TEXT_BYTE{8, 1};

// A world write into a chunk the world holds neither in memory nor stored: the tick has the
// chunk generated on its own thread before the write lands. The first write queued into such
// a chunk pays this. A far chunk of the example terrain takes some 0.85 ms to make and write
// into on the tick (3.47 s for 4,097 of them): at the plain instructions' fastest pace, some
// 340,000 instructions; this is about three times that. bench/far_writes_bench measures it
// again and prints both ratios this must keep (at least the chunk, at most four times a
// plain full-budget call for a full budget of far writes).
inline constexpr std::uint64_t CHUNK_PRODUCTION = 1'000'000;
// A world write into a chunk not in memory: the look-up of its stored row (one indexed read).
inline constexpr std::uint64_t STORED_CHUNK_LOOKUP = 2'048;
// One entry of a stamp (a plan entry, a schematic block): the chunk it lands in found (its
// offset stepped on from the entry before) and compared with the last one listed.
inline constexpr Rate STAMP_ENTRY_CHUNK{1, 2};
// One byte of a captured plan's encoding: written out, compressed at zstd's level 3 and
// stored in its row.
inline constexpr Rate PLAN_ENCODED_BYTE{2, 1};

// ---- The world API ----
// A call of a `game` function that reaches the world, a player or the presentation slots pays
// its fixed part before it works (its arguments read and checked, the access slot taken, the
// server's lock, the answer built), and then the units whose number it learns: the values of
// a list it reads, the cells a ray crosses, the rows a column search reads, the entity slots
// a walk visits, the players a message is made for. A message told to a player costs its
// making, its copy into the player's outbox and its encoding when the outbox is sent, all
// known at the call: the call pays them. A spawned entity's first step and save, later in
// the same tick, are paid by the spawning call. bench/script_bench (part 5, `script_bench
// world`) prints the full-budget call of every such function against the plain one.
//
// The fixed parts, by kind of call: one lookup answered with a small value (a block, a
// light, a player's mount, a stored value); a call that reads a spec table or two points
// and hands one value on (a sky modifier, a sound, a path search, an entity); a call that
// goes to the world's stored records or rebuilds a domain's tables (a plan loaded, a domain
// made or its sky set).
inline constexpr std::uint64_t LOOKUP_CALL = 48;
inline constexpr std::uint64_t SPEC_CALL = 128;
inline constexpr std::uint64_t HEAVY_CALL = 4096;
// One number of a list a call reads (a cloud grid's shares): read, converted and stored.
inline constexpr Rate LIST_NUMBER{4, 1};
// One message made for one player: the record copied, the outbox locked and grown, the
// message framed and encoded when the outbox is sent; and each byte of it.
inline constexpr std::uint64_t MESSAGE = 64;
inline constexpr Rate MESSAGE_BYTE{1, 4};
// One cell a sight ray may cross (a block lookup, the cell's mask read).
inline constexpr Rate RAY_CELL{8, 1};
// One row of a column search (a chunk lookup, the block and its fluid read).
inline constexpr Rate SURFACE_ROW{16, 1};
// One entry of a list a call answers (a name, a stack table, a slot copied out of the server
// to make it): pushed, filled and stored.
inline constexpr Rate ANSWER_ENTRY{16, 1};
// One field of a record a call answers as a table (an entity's, a star's): its value pushed
// and set under its name.
inline constexpr Rate ANSWER_FIELD{8, 1};
// One star of the sky's catalogue tested against a gaze (a square root and three divisions).
inline constexpr Rate STAR_TESTED{1, 1};
// One slot of an inventory view a give or a take walks: its stack compared with the one
// moved, topped up, placed (a copy of the stack made) or cleared.
inline constexpr Rate SLOT_WALKED{8, 1};
// One slot of the entity store visited by a walk over it (a distance test).
inline constexpr Rate ENTITY_SLOT{1, 1};
// A spawned entity's first step and first save later in the same tick (its row encoded and
// written with its chunk's).
inline constexpr std::uint64_t SPAWN_FOLLOW_UP = 8192;

}  // namespace vossik_core::script::lua_vm::charges
