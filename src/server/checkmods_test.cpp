/*
 * Tests the mods check from both ends. `check` and `report_and_code` run over temporary mod
 * directories written by `write_mod`, and their printed text is compared line by line.
 * `check_host` and `cross_check` run over hosts or id lists that were changed by hand after
 * loading. A table of cases drives the end-to-end test: each row names a setup, then either the
 * refusal text or the two expected streams. Hosts for the lower-level tests come from `load`,
 * which uses the check's own memory limit and instruction budget, and `poke` edits their Lua
 * registry before the check sees them.
 */
#include "server/checkmods.hpp"

#include <lua.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/modload/test_support.hpp"
#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/test_paths.hpp"

namespace vossik_server::checkmods {
namespace {

using vossik_core::modload::testing::TempDir;
namespace material = vossik_core::material;

// The closing line printed on err after the failure list, shared by every case that fails.
const std::string FAILED_LINE =
    "FAILED \u2014 these mods would be silently disabled on a live server (charter rule 10), which is exactly what "
    "this command exists to surface.\n";
// Printed on out whenever no block was registered; in the empty-directory case it comes before the
// no-mods warning.
const std::string NO_BLOCKS = "  warning: no blocks registered; this mod set has no placeable content\n";

// Writes `{id}/mod.toml` with the id doubling as the name and version 1.0.0, which is why loaded
// mods print as "{id} 1.0.0". `extra` appends further manifest lines such as depends, conflicts or
// reference.
void write_mod(const TempDir& dir, const std::string& id, const std::string& init, const std::string& extra = "") {
  dir.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n" + extra);
  dir.write(id + "/init.lua", init);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Each search restarts after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Printed {
  std::string out;
  std::string err;
  bool failed;
};

// Runs the printer on string streams, so both outputs and its failure answer can be compared as
// text.
Printed print(const std::filesystem::path& dir, const CheckReport& report) {
  std::ostringstream out;
  std::ostringstream err;
  const bool failed = report_and_code(dir, report, out, err);
  return {out.str(), err.str(), failed};
}

// One directory per row, checked and printed; "{dir}" in the expected texts stands for the
// directory checked.
struct Case {
  const char* name;
  std::function<std::filesystem::path(const TempDir&)> setup;
  std::string error;  // when not empty, check refuses with this text
  std::string out;
  std::string err;
};

TEST(CheckMods, ChecksAndPrintsEachKindOfModSet) {
  const auto root = [](const TempDir& d) { return d.path(); };
  const std::vector<Case> cases = {
      {"a missing path", [](const TempDir& d) { return d.path() / "nowhere"; }, "no such directory: `{dir}`", "", ""},
      {"a file", [](const TempDir& d) { return d.write("mods.txt", "not a directory"); }, "`{dir}` is not a directory",
       "", ""},
      {"an empty directory passes with two warnings in order", root, "",
       "checking mods in `{dir}`\n  no mods loaded\n" + NO_BLOCKS + "  warning: no mods found under `{dir}`\nOK\n", ""},
      {"an init error fails its mod, which stays listed",
       [](const TempDir& d) {
         // `broken` depends on `base`, so `base` loads first. The init error fails `broken`, while
         // base's block still registers as id 2.
         write_mod(d, "base", "game.register_block{id = 'stone'}");
         write_mod(d, "broken", "error('boom')", "depends = [\"base\"]\n");
         return d.path();
       },
       "",
       "checking mods in `{dir}`\n  2 mod(s) loaded, in order:\n    base 1.0.0\n    broken 1.0.0\n"
       "  1 block(s) registered:\n    base:stone (id 2)\n",
       "  1 mod(s) FAILED:\n    broken: mod `broken` errored in init.lua\n" + FAILED_LINE},
      {"a failing first tick is named by its mod",
       [](const TempDir& d) {
         // The expected failure shows that the check's single tick runs with dt of 1; any other
         // value would make this handler return quietly.
         write_mod(d, "ticker", "game.register_on_tick(function(dt) if dt == 1 then error('tick') end end)");
         return d.path();
       },
       "", "checking mods in `{dir}`\n  1 mod(s) loaded, in order:\n    ticker 1.0.0\n" + NO_BLOCKS,
       "  1 mod(s) FAILED:\n    ticker: failed on its first tick: mod `ticker` errored in on_tick\n" + FAILED_LINE},
      {"three blocks are shown with ids 2, 3 and 4 in the host's order",
       [](const TempDir& d) {
         write_mod(d, "rock", "for _, id in ipairs{'granite', 'basalt', 'chalk'} do game.register_block{id = id} end");
         return d.path();
       },
       "",
       "checking mods in `{dir}`\n  1 mod(s) loaded, in order:\n    rock 1.0.0\n  3 block(s) registered:\n"
       "    rock:granite (id 2)\n    rock:basalt (id 3)\n    rock:chalk (id 4)\nOK\n",
       ""},
      {"a reference mod standing aside is reported",
       [](const TempDir& d) {
         // A reference mod that another mod conflicts with stands aside, so only my_ui is listed
         // as loaded, and the stand-aside line follows it.
         write_mod(d, "core_ui", "", "reference = true\n");
         write_mod(d, "my_ui", "", "conflicts = [\"core_ui\"]\n");
         return d.path();
       },
       "",
       "checking mods in `{dir}`\n  1 mod(s) loaded, in order:\n    my_ui 1.0.0\n"
       "  reference mod `core_ui` stood aside for `my_ui`\n" +
           NO_BLOCKS + "OK\n",
       ""},
      {"a resolution failure stops the check with its cause",
       [](const TempDir& d) {
         // a and b each depend on the other, so resolution fails as a whole and `check` answers
         // the error text instead of a report.
         write_mod(d, "a", "", "depends = [\"b\"]\n");
         write_mod(d, "b", "", "depends = [\"a\"]\n");
         return d.path();
       },
       "could not resolve mod dependencies\n  caused by: dependency cycle: a -> b -> a", "", ""},
  };
  // Each row gets a fresh temporary directory; `{dir}` in the expected texts becomes the path
  // exactly as `check` was given it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = c.setup(dir);
    const auto shown = path.string();
    auto report = check(path);
    // Rows with an error text expect a refusal and never reach the printer.
    if (!c.error.empty()) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error(), replace_all(c.error, "{dir}", shown));
      continue;
    }
    ASSERT_TRUE(report) << report.error();
    const auto printed = print(path, *report);
    EXPECT_EQ(printed.out, replace_all(c.out, "{dir}", shown));
    EXPECT_EQ(printed.err, c.err);
    // A report fails exactly when something went to err. Both the printer's answer and `passed`
    // are therefore checked against whether the err text is empty.
    EXPECT_EQ(printed.failed, !c.err.empty());
    EXPECT_EQ(report->passed(), c.err.empty());
  }
}

