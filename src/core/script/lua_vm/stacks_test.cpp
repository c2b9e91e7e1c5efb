// The player, stack table and slot readers as a mod's call meets them: each accepted value
// and each refusal with its exact text, and a stack table read back as the same stack.
#include "core/script/lua_vm/stacks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::error_of;
using testing::load;
using testing::make_vm;

// What stack_spec_of read, then what into_stack made of it.
std::string describe(StackSpec spec) {
  // Folds a spec into one line, so each case compares a single string. Cells show only as kept or
  // none, and detail as its length in bytes.
  std::string out = fmt::format("material={} units={} shape={} cells={} detail={}", spec.material, spec.units,
                                spec.shape ? std::to_string(*spec.shape) : "none", spec.cells ? "kept" : "none",
                                spec.detail ? std::to_string(spec.detail->size()) : "none");
  // into_stack consumes the spec, hence the move; " (no stack)" is appended when it yields none.
  return out + (std::move(spec).into_stack() ? "" : " (no stack)");
}

// A VM whose mod "m" registered `stone` (material 2) and has the readers as globals
// `player`, `spec` and `slot`, and Lua helpers to build `cells` tables.
class PlayerAndStackValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registered block lets 'm:stone' resolve to a material. `fill` builds the `cells` tables
    // the cut cases use.
    load(vm, "m", R"(
      game.register_block{id = 'stone'}
      -- n entries: `a` for the first `split`, `b` for the rest.
      function fill(n, a, b, split)
        local t = {}
        for i = 1, n do t[i] = (i <= split) and a or b end
        return t
      end
    )");
    // The expected texts name material 2 for 'm:stone'; this assertion pins that value.
    ASSERT_EQ(vm.block_ids().at("m:stone"), 2);
    // The readers become fields of mod m's environment table, taken from the registry, so code run
    // for m sees them as globals.
    const int env = vm.environments().at("m");
    // The pushes and field sets can raise, so they run under binding::protect, and a failure fails
    // the fixture with its text.
    auto set = binding::protect(vm.lua(), [&](lua_State* L) {
      lua_rawgeti(L, LUA_REGISTRYINDEX, env);
      binding::push_closure(L, [](lua_State* s) {
        // The reader echoes the UUID back as hex, so the cases can see mixed and upper case folded
        // to lower.
        binding::push(s, player_of(s, 1, "probe").to_hex());
        return 1;
      });
      lua_setfield(L, -2, "player");
      binding::push_closure(L, [](lua_State* s) {
        binding::push(s, describe(stack_spec_of(s, 1)));
        return 1;
      });
      lua_setfield(L, -2, "spec");
      binding::push_closure(L, [](lua_State* s) {
        const auto slot = container_slot_of(s, 1);
        // A slot shows as its zero-based index, or "none" when the field is absent.
        binding::push(s, slot ? std::to_string(*slot) : std::string("none"));
        return 1;
      });
      lua_setfield(L, -2, "slot");
    });
    ASSERT_TRUE(set) << set.error().text();
  }
  LuaVm vm = make_vm();
};

struct StacksCase {
  // Printed with the call when a case fails, to name the case.
  const char* why;
  std::string call;
  std::string answer;  // "no error: " and the result, or the error's text
};

void check(LuaVm& vm, const std::vector<StacksCase>& cases) {
  // EXPECT_EQ keeps checking the remaining cases after one fails.
  for (const auto& c : cases) EXPECT_EQ(error_of(vm, "m", c.call), c.answer) << c.why << ": " << c.call;
}

TEST_F(PlayerAndStackValues, PlayersAreSixtyFourHexDigitsOfEitherCase) {
  const std::string refused = "probe takes a player UUID in hex, as a hook event reports one";
  // The mixed-case input below reads back as this lowercase form.
  const std::string lower = "0a1b2c3d4e5f" + std::string(52, '9');
  check(vm, {
                {"mixed case", "player('0A1b2C3d4E5f' .. string.rep('9', 52))", "no error: " + lower},
                {"upper case", "player(string.rep('F', 64))", "no error: " + std::string(64, 'f')},
                {"63 digits", "player(string.rep('a', 63))", refused},
                {"65 digits", "player(string.rep('a', 65))", refused},
                {"a letter that is no digit", "player(string.rep('a', 63) .. 'g')", refused},
                {"64 bytes with a non-ASCII character", "player(string.rep('a', 62) .. '\\u{e9}')", refused},
                {"63 digits and a non-ASCII character", "player(string.rep('a', 63) .. '\\u{e9}')", refused},
            });
  // A table is no string, so the binding's conversion error is raised; only its prefix is
  // compared.
  EXPECT_EQ(error_of(vm, "m", "player({})").rfind("bad argument #1 to `probe`: error converting", 0), 0u);
}

