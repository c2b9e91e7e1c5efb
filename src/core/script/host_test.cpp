/*
 * Tests the mod host end to end by writing mods into a temporary directory and loading them. The
 * cases cover load order and the disabling of a failing mod, selection and the Scan, ReadEntry and
 * Resolve errors, world options, and reference mods that stand aside. A parameterized suite places
 * one hostile entry script between two ordinary mods. Each hostile mod must be disabled with the
 * expected error kind while its neighbours load, and the VM must still run code and give back the
 * memory the mod held.
 */
#include "core/script/host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/modload/test_support.hpp"
#include "core/script/budget.hpp"
#include "core/test_support/log_capture.hpp"

namespace vossik_core::script::host {
namespace {

using modload::testing::TempDir;

// 256 MiB of Lua memory and 20 million budget units for each armed call.
constexpr std::uint64_t MEMORY_LIMIT = 256ull * 1024 * 1024;
constexpr std::uint32_t BUDGET = 20'000'000;

using Capture = vossik_core::test_support::LogCapture;
using vossik_core::test_support::log_lines;

// A mod `id` in `dir` with the given entry script and extra manifest lines.
void write_mod(const TempDir& dir, const std::string& id, const std::string& init, const std::string& extra = "") {
  // The smallest manifest: id, name and version, with `extra` appended for dependencies, options
  // or flags.
  dir.write(id + "/mod.toml", "id = \"" + id + "\"\nname = \"" + id + "\"\nversion = \"1.0.0\"\n" + extra);
  dir.write(id + "/init.lua", init);
}

// Every mod appends its id to a list shared through the string library, so the order in
// which mods ran can be read back.
std::string record(const std::string& id) { return "string.order = (string.order or '') .. '" + id + ",'\n"; }

// Compiles `source` as a chunk named "=probe" and runs it armed with the default budget. Returns
// its one result as text, "nil", the error text, or "does not compile". It empties the stack
// afterwards.
std::string eval(lua_vm::LuaVm& vm, const std::string& source) {
  lua_State* L = vm.lua();
  if (!binding::load_text(L, source, "=probe")) return "does not compile";
  auto called = vm.call_armed(0, 1);
  if (!called) return called.error().text();
  std::string out = lua_isnil(L, -1) ? "nil" : lua_tostring(L, -1);
  lua_settop(L, 0);
  return out;
}

std::expected<ModHost, HostError> load(const TempDir& dir,
                                       const std::optional<std::vector<std::string>>& selection = std::nullopt,
                                       const std::vector<std::pair<std::string, std::string>>& given = {}) {
  return ModHost::load_selected_with_options(dir.path(), MEMORY_LIMIT, BUDGET, selection, given);
}

// Dependencies force base first and zed after broken. The broken mod recorded its id before it
// raised, and those effects stay: "broken," appears in the order.
TEST(ModHost, LoadsInOrderAndDisablesAFailingMod) {
  TempDir dir;
  write_mod(dir, "base", record("base"));
  write_mod(dir, "aaa", record("aaa"), "depends = [\"base\"]\n");
  write_mod(dir, "broken", record("broken") + "error('nope')", "depends = [\"base\"]\n");
  write_mod(dir, "zed", record("zed") + "assert(game.mod_id == 'zed')", "depends = [\"broken\"]\n");
  Capture capture;
  auto host = load(dir);
  ASSERT_TRUE(host) << display_chain(host.error());
  std::vector<std::string> order;
  for (const auto& mod : host->resolved.mods) order.push_back(mod.id);
  EXPECT_EQ(order, (std::vector<std::string>{"base", "aaa", "broken", "zed"}));
  // Zed ran even though its dependency failed, and it saw its own id in `game.mod_id`.
  EXPECT_EQ(eval(host->vm, "return string.order"), "base,aaa,broken,zed,");
  ASSERT_EQ(host->failures.size(), 1u);
  EXPECT_EQ(host->failures[0].first, "broken");
  const auto* runtime = host->failures[0].second.get_if<vm::ScriptError::Runtime>();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->context, "init.lua");
  EXPECT_EQ(host->vm.faulted_mods(), std::vector<std::string>{"broken"});
  EXPECT_FALSE(host->frozen);
  // Faulting released the broken mod's environment, while zed's is still held.
  EXPECT_EQ(host->vm.environments().count("broken"), 0u);
  EXPECT_EQ(host->vm.environments().count("zed"), 1u);