// Loads the directory with the same memory limit and instruction budget the check uses. A failed
// load throws with the whole error chain, so the test stops with the reason.
vossik_core::script::host::ModHost load(const TempDir& dir) {
  auto loaded = vossik_core::script::host::ModHost::load_selected_with_options(dir.path(), MEMORY_LIMIT,
                                                                               INSTRUCTION_BUDGET, std::nullopt, {});
  if (!loaded) throw std::runtime_error(vossik_core::display_chain(loaded.error()));
  return std::move(*loaded);
}

// Runs `source` in the host's Lua state with the registry at hand as `reg`, outside every mod.
void poke(vossik_core::script::lua_vm::LuaVm& vm, const std::string& source) {
  // The registry table is published as the global `reg`, which lets test source reach the host's
  // internal tables such as `vossik.blocks`.
  lua_State* L = vm.lua();
  lua_pushvalue(L, LUA_REGISTRYINDEX);
  lua_setglobal(L, "reg");
  // A failed ASSERT in a void helper returns only from the helper; the calling test goes on.
  ASSERT_TRUE(vossik_core::script::binding::load_text(L, source, "=poke"));
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK) << lua_tostring(L, -1);
}

TEST(CheckMods, ABlockUnderAnIdTheEngineWouldNotGiveFailsAndTheOthersAreStillChecked) {
  TempDir dir;
  write_mod(dir, "rock", "for _, id in ipairs{'granite', 'basalt', 'chalk'} do game.register_block{id = id} end");
  auto host = load(dir);
  // The host's table says basalt is 7: the engine would give it 3, and chalk then 4.
  poke(host.vm, "reg['vossik.blocks']['rock:basalt'] = 7");
  // In host order, granite is 2, chalk 4 and basalt 7. A fresh registry gives granite 2, chalk 3
  // and basalt 4, so granite matches and the other two fail, each naming both ids.
  const auto report = check_host(host, dir.path());
  // Blocks are listed in the host's id order, which after the edit puts basalt last.
  EXPECT_EQ(report.blocks, (std::vector<std::string>{"rock:granite", "rock:chalk", "rock:basalt"}));
  ASSERT_EQ(report.failed.size(), 2u);
  EXPECT_EQ(report.failed[0], (std::pair<std::string, std::string>{
                                  "rock:chalk",
                                  "the engine would assign id 3 but the script VM handed out 4 \u2014 every block this "
                                  "mod places would be the wrong material"}));
  EXPECT_EQ(report.failed[1], (std::pair<std::string, std::string>{
                                  "rock:basalt",
                                  "the engine would assign id 4 but the script VM handed out 7 \u2014 every block this "
                                  "mod places would be the wrong material"}));
}

