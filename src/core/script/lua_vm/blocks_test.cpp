/*
 * Tests the id rules and the registration functions that share material ids: `qualify_id` and
 * `named_block` are called directly, while `register_block` and `register_item` run inside a VM
 * from `make_vm` with mods loaded by `load`. `error_of` gives either a call's error text or "no
 * error: " followed by its result, and `entry`, `named` and `eval` read the registry tables and
 * mod globals afterwards. Many tests run their rows one after another in a single VM, so each
 * accepted row takes the next material id and keeps its name. The expected numbers therefore
 * depend on the order of the rows. The material-id tests move the shared counter with
 * `with_registry`, and the budget test runs looping chunks through `call_armed`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/test_support.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using testing::entry;
using testing::error_of;
using testing::eval;
using testing::load;
using testing::make_vm;
using testing::named;
using testing::with_registry;

// One row for `check_cases`: `want` is compared verbatim with what `error_of` returns, so a
// successful call must be written as "no error: " followed by the printed result.
struct CallCase {
  const char* name;
  const char* call;  // a Lua expression run in mod `m`
  const char* want;  // the error text, or "no error: " and the result
};

// Rows run in order in mod "m" of one shared VM, so a row that gets past allocation keeps its id
// and name for the rows after it; a failing row is reported with its name and call.
void check_cases(LuaVm& vm, const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) EXPECT_EQ(error_of(vm, "m", c.call), c.want) << c.name << ": " << c.call;
}

// A pure check with no VM: only the text before the first ':' is compared with the mod, so "m:a:b"
// is kept; "mm:x" is refused because the namespace must equal the mod, not begin with it; ":x" has
// an empty namespace; an empty id becomes "m:" rather than being refused; `named_block` never
// refuses.
TEST(QualifyId, NamespaceRules) {
  EXPECT_EQ(qualify_id("m", "stone"), "m:stone");
  EXPECT_EQ(qualify_id("m", "m:stone"), "m:stone");
  EXPECT_EQ(qualify_id("m", "m:a:b"), "m:a:b");
  EXPECT_EQ(qualify_id("m", ""), "m:");
  EXPECT_EQ(qualify_id("m", "other:stone").error(),
            "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace");
  EXPECT_EQ(qualify_id("m", "mm:x").error(),
            "mod `m` may not register into namespace `mm`: a mod owns only its own id as a namespace");
  EXPECT_EQ(qualify_id("m", ":x").error(),
            "mod `m` may not register into namespace ``: a mod owns only its own id as a namespace");
  EXPECT_EQ(named_block("m", "x"), "m:x");
  EXPECT_EQ(named_block("m", "other:y"), "other:y");
  EXPECT_EQ(named_block("m", "a:b:c"), "a:b:c");
}

// Every refusal of register_block with its text, in the order the checks run. The mod has
// registered `stone` first, so a row can show which check comes before the duplicate test.
TEST(RegisterBlock, RefusalsInCheckOrder) {
  // Every row below runs against this VM and its one mod.
  LuaVm vm = make_vm();
  // `stone` takes id 2 here, so the rows that test the duplicate have something to collide with.
  load(vm, "m", "game.register_block{id = 'stone'}");
  check_cases(
      vm,
      {
          // The argument, then the id.
          {"no argument", "game.register_block()",
           "bad argument #1 to `register_block`: error converting Lua nil to table"},
          {"a string argument", "game.register_block('stone')",
           "bad argument #1 to `register_block`: error converting Lua string to table"},
          {"no id", "game.register_block{hardness = 1}", "register_block: missing required field `id`"},
          {"a table id", "game.register_block{id = {}}", "register_block: missing required field `id`"},
          {"an id that is not UTF-8", "game.register_block{id = '\\xff'}",
           "register_block: missing required field `id`"},
          // Field names come before the namespace, and name the id as written.
          {"a field of fluids", "game.register_block{id = 'w', washes = true}",
           "register_block(\"w\"): unknown field `washes`"},
          {"unknown field before namespace", "game.register_block{id = 'other:x', colour = 1}",
           "register_block(\"other:x\"): unknown field `colour`"},
          // Combinations come before the duplicate test: `stone` is taken.
          {"transparent and cutout", "game.register_block{id = 'stone', transparent = true, cutout = true}",
           "register_block(\"stone\"): `transparent` is see-through everywhere and `cutout` is see-through in places; "
           "a block is one or the other"},
          {"billboard with cutout", "game.register_block{id = 'stone', billboard = 'cross', cutout = true}",
           "register_block(\"stone\"): a `billboard` is drawn as a sprite and has no faces for `cutout` to apply to; "
           "declare the billboard alone (it alpha-tests already)"},
          {"billboard with transparent", "game.register_block{id = 'stone', billboard = 1, transparent = 0}",
           "register_block(\"stone\"): a `billboard` is drawn as a sprite and has no faces for `transparent` to apply "
           "to; declare the billboard alone (it alpha-tests already)"},
          {"model = false counts as a model", "game.register_block{id = 'stone', model = false, sway = true}",
           "register_block(\"stone\"): a block with a `model` is drawn as the model and has no faces for `sway` to "
           "apply to"},
          {"model and billboard", "game.register_block{id = 'stone', model = 'lamp', billboard = true}",
           "register_block(\"stone\"): a block is drawn as a `model` or as a `billboard`, not both"},
          {"shape without whole", "game.register_block{id = 'stone', shape = {}, whole = false}",
           "register_block(\"stone\"): `shape` needs `whole = true` (or a `model`, which implies it): a shape a chisel "
           "could take apart is a cut, and a cut is carried, not registered"},
          {"billboard false is not set", "game.register_block{id = 'stone', billboard = false, cutout = true}",
           "block `m:stone` is already registered"},
          // The namespace, then the texture, then the duplicate.
          {"another namespace", "game.register_block{id = 'other:stone'}",
           "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
          {"the texture before the duplicate", "game.register_block{id = 'stone', textures = {top = 'a.png'}}",
           "register_block(\"m:stone\"): unknown texture key `top`. Only `all` is supported; per-face textures are not "
           "implemented yet."},
          {"a duplicate", "game.register_block{id = 'stone'}", "block `m:stone` is already registered"},
          {"a duplicate by its full id", "game.register_block{id = 'm:stone'}",
           "block `m:stone` is already registered"},
          // Numbers, after the id is consumed.
          {"hardness -1", "game.register_block{id = 'h1', hardness = -1}",
           "register_block(\"h1\"): hardness must be a non-negative number of seconds, got -1"},
          {"hardness NaN", "game.register_block{id = 'h2', hardness = 0/0}",
           "register_block(\"h2\"): hardness must be a non-negative number of seconds, got NaN"},
          {"hardness beyond 32 bits", "game.register_block{id = 'h3', hardness = 1e39}",
           "register_block(\"h3\"): hardness must be a non-negative number of seconds, got inf"},
          {"hardness not a number", "game.register_block{id = 'h4', hardness = 'hard'}",
           "error converting Lua string to f32"},
          {"dominance 0", "game.register_block{id = 'd1', dominance = 0}",
           "register_block(\"d1\"): dominance must be a positive number, got 0"},
          {"dominance -0", "game.register_block{id = 'd2', dominance = -0.0}",
           "register_block(\"d2\"): dominance must be a positive number, got -0"},
          {"friction 1.01", "game.register_block{id = 'f1', friction = 1.01}",
           "register_block(\"f1\"): friction is a share of the ordinary grip from 0 (ice with nothing to push against) "
           "to 1 (the default), got 1.01"},
          {"friction below 0", "game.register_block{id = 'f2', friction = -0.25}",
           "register_block(\"f2\"): friction is a share of the ordinary grip from 0 (ice with nothing to push against) "
           "to 1 (the default), got -0.25"},
          {"light_falloff 16", "game.register_block{id = 'l1', light_falloff = 16}",
           "register_block(\"l1\"): light_falloff is levels lost per block, 0..=15, got 16"},
          {"light_falloff past a byte", "game.register_block{id = 'l2', light_falloff = 256}",
           "error converting Lua integer to u8 (out of range)"},
          {"hardness before drops", "game.register_block{id = 'o1', hardness = -2, drops = 5}",
           "register_block(\"o1\"): hardness must be a non-negative number of seconds, got -2"},
          {"drops not a table", "game.register_block{id = 'o2', drops = 5, sounds = 'step'}",
           "error converting Lua integer to table"},
          // The record's parts, in their order.
          {"sounds before light", "game.register_block{id = 'o3', sounds = 'step', flicker = {}}",
           "error converting Lua string to table"},
          {"billboard 5", "game.register_block{id = 'b1', billboard = 5, sweeps = true}",
           "register_block: `billboard` is true, false or \"cross\", not a integer"},
          {"billboard another string", "game.register_block{id = 'b2', billboard = 'Cross'}",
           "register_block: `billboard` is true, false or \"cross\", not \"Cross\""},
          {"billboard a table", "game.register_block{id = 'b3', billboard = {}}",
           "register_block: `billboard` is true, false or \"cross\", not a table"},
          {"model = false is no model id", "game.register_block{id = 'mf', model = false}",
           "register_block(\"mf\"): `model` is a model id (a string), not a boolean"},
          {"drops units not a number", "game.register_block{id = 'dr', drops = {x = 'many'}}",
           "error converting Lua string to u32"},
          {"drops key not text", "game.register_block{id = 'dk', drops = {[true] = 1}}",
           "error converting Lua boolean to string"},
          {"a tag not text", "game.register_block{id = 'tg', tags = {'ore', {}}}",
           "error converting Lua table to string"},
          {"tags not a table", "game.register_block{id = 'tt', tags = 'ore'}", "error converting Lua string to table"},
      });
  // Accepted forms of the id and of the ranges.
  check_cases(vm, {
                      {"a second colon", "game.register_block{id = 'm:a:b'}", "no error: 24"},
                      {"a numeric id", "game.register_block{id = 7}", "no error: 25"},
                      {"hardness -0", "game.register_block{id = 'h0', hardness = -0.0}", "no error: 26"},
                      {"friction 1", "game.register_block{id = 'f0', friction = 1, dominance = 0.5}", "no error: 27"},
                      {"light_falloff 15", "game.register_block{id = 'l0', light_falloff = '15'}", "no error: 28"},
                      {"an array part", "game.register_block{'ignored', 3, id = 'arr', [false] = 1}", "no error: 29"},
                  });
  // The 21 refusals above that come after allocation (h1..h4, d1, d2, f1, f2, l1, l2, o1..o3,
  // b1..b3, mf, dr, dk, tg, tt) each kept an id from 3 to 23, so the first accepted row gets 24.
  EXPECT_EQ(entry(vm, "vossik.blocks", "m:a:b"), "24");
  // A numeric id is turned into text and qualified, so 7 is stored as "m:7".
  EXPECT_EQ(entry(vm, "vossik.blocks", "m:7"), "25");
  // The sign of -0.0 survives into the stored hardness, and each record carries the default
  // `whole=false` when the spec leaves `whole` out.
  EXPECT_EQ(entry(vm, "vossik.block_rules", "m:h0"), "{hardness=-0.0,whole=false}");
  EXPECT_EQ(entry(vm, "vossik.block_rules", "m:f0"), "{dominance=0.5,friction=1.0,whole=false}");
  // The string '15' was accepted as a light_falloff and is stored as the integer 15.
  EXPECT_EQ(entry(vm, "vossik.block_rules", "m:l0"), "{light_falloff=15,whole=false}");
  // None of the many refusals above left the mod's VM unusable.
  EXPECT_EQ(eval(vm, "m", "return 'still usable'"), "\"still usable\"");
}

// The stored record of a block with every simple field.
TEST(RegisterBlock, StoresTheNormalisedRecord) {
  // Registers one block that uses every simple field in its loosest accepted form, then checks the
  // normalised record that is stored for it.
  LuaVm vm = make_vm();
  load(vm, "m", R"lua(
    tint = {strength = 0.2}
    n = game.register_block{
      id = 'stone', name = 'Stone', description = {'anything'}, hardness = 0.1, dominance = 2, friction = 0.5,
      light_falloff = 3, transparent = nil, passable = '', sway = false, washes_away = 0, billboard = 'cross',
      drops = {x = 3, ['other:y'] = 27.0, [5] = 1}, tags = {'ore', 12, 'hard', nil, 'lost'}, tint = tint,
      textures = {all = 'tex\\stone.png', [1] = 'ignored'}, sounds = {step = 'crunch', dig = 5},
    }
    empty = game.register_block{id = 'air_like', drops = {}}
  )lua");
  // The first registration in a fresh VM gets 2, the lowest id not reserved for the engine.
  EXPECT_EQ(eval(vm, "m", "return n"), "2");
  // The same id is stored under the qualified id in the table that maps ids to materials.
  EXPECT_EQ(entry(vm, "vossik.blocks", "m:stone"), "2");
  // Normalising as traced: drop keys go through `named_block` ("x"->"m:x", 5->"m:5"), and 27.0
  // becomes 27. Hardness is held as a 32-bit float (0.1->0.10000000149012). `passable=''` and
  // `washes_away=0` count as true by Lua truthiness, and a nil `transparent` is left out. Tags
  // stop at the first nil, so "lost" is dropped and 12 becomes "12". The step sound is qualified
  // and `dig` is not kept. `name` and `description` appear nowhere in the record.
  EXPECT_EQ(entry(vm, "vossik.block_rules", "m:stone"),
            "{billboard=\"cross\",dominance=2.0,drops={m:5=1,m:x=3,other:y=27},friction=0.5,"
            "hardness=0.10000000149012,light_falloff=3,passable=true,step_sound=\"m:crunch\","
            "sway=false,tags={1=\"ore\",2=\"12\",3=\"hard\"},tint={strength=0.2},washes_away=true,whole=false}");
  // Backslashes in the texture path become '/', and the `[1]` entry beside `all` is ignored.
  EXPECT_EQ(entry(vm, "vossik.block_textures", "m:stone"), "{mod=\"m\",path=\"tex/stone.png\"}");
  // An empty drops table is stored as `{}` rather than left out.
  EXPECT_EQ(entry(vm, "vossik.block_rules", "m:air_like"), "{drops={},whole=false}");
  // A block without `textures` gets no texture entry at all.
  EXPECT_EQ(entry(vm, "vossik.block_textures", "m:air_like"), "nil");
  // `block_of` maps the number back to its id through the reverse index that registration fills.
  EXPECT_EQ(eval(vm, "m", "return game.block_of(2)"), "\"m:stone\"");
}

// The shape, model, whole, sweeps and texture fields, as (fields, stored record or error).
TEST(RegisterBlock, ShapesModelsAndTextures) {
  // Each row below is one register_block call in a shared VM, reported as its stored record or its
  // error.
  LuaVm vm = make_vm();
  // An empty mod gives the calls below a namespace "m" to register into.
  load(vm, "m", "");
  // The counter gives each row a fresh id, s1, s2 and so on.
  int n = 0;
  // Because ids never repeat, no row hits the duplicate check; the ids in the expected errors (s5,
  // s20, ...) follow from each row's position in the list.
  const auto outcome = [&](const std::string& fields) {
    const std::string id = "s" + std::to_string(++n);
    const std::string call = "game.register_block{id = '" + id + "', " + fields + "}";
    const std::string got = error_of(vm, "m", call);
    // `rfind(..., 0) == 0` tests for the "no error" prefix; any other text is the refusal and is
    // returned as it is.
    if (got.rfind("no error", 0) != 0) return got;
    // A success is reported as the rules record, a space, then the texture entry ("nil" when none
    // was stored).
    return entry(vm, "vossik.block_rules", "m:" + id) + " " + entry(vm, "vossik.block_textures", "m:" + id);
  };
  struct Row {
    const char* name;
    const char* fields;
    const char* want;
  };
  // Shape bits as traced: cell k of layer L (L counted from 0) is bit 9*L+k, so '.#' in layer 0
  // gives bit 1 (2), and the fourth cell of layer 1 gives bit 12 (4096), 4098 in all. All 27 cells
  // give 2^27-1, and white space, including U+00A0 and U+3000, is skipped. With a model, one full
  // first layer is stored as 1838599 (bits 0..2, 9..11 and 18..20), not 511. Texture refusals name
  // the qualified id ("m:s20"), while the others name the id as written. Only a ".." segment
  // escapes, only a blank path counts as empty, and a leading space hides the slash.
  const std::vector<Row> rows = {
      {"layers with white space",
       "whole = true, shape = {'### ### ###', '###\\t###\\n###', '#\\u{A0}##\\u{3000}######'}",
       "{shape=134217727,whole=true} nil"},
      {"cell x0 y0 z0", "whole = true, shape = {'#........', '.........', '.........'}", "{shape=1,whole=true} nil"},
      {"the last cell of the top layer", "whole = true, shape = {'.........', '.........', '........#'}",
       "{shape=67108864,whole=true} nil"},
      {"rows run along x, layers along y", "whole = true, shape = {'.#.......', '...#.....', '.........'}",
       "{shape=4098,whole=true} nil"},
      {"four layers", "whole = true, shape = {'#########', '#########', '#########', '#########'}",
       "register_block(\"s5\"): `shape` has more than three layers; a block is three cells tall"},
      {"two layers", "whole = true, shape = {'#########', '#########'}",
       "register_block(\"s6\"): `shape` has 2 layers, not three (bottom first)"},
      {"an empty first layer", "whole = true, shape = {'', '#########', '#########'}",
       "register_block(\"s7\"): `shape` layer 1 has 0 cells, not nine"},
      {"a letter o", "whole = true, shape = {'####o####', '#########', '#########'}",
       "register_block(\"s8\"): `shape` cells are `#` or `.`, not `o`"},
      {"a character beyond ASCII", "whole = true, shape = {'#########', '#########', '####\\u{E9}####'}",
       "register_block(\"s9\"): `shape` cells are `#` or `.`, not `\u00e9`"},
      {"ten cells", "whole = true, shape = {'##########', '#########', '#########'}",
       "register_block(\"s10\"): `shape` layer 1 has 10 cells, not nine"},
      {"no cell", "whole = true, shape = {'.........', '.........', '.........'}",
       "register_block(\"s11\"): `shape` occupies no cell; a block of nothing is air"},
      {"shape not a table", "whole = true, shape = 'full'",
       "register_block(\"s12\"): `shape` is a table of three strings, one layer of nine cells each, bottom first"},
      {"a layer not text", "whole = true, shape = {{}, '#########', '#########'}",
       "error converting Lua table to string"},
      {"shape with a model implies whole", "model = 'lamp', shape = {'#########', '.........', '.........'}",
       "{model=\"m:lamp\",shape=1838599,whole=true} nil"},
      {"sweeps false on a whole block", "whole = 1, sweeps = false", "{sweeps=false,whole=true} nil"},
      {"sweeps without whole", "sweeps = true",
       "register_block(\"s16\"): `sweeps` is for a `whole` block (Sub-Node Contract §7.6)"},
      {"an empty model", "model = ''", "register_block(\"s17\"): `model` names a registered model; it is empty"},
      {"a numeric model", "model = 3", "register_block(\"s18\"): `model` is a model id (a string), not a integer"},
      {"another mod's model", "model = 'other:lamp', sweeps = true",
       "{model=\"other:lamp\",sweeps=true,whole=true} nil"},
      {"a texture key top", "textures = {top = 'a.png'}",
       "register_block(\"m:s20\"): unknown texture key `top`. Only `all` is supported; per-face textures are not "
       "implemented yet."},
      {"textures without all", "textures = {}",
       "register_block(\"m:s21\"): `textures` must have an `all` key naming a file, e.g. textures = { all = "
       "\"white.png\" }"},
      {"textures a string", "textures = 'a.png'", "error converting Lua string to table"},
      {"a backslash", "textures = {all = 'blocks\\\\stone.png'}",
       "{whole=false} {mod=\"m\",path=\"blocks/stone.png\"}"},
      {"a leading slash", "textures = {all = '/stone.png'}",
       "register_block(\"m:s24\"): texture path `/stone.png` is absolute. Paths are relative to your mod's own "
       "directory."},
      {"a leading backslash", "textures = {all = '\\\\stone.png'}",
       "register_block(\"m:s25\"): texture path `\\stone.png` is absolute. Paths are relative to your mod's own "
       "directory."},
      {"a drive", "textures = {all = 'C:stone.png'}",
       "register_block(\"m:s26\"): texture path `C:stone.png` is absolute. Paths are relative to your mod's own "
       "directory."},
      {"a .. segment", "textures = {all = 'a/../../stone.png'}",
       "register_block(\"m:s27\"): texture path `a/../../stone.png` escapes the mod directory. Paths are relative "
       "to your mod's own directory."},
      {"segments . and ...", "textures = {all = './.../stone.png'}",
       "{whole=false} {mod=\"m\",path=\"./.../stone.png\"}"},
      {"spaces only", "textures = {all = ' \\t '}",
       "register_block(\"m:s29\"): texture path ` \t ` is empty. Paths are relative to your mod's own directory."},
      {"a space before the slash", "textures = {all = ' /stone.png'}",
       "{whole=false} {mod=\"m\",path=\" /stone.png\"}"},
      {"a numeric path", "textures = {all = 5}", "{whole=false} {mod=\"m\",path=\"5\"}"},
  };
  // Each row's name is printed beside a failing comparison.
  for (const Row& row : rows) EXPECT_EQ(outcome(row.fields), row.want) << row.name;
}

// Light, flicker, absorption and step sounds, as (fields, stored record or error).
TEST(RegisterBlock, LightAbsorptionAndSounds) {
  // Each row below is one register_block call in a shared VM, reported as its stored rules record
  // or its error.
  LuaVm vm = make_vm();
  // An empty mod gives the calls below a namespace "m" to register into.
  load(vm, "m", "");
  // The counter gives each row a fresh id, l1, l2 and so on.
  int n = 0;
  // Each id is fresh, so the duplicate check never fires; the ids in the expected errors (l2, l13,
  // ...) follow from each row's position in the list.
  const auto outcome = [&](const std::string& fields) {
    const std::string id = "l" + std::to_string(++n);
    const std::string got = error_of(vm, "m", "game.register_block{id = '" + id + "', " + fields + "}");
    // A call whose text lacks the "no error" prefix was refused, and its text is returned as it
    // is.
    if (got.rfind("no error", 0) != 0) return got;
    // A success is reported only as the rules record, since none of these rows sets a texture.
    return entry(vm, "vossik.block_rules", "m:" + id);
  };
  struct Row {
    const char* name;
    const char* fields;
    const char* want;
  };
  // A channel missing from light_emit is stored as 0, and its unknown key `x` is ignored, while an
  // unknown key in `absorbs` is refused. An empty flicker is filled with depth 0.3 and rate 8.0.
  // Rate 30 and depth -0 are accepted at the ends of their ranges. `flicker = 'x'` fails
  // conversion before light_emit = 1 is read. A missing absorbs.rate counts as 0 and is refused.
  // `becomes` goes through `named_block`, and `fluid` is stored as written. Sounds without `step`
  // store nothing.
  const std::vector<Row> rows = {
      {"only red", "light_emit = {r = 15, x = 99}", "{light_emit={b=0,g=0,r=15},whole=false}"},
      {"green 16", "light_emit = {g = 16}", "register_block(\"l2\"): light_emit.g must be 0..=15, got 16"},
      {"blue -1", "light_emit = {b = -1}", "register_block(\"l3\"): light_emit.b must be 0..=15, got -1"},
      {"a channel not a number", "light_emit = {r = 3, g = 'x'}", "error converting Lua string to i64"},
      {"light_emit not a table", "light_emit = 15", "error converting Lua integer to table"},
      {"flicker without light", "flicker = {}",
       "register_block(\"l6\"): `flicker` needs `light_emit`; there is no light to flicker"},
      {"an empty flicker", "light_emit = {}, flicker = {}",
       "{flicker={depth=0.3,rate=8.0},light_emit={b=0,g=0,r=0},whole=false}"},
      {"rate 0.5", "light_emit = {r = 1}, flicker = {rate = 0.5}",
       "register_block(\"l8\"): flicker.rate must be 1..=30 steps a second, got 0.5"},
      {"rate 30 and depth -0", "light_emit = {r = 1}, flicker = {rate = 30, depth = -0.0}",
       "{flicker={depth=-0.0,rate=30.0},light_emit={b=0,g=0,r=1},whole=false}"},
      {"depth 1.5", "light_emit = {r = 1}, flicker = {depth = 1.5}",
       "register_block(\"l10\"): flicker.depth must be 0..=1, got 1.5"},
      {"depth NaN", "light_emit = {r = 1}, flicker = {depth = 0/0}",
       "register_block(\"l11\"): flicker.depth must be 0..=1, got NaN"},
      {"flicker read before light_emit", "light_emit = 1, flicker = 'x'", "error converting Lua string to table"},
      {"absorbs without a rate", "absorbs = {becomes = 'damp'}",
       "register_block(\"l13\"): absorbs.rate must be 1..=27, got 0. It is how many of a block's 27 cells this "
       "drinks per fluid tick; zero is a block that does not absorb, which is what leaving `absorbs` out says."},
      {"rate 28", "absorbs = {rate = 28}",
       "register_block(\"l14\"): absorbs.rate must be 1..=27, got 28. It is how many of a block's 27 cells this "
       "drinks per fluid tick; zero is a block that does not absorb, which is what leaving `absorbs` out says."},
      {"a key fluids", "absorbs = {rate = 1, fluids = 'water'}",
       "register_block(\"l15\"): unknown absorbs field `fluids`"},
      {"a numeric key", "absorbs = {rate = 1, [1] = 'x'}", "register_block(\"l16\"): unknown absorbs field `1`"},
      {"a rate below 0", "absorbs = {rate = -1}", "error converting Lua integer to u32 (out of range)"},
      {"rate, becomes and fluid", "absorbs = {rate = 3, becomes = 'damp_dirt', fluid = 'water:rain'}",
       "{absorbs={becomes=\"m:damp_dirt\",fluid=\"water:rain\",rate=3},whole=false}"},
      {"absorbs not a table", "absorbs = true", "error converting Lua boolean to table"},
      {"a step sound", "sounds = {step = 'crunch'}", "{step_sound=\"m:crunch\",whole=false}"},
      {"another mod's step sound", "sounds = {step = 'other:crunch'}", "{step_sound=\"other:crunch\",whole=false}"},
      {"sounds without step", "sounds = {dig = 'crack'}", "{whole=false}"},
      {"a step that is not text", "sounds = {step = {}}", "error converting Lua table to string"},
  };
  // Each row's name is printed beside a failing comparison.
  for (const Row& row : rows) EXPECT_EQ(outcome(row.fields), row.want) << row.name;
}

// The item is registered first and takes 2, the block takes 3, and the counter is left at 4; only
// the item is marked in "vossik.items".
TEST(MaterialIds, BlocksAndItemsShareOneCounter) {
  // The next lines check that items and blocks draw from one counter.
  LuaVm vm = make_vm();
  // The item is registered before the block, in a single chunk of mod "m".
  load(vm, "m", "coin = game.register_item{id = 'coin'} stone = game.register_block{id = 'stone'}");
  // A second mod, "n", is loaded so the namespace rule can be tested across mods.
  load(vm, "n", "");
  // The item was registered first and got 2; the block followed with 3.
  EXPECT_EQ(eval(vm, "m", "return coin .. ',' .. stone"), "\"2,3\"");
  // The counter holds the id after the last one handed out.
  EXPECT_EQ(named(vm, "vossik.next_material"), "4");
  // Only the item is marked in "vossik.items".
  EXPECT_EQ(named(vm, "vossik.items"), "{m:coin=true}");

  // Duplicates of either kind, and refusals before the allocation, leave the counter.
  check_cases(
      vm,
      {
          {"a block twice", "game.register_block{id = 'stone'}", "block `m:stone` is already registered"},
          {"an item under a block's id", "game.register_item{id = 'm:stone'}", "`m:stone` is already registered"},
          {"a block under an item's id", "game.register_block{id = 'coin'}", "block `m:coin` is already registered"},
          {"an item twice", "game.register_item{id = 'coin', name = 'Coin'}", "`m:coin` is already registered"},
          {"a refused texture", "game.register_block{id = 'tex', textures = {all = '../x.png'}}",
           "register_block(\"m:tex\"): texture path `../x.png` escapes the mod directory. Paths are relative to your "
           "mod's own directory."},
          {"a refused item texture", "game.register_item{id = 'tex', texture = 'C:\\\\x.png'}",
           "register_block(\"m:tex\"): texture path `C:\\x.png` is absolute. Paths are relative to your mod's own "
           "directory."},
      });
  // Mod n is refused by the namespace rule before any duplicate check.
  EXPECT_EQ(error_of(vm, "n", "game.register_block{id = 'm:stone'}"),
            "mod `n` may not register into namespace `m`: a mod owns only its own id as a namespace");
  // The refused texture rows, including the item's (whose error still reads "register_block",
  // since both kinds share `validate_texture_path`), were turned away before allocation, so the
  // counter is still 4.
  EXPECT_EQ(named(vm, "vossik.next_material"), "4");
  // Blocks and items sit together in one table.
  EXPECT_EQ(named(vm, "vossik.blocks"), "{m:coin=2,m:stone=3}");
  // Mod n's `stone` is qualified to "n:stone", so it does not collide with "m:stone" and takes the
  // next id, 4.
  EXPECT_EQ(error_of(vm, "n", "game.register_block{id = 'stone'}"), "no error: 4");
}

// The call below passes allocation and then fails on light_emit.r = 20, after tags and textures
// were given.
TEST(MaterialIds, AFailureAfterTheAllocationKeepsTheIdWithDefaults) {
  // A fresh VM is used, so the claimed id is 2.
  LuaVm vm = make_vm();
  // An empty mod gives the call below a namespace "m".
  load(vm, "m", "");
  EXPECT_EQ(error_of(vm, "m",
                     "game.register_block{id = 'half', tags = {'ore'}, textures = {all = 'h.png'}, "
                     "light_emit = {r = 20}}"),
            "register_block(\"half\"): light_emit.r must be 0..=15, got 20");
  // The id stays claimed as 2 in "vossik.blocks", even though the call failed.
  EXPECT_EQ(named(vm, "vossik.blocks"), "{m:half=2}");
  // Neither the tags nor the texture were written, even though they came before the failing field.
  EXPECT_EQ(named(vm, "vossik.block_rules"), "{}");
  EXPECT_EQ(named(vm, "vossik.block_textures"), "{}");
  // `registered_block_rules` still yields one record for m:half, holding only the defaults, even
  // though "vossik.block_rules" has no entry for it.
  const auto rules = vm.registered_block_rules();
  ASSERT_EQ(rules.size(), 1u);
  vm::BlockRules defaults;
  defaults.block = "m:half";
  EXPECT_EQ(rules[0], defaults);
  EXPECT_TRUE(vm.registered_block_textures().empty());
  // The claimed id blocks a second attempt at the same name.
  EXPECT_EQ(error_of(vm, "m", "game.register_block{id = 'half'}"), "block `m:half` is already registered");
  // The id was spent on the failed call, so the counter moved from 2 to 3.
  EXPECT_EQ(named(vm, "vossik.next_material"), "3");
}

// Item registration: unknown fields are refused with an item-specific text, and that check comes
// before the namespace. The array part and `description` are ignored, and a numeric name is stored
// as text in "vossik.block_rules".
TEST(RegisterItem, RefusalsAndWhatIsStored) {
  // All rows below share one fresh VM, so successful items take ids in order from 2.
  LuaVm vm = make_vm();
  // An empty mod gives the calls below a namespace "m".
  load(vm, "m", "");
  check_cases(
      vm,
      {
          {"no argument", "game.register_item()",
           "bad argument #1 to `register_item`: error converting Lua nil to table"},
          {"no id", "game.register_item{name = 'Sword'}", "register_item: missing required field `id`"},
          {"a boolean id", "game.register_item{id = true}", "register_item: missing required field `id`"},
          {"a block field", "game.register_item{id = 'other:sword', hardness = 1}",
           "register_item(\"other:sword\"): unknown field `hardness`. An item is not a block: it has no hardness, no "
           "drops and no light, because it is never in the world."},
          {"another namespace", "game.register_item{id = 'other:sword'}",
           "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
          {"a texture not text", "game.register_item{id = 'sword', texture = {}}",
           "error converting Lua table to string"},
          {"a plain item", "game.register_item{id = 'b', description = {}, 'array', 7}", "no error: 2"},
          {"with a name", "game.register_item{id = 'm:a', name = 12, texture = 'items\\\\a.png'}", "no error: 3"},
          {"a name that is a table", "game.register_item{id = 'sword', name = {}, texture = 'sword.png'}",
           "error converting Lua table to string"},
          {"the named one again", "game.register_item{id = 'sword'}", "`m:sword` is already registered"},
      });
  // The `sword` row failed after allocation and kept id 4 between the rows for m:a (3) and "the
  // named one again".
  EXPECT_EQ(named(vm, "vossik.blocks"), "{m:a=3,m:b=2,m:sword=4}");
  // The failed `sword` is still marked as an item.
  EXPECT_EQ(named(vm, "vossik.items"), "{m:a=true,m:b=true,m:sword=true}");
  // Only m:a gets a rules entry: an item without a name stores no record, and the `whole=false`
  // default that blocks get is not added.
  EXPECT_EQ(named(vm, "vossik.block_rules"), "{m:a={name=\"12\"}}");
  // Sword's texture was stored even though its name conversion then failed, so for items the
  // texture is written before `name` is read.
  EXPECT_EQ(named(vm, "vossik.block_textures"),
            "{m:a={mod=\"m\",path=\"items/a.png\"},m:sword={mod=\"m\",path=\"sword.png\"}}");
  // The list comes back in the order shown: "m:a", "m:b", "m:sword".
  EXPECT_EQ(vm.registered_items(), (std::vector<std::string>{"m:a", "m:b", "m:sword"}));
  const auto textures = vm.registered_block_textures();
  ASSERT_EQ(textures.size(), 2u);
  // Each texture entry carries the qualified id, the mod and the normalised path.
  EXPECT_EQ(textures[0], (vm::BlockTexture{"m:a", "m", "items/a.png"}));
  // Sword's texture is listed after m:a's.
  EXPECT_EQ(textures[1], (vm::BlockTexture{"m:sword", "m", "sword.png"}));
}

// The counter is pushed to the last id, 65535, so the next registration uses it and leaves the
// counter at 65536.
TEST(MaterialIds, ExhaustionRefusesAndChangesNothing) {
  // A fresh VM is used, so `first` takes 2.
  LuaVm vm = make_vm();
  // One block is registered so the table is not empty when the ids run out.
  load(vm, "m", "game.register_block{id = 'first'}");
  // The counter is set straight to the last id that can be handed out.
  with_registry(vm, "set_next(65535)");
  // The last id is still handed out.
  EXPECT_EQ(error_of(vm, "m", "game.register_block{id = 'last'}"), "no error: 65535");
  // The exhaustion error wins over hardness = -1, so allocation comes before the number checks.
  EXPECT_EQ(error_of(vm, "m", "game.register_block{id = 'one_more', hardness = -1}"),
            "register_block(\"one_more\"): no material id is left; blocks and items share the 65,534 ids 2..=65535");
  // The count 65,534 is 65535 - 2 + 1; items are refused the same way, with their own caller name.
  EXPECT_EQ(error_of(vm, "m", "game.register_item{id = 'm:coin'}"),
            "register_item(\"m:coin\"): no material id is left; blocks and items share the 65,534 ids 2..=65535");
  // Neither refusal moved the counter.
  EXPECT_EQ(named(vm, "vossik.next_material"), "65536");
  // Only the two successful blocks are in the table.
  EXPECT_EQ(named(vm, "vossik.blocks"), "{m:first=2,m:last=65535}");
  // The refused item was not marked.
  EXPECT_EQ(named(vm, "vossik.items"), "{}");
  // No record was written for the refused calls.
  EXPECT_EQ(named(vm, "vossik.block_rules"), "{m:first={whole=false},m:last={whole=false}}");
}

// `a` takes 2 and `b` takes 3 before the counter is moved by hand below.
TEST(MaterialIds, NeverHandsOutATakenIdOrTheEnginesOwn) {
  // A fresh VM is used, so the first two registrations take 2 and 3.
  LuaVm vm = make_vm();
  // One block and one item are registered, taking 2 and 3.
  load(vm, "m", "game.register_block{id = 'a'} game.register_item{id = 'b'}");
  // A counter of 0 is below 2, so claim passes over 0 and 1.
  with_registry(vm, "set_next(0)");
  // From 0, the claim also passes over the taken 2 and 3 and lands on 4.
  EXPECT_EQ(error_of(vm, "m", "game.register_block{id = 'c'}"), "no error: 4");
  // The counter is set back onto an id that is already taken.
  with_registry(vm, "set_next(3)");
  // From 3, both 3 (b) and 4 (c) are taken, so the claim lands on 5.
  EXPECT_EQ(error_of(vm, "m", "game.register_item{id = 'd'}"), "no error: 5");
  // The counter is set to a value that is not a number.
  with_registry(vm, "set_next('x')");
  // A counter that is not a number fails in conversion, and nothing is registered.
  EXPECT_EQ(error_of(vm, "m", "game.register_item{id = 'e'}"), "error converting Lua string to i64");
  // The table holds only the four successful registrations.
  EXPECT_EQ(named(vm, "vossik.blocks"), "{m:a=2,m:b=3,m:c=4,m:d=5}");
}

// After `freeze`, every register call is refused, naming the mod the function was made for, not
// the mod that calls it. The closed check comes after argument conversion (register_item(5)) but
// before field checks (bogus = 1).
TEST(RegistrationWindow, ClosedAfterTheFreezeForTheModTheFunctionWasMadeFor) {
  // A fresh VM is used, so `early` takes 2.
  LuaVm vm = make_vm();
  // Mod a registers `early` while registration is still open.
  load(vm, "a", "game.register_block{id = 'early'}");
  // Mod b starts empty; its env will receive the borrowed function below.
  load(vm, "b", "");
  // Registration closes here for every mod.
  ASSERT_TRUE(vm.freeze());
  // Hand a's register_block to mod b.
  auto handed = binding::protect(vm.lua(), [&](lua_State* L) {
    // The stack holds env a, then its `game` table, then register_block, then env b, then a copy
    // of the function; `lua_setfield` pops the copy into `b.borrowed`.
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("a"));
    lua_getfield(L, -1, "game");
    lua_getfield(L, -1, "register_block");
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("b"));
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "borrowed");
  });
  // The stack work above must have completed without an error.
  ASSERT_TRUE(handed);
  // The borrowed function still answers for mod a.
  EXPECT_EQ(error_of(vm, "b", "borrowed{id = 'late'}"), "mod `a`: registration is closed");
  // The closed check comes before field checks, so `bogus = 1` is never reported.
  EXPECT_EQ(error_of(vm, "b", "game.register_block{id = 'late', bogus = 1}"), "mod `b`: registration is closed");
  // Items are closed in the same way.
  EXPECT_EQ(error_of(vm, "b", "game.register_item{id = 'late'}"), "mod `b`: registration is closed");
  // Argument conversion comes before the closed check.
  EXPECT_EQ(error_of(vm, "b", "game.register_item(5)"),
            "bad argument #1 to `register_item`: error converting Lua integer to table");
  // Only the block from before the freeze is registered.
  EXPECT_EQ(named(vm, "vossik.blocks"), "{a:early=2}");
  // Lookups still answer after the freeze.
  EXPECT_EQ(eval(vm, "b", "return game.get_block_id('a:early')"), "2");
}

// Each of these calls repeats native work over a table the mod built once; the work is
// charged to the call, so it ends with the budget error rather than running on.
TEST(RegistrationBudget, NativeWalksAreCharged) {
  // A fresh VM is used, so the first block, b1, takes id 2.
  LuaVm vm = make_vm();
  // The setup builds a 20,000-entry array part, a list of 20,000 tags, a million-character id, 500
  // tagged blocks for `tagged` to walk, and one block with 20,000 tags. Field names are walked
  // before the duplicate check, so even a repeated `wide` walks all 20,000 entries each turn.
  // `tags.id` changes each turn, so the call gets past allocation and walks the full tag list.
  load(vm, "m", R"lua(
    wide = {id = 'wide'}
    for i = 1, 20000 do wide[i] = i end
    tags = {id = 'tags', tags = {}}
    for i = 1, 20000 do tags.tags[i] = 't' end
    long_id = {id = string.rep('x', 1000000)}
    for i = 1, 500 do game.register_block{id = 'b' .. i, tags = {'a', 'b', 'c'}} end
    tagged_block = game.register_block{id = 'many_tags', tags = tags.tags}
  )lua");
  // Each body runs in a loop far longer than the budget allows; `n` counts the turns made.
  const std::vector<std::pair<const char*, const char*>> bodies = {
      {"a spec with a wide array part", "pcall(game.register_block, wide)"},
      {"an item spec with a wide array part", "pcall(game.register_item, wide)"},
      {"a long tag list", "tags.id = 't' .. i pcall(game.register_block, tags)"},
      {"a long id", "pcall(game.register_block, long_id)"},
      {"tagged over many blocks", "game.tagged('none')"},
      {"tags of a long list", "game.tags(tagged_block)"},
      {"a long id looked up", "pcall(game.get_block_id, long_id.id)"},
  };
  // The raw Lua state of the VM is used to load and arm the loops below.
  lua_State* L = vm.lua();
  // Each body gets a fresh chunk and a fresh count of turns.
  for (const auto& [name, body] : bodies) {
    // `n = i` at the start of each turn leaves in `n` the number of turns begun before the budget
    // ran out.
    const std::string source = std::string("n = 0 for i = 1, 1e7 do n = i ") + body + " end";
    // `load_text` compiles the loop as a chunk named "loop".
    ASSERT_TRUE(binding::load_text(L, source, "=loop")) << name;
    // The chunk's first upvalue is its `_ENV`, so setting it to mod m's environment makes `wide`,
    // `tags`, `n` and `game` resolve there.
    lua_rawgeti(L, LUA_REGISTRYINDEX, vm.environments().at("m"));
    lua_setupvalue(L, -2, 1);
    // The chunk runs with no arguments and no results under the armed call.
    auto ran = vm.call_armed(0, 0, 2'000'000);
    // The loop must end in an error rather than run to its end.
    ASSERT_FALSE(ran) << name;
    // That error must be classed as a budget overrun for mod m's "loop" chunk.
    EXPECT_EQ(LuaVm::classify(ran.error(), "m", "loop").kind(), ScriptError::Kind::BudgetExceeded)
        << name << ": " << ran.error().text();
    // Charged, the work runs out after a few dozen turns, and the turns made in the grace
    // the budget gives code that catches its error stay in the hundreds. Uncharged, only
    // the charge for each caught error (or the CPU time limit) would stop the loop, some
    // thousands of turns later.
    const std::string turns = eval(vm, "m", "return n");
    // The cap of 1000 sits between the hundreds that charged walks allow and the thousands that
    // uncharged ones would reach.
    EXPECT_LE(std::stol(turns), 1000) << name;
  }
  // The VM still answers after the seven budget errors, and the first block set up above, b1,
  // holds id 2.
  EXPECT_EQ(eval(vm, "m", "return game.block_of(2)"), "\"m:b1\"");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