  // Exactly one disable line is logged, at ERROR level, with the mod id field and the classified
  // message.
  std::vector<std::string> errors;
  for (const auto& line : log_lines()) {
    if (line.find("mod failed to load and is disabled; the rest of the set continues") != std::string::npos) {
      errors.push_back(line);
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("mod_id=broken"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("mod `broken` errored in init.lua"), std::string::npos) << errors[0];

  // Dependencies were noted before each mod loaded.
  lua_State* L = host->vm.lua();
  // vossik.deps.zed.broken is true, which shows that note_dependencies ran for zed.
  binding::push_named(L, "vossik.deps");
  lua_getfield(L, -1, "zed");
  lua_getfield(L, -1, "broken");
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);
}

TEST(ModHost, SelectionAndLoadFailures) {
  TempDir dir;
  write_mod(dir, "one", record("one"));
  write_mod(dir, "two", record("two"));
  {
    // "ghost" names no mod and is ignored, so only "two" loads.
    auto host = load(dir, std::vector<std::string>{"two", "ghost"});
    ASSERT_TRUE(host);
    ASSERT_EQ(host->resolved.mods.size(), 1u);
    EXPECT_EQ(eval(host->vm, "return string.order"), "two,");
  }
  {
    // An empty selection is not an error: the load succeeds with no mods.
    auto host = load(dir, std::vector<std::string>{});
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->resolved.mods.empty());
  }
  // An entry script that is not UTF-8 ends the whole load.
  dir.write("two/init.lua", "x = '\xff'");
  auto bad = load(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HostError::Kind::ReadEntry);
  EXPECT_EQ(display_chain(bad.error()), "could not read `" + (dir.path() / "two/init.lua").string() +
                                            "`\n  caused by: stream did not contain valid UTF-8");
  // A missing dependency fails the resolve; a directory that cannot be listed, the scan.
  write_mod(dir, "needy", "", "depends = [\"absent\"]\n");
  // Only "needy" is kept, and its dependency "absent" does not exist, so the resolve fails.
  auto unresolved = load(dir, std::vector<std::string>{"needy"});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind(), HostError::Kind::Resolve);
  EXPECT_EQ(unresolved.error().message(), "could not resolve mod dependencies");

  // A directory that does not exist fails at the scan, before anything else.
  auto missing = ModHost::load_selected_with_options(dir.path() / "nowhere", MEMORY_LIMIT, BUDGET, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HostError::Kind::Scan);
  EXPECT_EQ(missing.error().message(), "could not read mods from `" + (dir.path() / "nowhere").string() + "`");
}