TEST(CheckMods, CrossCheckNamesEveryRefusal) {
  CheckReport report;
  material::Registry registry;
  // Trace: m:a gets 2, as the host said. engine:air is refused and takes no id. m:b would get 3,
  // but the host said 5. m:c then gets 4, which matches, so there are only two failures.
  cross_check({{"m:a", 2}, {"engine:air", 3}, {"m:b", 5}, {"m:c", 4}}, registry, report);
  EXPECT_EQ(report.blocks, (std::vector<std::string>{"m:a", "engine:air", "m:b", "m:c"}));
  using Failure = std::pair<std::string, std::string>;
  EXPECT_EQ(
      report.failed,
      (std::vector<Failure>{{"engine:air", "`engine:air` is reserved by the engine and cannot be registered"},
                            {"m:b",
                             "the engine would assign id 3 but the script VM handed out 5 \u2014 every block this mod "
                             "places would be the wrong material"}}))
      << "m:c, after the mismatch, still gets the id the host gave it";
}

TEST(CheckMods, CrossCheckReportsAnExhaustedIdSpace) {
  material::Registry registry;
  // Registers filler names from the registry's current size up to MAX_MATERIALS, so no id is left
  // for the mod's block.
  for (std::size_t i = registry.size(); i < material::MAX_MATERIALS; ++i) {
    ASSERT_TRUE(registry.register_name("fill:" + std::to_string(i)));
  }
  CheckReport report;
  cross_check({{"m:late", 2}}, registry, report);
  ASSERT_EQ(report.failed.size(), 1u);
  // The reason names the entry count at which the registry ran out.
  EXPECT_EQ(report.failed[0].second, "material id space exhausted at 65536 entries");
}

TEST(CheckMods, AFailedFreezeEndsTheCheckWithoutBlocksOrWarnings) {
  TempDir dir;
  write_mod(dir, "rock", "game.register_block{id = 'granite'}");
  auto host = load(dir);
  // Drop the window flag and fill the state to its limit, so closing the window cannot
  // allocate the flag again.
  poke(host.vm, "reg['vossik.frozen'] = nil");
  lua_State* L = host.vm.lua();
  // Collecting first makes the measured room what the state can really still allocate.
  lua_gc(L, LUA_GCCOLLECT);
  const auto room = host.vm.memory_limit() - host.vm.memory_used();
  // Charges the whole remaining room as native memory, so the state counts as full; the charge is
  // released after the check.
  vossik_core::script::lua_vm::charge_native_unchecked(L, room);
  // Whether the flag's own slot is free again depends on how the registry is laid out: take
  // every slot that needs no growing with number keys (which allocate nothing), so that setting
  // the flag must grow the table, which the full state refuses.
  for (int i = 0; i < 100'000; ++i) {
    // The callback stores its number argument as a registry key. Under pcall, an allocation
    // failure only makes the call fail, and its error message is popped.
    lua_pushcfunction(L, [](lua_State* s) {
      lua_pushvalue(s, 1);
      lua_pushboolean(s, 1);
      lua_rawset(s, LUA_REGISTRYINDEX);
      return 0;
    });
    // Non-integer numbers never go to a Lua table's array part, so these keys take hash slots,
    // where the flag's string key would also go.
    lua_pushnumber(L, i + 0.5);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
  }
  // A failed call shrinks the stack it grew, which gives back a little room; take that too, or
  // the flag's key string may fit after all.
  const auto given_back = host.vm.memory_limit() - host.vm.memory_used();
  vossik_core::script::lua_vm::charge_native_unchecked(L, given_back);
  const auto report = check_host(host, dir.path());
  vossik_core::script::lua_vm::release_native(L, room + given_back);
  // A failed freeze leaves the host open and ends check_host before the tick and the cross-check,
  // hence no blocks and no warnings.
  EXPECT_FALSE(host.frozen);
  EXPECT_TRUE(report.blocks.empty());
  EXPECT_TRUE(report.warnings.empty());
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].first, "<freeze>");
  EXPECT_EQ(report.failed[0].second, "could not initialise the lua54 script VM");

  const auto printed = print(dir.path(), report);
  // Out stops after the loaded list, with no block lines and no OK; the failure itself goes to
  // err.
  EXPECT_EQ(printed.out,
            "checking mods in `" + dir.path().string() + "`\n  1 mod(s) loaded, in order:\n    rock 1.0.0\n");
  EXPECT_TRUE(printed.failed);
}

TEST(CheckMods, TheBundledExampleModsPass) {
  // Checks the examples directory of the source tree through the same `check` the command line
  // uses.
  const auto dir = std::filesystem::path(vossik_test::source_dir()) / "examples" / "mods";
  auto report = check(dir);
  ASSERT_TRUE(report) << report.error();
  const auto printed = print(dir, *report);
  EXPECT_EQ(printed.err, "");
  EXPECT_FALSE(printed.failed);
  // Besides passing, the examples must register at least one block.
  EXPECT_FALSE(report->blocks.empty());
}

}  // namespace
}  // namespace vossik_server::checkmods