TEST_F(PlayerAndStackValues, PlainSpecsCountInItemsOfTheirShape) {
  const std::string empty_shape = "shape is an occupancy mask over a block's 27 sub-nodes and cannot be empty";
  // Plain specs: a whole block is 27 units per item. Shape 7 gives 3-unit items. Bit 27 is
  // dropped, so 134217735 reads as shape 7. A float, nil, negative, too large or unknown material
  // raises. Material 0 and zero units read but make no stack.
  check(vm, {
                {"a block id alone is one block", "spec{material = 'm:stone'}",
                 "no error: material=2 units=27 shape=none cells=none detail=none"},
                {"count 3 is three blocks", "spec{material = 'm:stone', count = 3}",
                 "no error: material=2 units=81 shape=none cells=none detail=none"},
                {"units win over count", "spec{material = 'm:stone', units = 5, count = 3}",
                 "no error: material=2 units=5 shape=none cells=none detail=none"},
                {"three cells an item", "spec{material = 5, shape = 7, count = 2}",
                 "no error: material=5 units=6 shape=7 cells=none detail=none"},
                {"all 27 bits is a whole block", "spec{material = 5, shape = 134217727}",
                 "no error: material=5 units=27 shape=none cells=none detail=none"},
                {"bit 27 plus 7 is the shape 7", "spec{material = 5, shape = 134217735}",
                 "no error: material=5 units=3 shape=7 cells=none detail=none"},
                {"shape 0", "spec{material = 5, shape = 0}", empty_shape},
                {"bit 27 alone", "spec{material = 5, shape = 134217728}", empty_shape},
                {"a float material", "spec{material = 2.0}",
                 "material must be a block id or a numeric material, got number"},
                {"no material", "spec{count = 1}", "material must be a block id or a numeric material, got nil"},
                {"a negative material", "spec{material = -1}", "material id -1 is out of range"},
                {"a material past 65535", "spec{material = 70000}", "material id 70000 is out of range"},
                {"an unknown block", "spec{material = 'm:glass'}", "no block registered with id `m:glass`"},
                {"material 0 reads but is no stack", "spec{material = 0}",
                 "no error: material=0 units=27 shape=none cells=none detail=none (no stack)"},
                {"units 0", "spec{material = 5, units = 0}",
                 "no error: material=5 units=0 shape=none cells=none detail=none (no stack)"},
                {"count 0", "spec{material = 'm:stone', count = 0}",
                 "no error: material=2 units=0 shape=none cells=none detail=none (no stack)"},
                {"too many items", "spec{material = 5, count = 4294967295}",
                 "4294967295 items of 27 units each does not fit in a stack"},
                {"the most units", "spec{material = 5, units = 4294967295}",
                 "no error: material=5 units=4294967295 shape=none cells=none detail=none"},
                {"a detail of 256 bytes", "spec{material = 5, detail = string.rep('d', 256)}",
                 "no error: material=5 units=27 shape=none cells=none detail=256"},
                {"a detail of 257 bytes", "spec{material = 5, detail = string.rep('d', 257)}",
                 "a stack's `detail` is at most 256 bytes, and this one is 257"},
            });
  // -1 cannot convert to an unsigned 32-bit `units`, so the binding's conversion error comes
  // first.
  EXPECT_EQ(error_of(vm, "m", "spec{material = 5, units = -1}").rfind("error converting", 0), 0u);
}