// Alpha declares a choice option and a toggle. The given list holds two values for alpha:size, of
// which the first ("small") wins, and a key for an option beta never declared, which is ignored.
// Rivers falls back to its default and resolves to Toggle{true}.
TEST(ModHost, WorldOptionsAreResolvedAndReadable) {
  TempDir dir;
  write_mod(dir, "alpha", "size = game.world_option('alpha:size') rivers = game.world_option('alpha:rivers')",
            "[[world_option]]\nid = \"size\"\nname = \"Size\"\noptions = [\"small\", \"large\"]\ndefault = 2\n"
            "[[world_option]]\nid = \"rivers\"\nname = \"Rivers\"\ndefault = 1\n");
  write_mod(dir, "beta", "other = game.world_option('alpha:size') bare = game.world_option('size')");
  auto host = load(dir, std::nullopt, {{"alpha:size", "small"}, {"alpha:size", "large"}, {"beta:ghost", "1"}});
  ASSERT_TRUE(host) << display_chain(host.error());
  using Value = modload::manifest::WorldOptionValue;
  ASSERT_EQ(host->world_options.size(), 2u);
  EXPECT_EQ(host->world_options[0], (std::pair<std::string, Value>{"alpha:size", Value{Value::Choice{"small"}}}));
  EXPECT_EQ(host->world_options[1], (std::pair<std::string, Value>{"alpha:rivers", Value{Value::Toggle{true}}}));
  // Reads a global from a mod's own environment, found through its registry reference.
  auto env = [&](const char* mod, const char* expr) {
    lua_State* L = host->vm.lua();
    lua_rawgeti(L, LUA_REGISTRYINDEX, host->vm.environments().at(mod));
    lua_getfield(L, -1, expr);
    std::string out = lua_isnil(L, -1) ? "nil" : luaL_tolstring(L, -1, nullptr);
    lua_settop(L, 0);
    return out;
  };
  EXPECT_EQ(env("alpha", "size"), "small");
  EXPECT_EQ(env("alpha", "rivers"), "true");
  EXPECT_EQ(env("beta", "other"), "small");
  // Another mod can read alpha's option only by its full key; the bare option id finds nothing.
  EXPECT_EQ(env("beta", "bare"), "nil");
}

// core_ui is a reference mod that my_ui conflicts with, so it stands aside. Its script never runs,
// its world option is never produced, and only core_base stays marked as a reference mod.
TEST(ModHost, AReferenceModStandsAsideAndAKeptOneIsMarked) {
  TempDir dir;
  const std::string option = "[[world_option]]\nid = \"look\"\nname = \"Look\"\ndefault = 1\n";
  write_mod(dir, "core_ui", record("core_ui"), "reference = true\n" + option);
  write_mod(dir, "my_ui", record("my_ui"), "conflicts = [\"core_ui\"]\n");
  write_mod(dir, "core_base", record("core_base"), "reference = true\n");
  Capture capture;
  auto host = load(dir);
  ASSERT_TRUE(host) << display_chain(host.error());
  EXPECT_EQ(eval(host->vm, "return string.order"), "core_base,my_ui,");
  EXPECT_TRUE(host->world_options.empty());
  EXPECT_EQ(host->vm.reference_mods(), (std::set<std::string>{"core_base"}));
  std::size_t asides = 0;
  for (const auto& line : log_lines()) {
    if (line.find("a reference mod stood aside for the mod that replaces it") != std::string::npos) {
      ++asides;
      EXPECT_NE(line.find("reference=core_ui"), std::string::npos) << line;
      EXPECT_NE(line.find("replaced_by=my_ui"), std::string::npos) << line;
    }
  }
  // One aside line is logged, naming both the reference mod and the mod that replaced it.
  EXPECT_EQ(asides, 1u);
}

// A hostile mod between two ordinary ones: it is disabled with its own error, the mods
// around it load, and the VM goes on running code.
struct Hostile {
  const char* id;
  const char* init;
  // The error kind the hostile mod must be disabled with.
  vm::ScriptError::Kind kind;
  // When null, only the kind is checked.
  const char* detail;  // part of a Runtime detail
  // The CPU time after which the host stops a call whatever its count. A mod that is about
  // another limit and reaches it through costly native work gets one far above that work's
  // cost, so that the limit it is about comes first however loaded the machine: paging in
  // hundreds of MiB under the sanitizers has taken longer than the usual limit.
  std::chrono::nanoseconds cpu_limit = budget::CPU_TIME_LIMIT;
};