TEST_F(PlayerAndStackValues, CutsAreReadFromTheirCells) {
  // 13 cells of material 3, then 14 of material 7, fill the block; the cut's material is 3, the
  // lower.
  const std::string two = "cells = fill(27, 3, 7, 13)";
  // Nine cells of one material give shape 511 (the low 9 bits), keep no cells and take any units.
  // The two-material cut demands multiples of 27, so 28 refuses and 54 passes.
  check(vm, {
                {"26 entries", "spec{cells = fill(26, 3, 3, 26)}",
                 "`cells` has 26 entries; it is one per cell of a block, 27, entry i being cell i - 1 (x + 3*y + 9*z)"},
                {"28 entries", "spec{cells = fill(28, 3, 3, 28)}",
                 "`cells` has 28 entries; it is one per cell of a block, 27, entry i being cell i - 1 (x + 3*y + 9*z)"},
                {"every cell empty", "spec{cells = fill(27, 0, 0, 27)}",
                 "a stack's `cells` are all empty, which is no stack"},
                {"a nil entry",
                 "spec{cells = {3, 3, 3, 3, nil, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}}",
                 "`cells[5]`: material must be a block id or a numeric material, got nil"},
                {"a block id entry", "spec{cells = fill(27, 'm:stone', 'm:stone', 27)}",
                 "no error: material=2 units=27 shape=none cells=none detail=none"},
                {"one material in 9 cells", "spec{cells = fill(27, 5, 0, 9)}",
                 "no error: material=5 units=9 shape=511 cells=none detail=none"},
                {"a one-material cut takes any units", "spec{cells = fill(27, 5, 0, 9), units = 4}",
                 "no error: material=5 units=4 shape=511 cells=none detail=none"},
                {"two materials filling the block", "spec{" + two + "}",
                 "no error: material=3 units=27 shape=none cells=kept detail=none"},
                {"units not whole items", "spec{" + two + ", units = 28}",
                 "28 units is not a whole number of a 27-cell cut of several materials, which moves in whole items"},
                {"units of two items", "spec{" + two + ", units = 54}",
                 "no error: material=3 units=54 shape=none cells=kept detail=none"},
                {"count of two items", "spec{" + two + ", count = 2}",
                 "no error: material=3 units=54 shape=none cells=kept detail=none"},
                {"a material other than the lowest", "spec{" + two + ", material = 7}",
                 "a stack's `material` is 7 but its cells make it 3: with `cells` the material is the lowest of "
                 "them, and need not be given"},
                {"a material that is no integer or text", "spec{" + two + ", material = true}",
                 "no error: material=3 units=27 shape=none cells=kept detail=none"},
                {"the full shape agrees", "spec{" + two + ", shape = 134217727}",
                 "no error: material=3 units=27 shape=none cells=kept detail=none"},
                {"a shape that disagrees, in hex with all its bits", "spec{" + two + ", shape = 134217735}",
                 "a stack's `shape` is 0x8000007 but its cells fill 0x7ffffff: with `cells` the shape is theirs, "
                 "and need not be given"},
                {"a cut's overflow", "spec{" + two + ", count = 4294967295}",
                 "4294967295 items of 27 units each does not fit in a stack"},
            });
}

TEST_F(PlayerAndStackValues, SlotsCountFromOne) {
  check(vm, {
                {"slot 1 is index 0", "slot{slot = 1}", "no error: 0"},
                {"slot 9 is index 8", "slot{slot = 9}", "no error: 8"},
                {"no slot", "slot{}", "no error: none"},
                {"slot 0", "slot{slot = 0}", "container slots are numbered from 1, and 0 is not one of them"},
            });
  // -1 fails conversion before the zero check can run.
  EXPECT_EQ(error_of(vm, "m", "slot{slot = -1}").rfind("error converting", 0), 0u);
}

TEST_F(PlayerAndStackValues, AStackTableReadsBackAsTheSameStack) {
  // Every cell holds 7 except cell 0, which holds 3: two materials filling the block.
  inventory::Cells two{};
  two.fill(7);
  two[0] = 3;
  // Cells 0 and 13 hold material 4 and cell 1 holds 9, so the cut covers three cells of two
  // materials.
  inventory::Cells shaped_cut{};
  shaped_cut[0] = 4;
  shaped_cut[1] = 9;
  shaped_cut[13] = 4;
  // Each stack lists material, units, shape, cells and detail in that order. Together they cover a
  // plain block with a remainder, a shape, a labelled partial item, a full cut and a shaped cut.
  const inventory::Stack stacks[] = {
      {2, 40, std::nullopt, std::nullopt, std::nullopt},      // a block and 13 cells
      {5, 6, 7u, std::nullopt, std::nullopt},                 // two items of three cells
      {5, 1, 0x1FFu, std::nullopt, std::string("labelled")},  // less than one item
      *inventory::Stack::of_cells(two, 54),                   // a full cut of two materials
      *inventory::Stack::of_cells(shaped_cut, 6),             // a shaped cut of two materials
  };
  for (const auto& stack : stacks) {
    std::optional<inventory::Stack> back;
    auto read = binding::protect(vm.lua(), [&](lua_State* L) {
      stack_table(L, stack);
      // Writing and reading share one protected call, so a raise fails the ASSERT below rather
      // than escaping the test.
      back = stack_of(L, -1);
    });
    ASSERT_TRUE(read) << read.error().text();
    // On a mismatch the original stack is described as a spec to show what was expected.
    EXPECT_EQ(back, stack) << describe(StackSpec{stack.detail, stack.shape, stack.cells, stack.units, stack.material});
  }
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