class HostileMod : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileMod, IsDisabledAndTheRestLoads) {
  const Hostile& h = GetParam();
  TempDir dir;
  write_mod(dir, "aaa_first", record("aaa_first"));
  write_mod(dir, h.id, h.init);
  // The last mod allocates a thousand tables to show that allocation still works after the hostile
  // mod.
  write_mod(dir, "zzz_last", record("zzz_last") + "local t = {} for i = 1, 1000 do t[i] = {} end");
  Capture capture;
  auto host = ModHost::load_selected_with_options(dir.path(), MEMORY_LIMIT, BUDGET, std::nullopt, {}, h.cpu_limit);
  ASSERT_TRUE(host) << display_chain(host.error());
  ASSERT_EQ(host->failures.size(), 1u);
  EXPECT_EQ(host->failures[0].first, h.id);
  const vm::ScriptError& error = host->failures[0].second;
  EXPECT_EQ(error.kind(), h.kind) << error.debug();
  if (h.detail != nullptr) {
    const auto* runtime = error.get_if<vm::ScriptError::Runtime>();
    ASSERT_NE(runtime, nullptr);
    EXPECT_NE(runtime->detail.find(h.detail), std::string::npos) << runtime->detail;
  }
  EXPECT_EQ(host->vm.faulted_mods(), std::vector<std::string>{h.id});
  EXPECT_EQ(eval(host->vm, "return string.order"), "aaa_first,zzz_last,");
  // 100 × 100 = 10000: the VM still runs ordinary code after the hostile mod.
  EXPECT_EQ(eval(host->vm, "local t = {} for i = 1, 100 do t[i] = i * i end return tostring(t[100])"), "10000");
  // What the mod held is garbage once it is stopped.
  EXPECT_EQ(eval(host->vm, "collectgarbage() return 'collected'"), "collected");
  // After a full collection the hostile mod's memory is given back; a hoarder that reached 256 MiB
  // must not leave 16 MiB behind.
  EXPECT_LT(host->vm.memory_used(), 16ull * 1024 * 1024);
  std::size_t disabled = 0;
  for (const auto& line : log_lines()) {
    if (line.find("mod failed to load and is disabled") != std::string::npos) {
      ++disabled;
      // Each disable line carries the same error message the failure records.
      EXPECT_NE(line.find(fmt::format("error={}", error.message())), std::string::npos) << line;
    }
  }
  EXPECT_EQ(disabled, 1u);
}

using Kind = vm::ScriptError::Kind;
// The cases are: loops that end on the budget, even when wrapped in pcall or run inside a
// coroutine whose error is raised again. Strings that pass the memory limit: 1 << 30 bytes is 1
// GiB against 256 MiB. A repeat of 2^16 × 2^48 bytes, which passes the string size bound and is
// refused before any allocation. Plus Lua recursion and an __index chain that overflow the stacks.
// Each test is named after its mod id.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, HostileMod,
    ::testing::Values(
        Hostile{"endless", "while true do end", Kind::BudgetExceeded, nullptr},
        Hostile{"catcher", "while true do pcall(function() while true do end end) end", Kind::BudgetExceeded, nullptr},
        // Strings of 64 MiB until the 256 MiB limit refuses one, well within the count: the
        // allocations are charged about 17 of the 20 million units.
        Hostile{"hoarder",
                "local big = string.rep(string.rep('x', 1 << 16), 1 << 10) "
                "local t = {} for i = 1, 1e9 do t[i] = big .. i end",
                Kind::OutOfMemory, nullptr, std::chrono::minutes(5)},
        Hostile{"repeater", "local s = string.rep('x', 1 << 30)", Kind::OutOfMemory, nullptr},
        Hostile{"overlong", "local s = string.rep(string.rep('x', 1 << 16), 1 << 48)", Kind::Runtime,
                "resulting string too large"},
        Hostile{"recursive", "local function f(n) return 1 + f(n + 1) end f(1)", Kind::Runtime, "stack overflow"},
        Hostile{"metaloop", "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) local x = t.x",
                Kind::Runtime, "C stack overflow"},
        Hostile{"wrapped", "coroutine.wrap(function() while true do end end)()", Kind::BudgetExceeded, nullptr},
        Hostile{"resumed",
                "local co = coroutine.create(function() while true do end end) "
                "local ok, e = coroutine.resume(co) error(e, 0)",
                Kind::BudgetExceeded, nullptr}),
    [](const ::testing::TestParamInfo<Hostile>& param) { return std::string(param.param.id); });

}  // namespace
}  // namespace vossik_core::script::host
