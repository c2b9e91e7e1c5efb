/*
 * Checks the counted `find`, `match`, `gmatch` and `gsub` against Lua's stock functions. One test
 * builds a corpus of several thousand calls, runs each through both tables and requires identical
 * results or error texts. Another checks that a replacement function with state sees the same
 * calls in the same order. A third runs scripts inside an armed VM: runaway backtracking, long
 * plain searches and many per-match calls must stop with a budget error, while ordinary parsing
 * must finish.
 */
#include "core/script/pattern.hpp"

#include <gtest/gtest.h>
#include <lauxlib.h>
#include <lualib.h>

#include <string>

#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::pattern {
namespace {

// A plain Lua state with the stock libraries, and the counted functions beside them in a
// table `counted`. No counter is installed: the matcher runs without a limit.
struct RawState {
  lua_State* L = luaL_newstate();
  RawState() {
    *static_cast<void**>(lua_getextraspace(L)) = nullptr;
    luaL_openlibs(L);
    // Stack trace: `install` fills the new table at -1. A copy is stored as `counted` in the
    // loaded-modules table, which is then popped. The original is popped into the global
    // `counted`, so the stack ends as it began.
    lua_newtable(L);
    install(L, -1);
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);  // argument errors name it "counted.find"
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "counted");
    lua_pop(L, 1);
    lua_setglobal(L, "counted");
  }
  RawState(const RawState&) = delete;
  RawState& operator=(const RawState&) = delete;
  ~RawState() { lua_close(L); }

  // Runs `source`; answers its string result, or the error text.
  std::string run(const std::string& source) {
    // Loading and running share one error path, since either failure leaves its message on top.
    // The "=" chunk name makes messages begin "corpus:" instead of quoting the source.
    if (luaL_loadbuffer(L, source.data(), source.size(), "=corpus") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      std::string error = lua_tostring(L, -1);
      lua_pop(L, 1);
      return "error: " + error;
    }
    // lua_tostring also turns a number result into text; any other value, nil included, is
    // reported as "(not a string)".
    std::string result = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "(not a string)";
    lua_pop(L, 1);
    return result;
  }
};

// Calls each case on the stock function and on the counted one and describes every
// difference: results (type and value), or the error text (the function's own name, which
// differs between the two tables, taken out).
constexpr const char* HARNESS = R"lua(
local cases = ...
local function describe(ok, ...)
  local out = {ok and "ok" or "error"}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) .. ":" .. tostring(v)
  end
  local text = table.concat(out, " | ")
  return (text:gsub("'counted%.(%a+)'", "'%1'"):gsub("'string%.(%a+)'", "'%1'"))
end
-- gmatch answers an iterator: run it to the end (or the first error).
local function drain(f, ...)
  local ok, iterator = pcall(f, ...)
  if not ok then return describe(false, iterator) end
  local parts = {}
  for turn = 1, 1000 do
    local r = table.pack(pcall(iterator))
    parts[#parts + 1] = describe(table.unpack(r, 1, r.n))
    if not r[1] or r[2] == nil then break end
  end
  return table.concat(parts, " ; ")
end
local differences, count = {}, 0
for _, case in ipairs(cases) do
  local name = case[1]
  local function call(f)
    if name == "gmatch" then return drain(f, table.unpack(case, 2, case.n)) end
    return describe(pcall(f, table.unpack(case, 2, case.n)))
  end
  local expected, got = call(string[name]), call(counted[name])
  count = count + 1
  if expected ~= got then
    local args = {}
    for i = 2, case.n do args[#args + 1] = string.format("%q", tostring(case[i])):sub(1, 60) end
    differences[#differences + 1] = string.format("%s(%s)\n  stock:   %s\n  counted: %s", name,
      table.concat(args, ", "), expected, got)
  end
end
return count .. " cases\n" .. table.concat(differences, "\n")
)lua";

// The corpus: each row is {function, arguments...} built with table.pack so trailing nils
// count. Replacement functions are pure, so calling them twice is harmless.
constexpr const char* CORPUS = R"lua(
local C = {}
local function add(...) C[#C + 1] = table.pack(...) end
local subjects = {"", "hello world", "  key = value  ", "a,b,,c", "x = 10, y = -20.5", "THE (quick) [brown] fox",
  "f(a(b)c)d", "\0a\0b", "aaa", "abc123def", "one two  three", "\t\n mixed \r\v", "caf\195\169 \226\130\172",
  "[[x]]", "%d+", "a.b.c", "THE END"}
local patterns = {"", "a", "^a", "a$", "^$", ".", "%a+", "%A+", "%d+", "%D", "%l+", "%u+", "%s*", "%S+", "%w+",
  "%W", "%p", "%P+", "%c", "%x+", "%g+", "[%a_][%w_]*", "[^%s]+", "[a-c]+", "[%]]", "[]]", "[^]]+", "[a-]+",
  "[-a]", "[%-]", "(%w+)=(%w+)", "(%w+)%s*=%s*(%w+)", "()", "()a()", "(a*(.)%w(%s*))", "%b()", "%b[]",
  "%f[%w]%w+", "%f[%W]", "%f[%z]", "%f[^%z]", "(.)%1", "(%a)(%a)%2%1", "a-b", "a-", ".-", ".-$", "a?b",
  "a?", "[%d.]+", "%-?%d+%.?%d*", "^(%s*)(.-)(%s*)$", "\0", "%z", "[\0]", "%.", "%%", "$", "^", "a$b",
  "x*$", "(h)(e)(l)(l)(o)", "[%s%p]+", "[a-z0-9]", "%u%l*", "^(%a+)", "%$", "[$^]", "%w-", "o+", "l*"}
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do
    add("find", s, p)
    add("match", s, p)
    add("gmatch", s, p)
    add("gsub", s, p, "<%0>")
  end
end
-- init: negative, zero, past the end, far past the end; plain finds
for _, init in ipairs({-100, -3, -1, 0, 1, 2, 5, 11, 12, 13, 100, math.maxinteger, math.mininteger}) do
  add("find", "hello world", "o", init)
  add("find", "hello world", "o", init, true)
  add("find", "hello world", "", init)
  add("find", "hello world", "l+", init)
  add("match", "hello world", "(o)", init)
  add("gmatch", "hello world", "o", init)
  add("gmatch", "hello world", "", init)
end
add("find", "a.b", ".", 1, true)
add("find", "a+b", "+", 1, true)
add("find", "abc", "bc", 1, false)
add("find", "a\0b", "\0b", 1, true)
add("find", "aaab", "aab", 1, true)
add("find", "hello", "hello world", 1, true)
add("find", "", "", 1, true)
add("find", "", "", 2, true)
-- gsub replacements: string, table, function, false and nil answers, limits
add("gsub", "hello world", "o", "0")
add("gsub", "hello world", "(o)", "%1%1")
add("gsub", "hello world", "(l)(l)", "%2%1%0%%")
add("gsub", "hello world", "()o", "%1")
add("gsub", "hello world", "o", "%2")
add("gsub", "hello world", "(o)", "%2")
add("gsub", "hello world", "o", "%x")
add("gsub", "hello world", "o", "50%")
add("gsub", "hello world", "o", 7)
add("gsub", "hello world", "o", 1.5)
add("gsub", "hello world", "%w+", {hello = "HI", world = false})
add("gsub", "hello world", "(%w)(%w*)", {h = 1, w = 2.5})
add("gsub", "hello world", "%w+", {hello = {}})
add("gsub", "hello world", "%w+", function(w) return w:upper() end)
add("gsub", "hello world", "(%w+) (%w+)", function(a, b) return b .. " " .. a end)
add("gsub", "hello world", "%w+", function() return nil end)
add("gsub", "hello world", "%w+", function() return false end)
add("gsub", "hello world", "%w+", function() return true end)
add("gsub", "hello world", "()", function(p) return p end)
add("gsub", "hello world", "o", "0", 1)
add("gsub", "hello world", "o", "0", 0)
add("gsub", "hello world", "o", "0", -1)
add("gsub", "hello world", "", "-")
add("gsub", "hello world", "^h", "H")
add("gsub", "hello world", "^", ">")
add("gsub", "hello world", "$", "<")
add("gsub", "abc", "%w*", "x")
add("gsub", "abc", ".-", "x")
add("gsub", "hello", "l", nil)
add("gsub", "hello", "l", true)
add("gsub", "hello", "l", "x", "two")
add("gsub", 12345, 3, 9)
-- captures and their limits
add("match", "hello", "(h)(e)(l)(l)(o)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)")
add("match", "hello", "(h)(e)(l)(l)(o)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)(.-)")
add("match", ("a"):rep(300), ("a?"):rep(300) .. ("a"):rep(300))
add("match", ("a"):rep(199), ("(a)"):rep(1))
add("find", ("a"):rep(250), ("a?"):rep(250))
add("find", ("a"):rep(250), ("a"):rep(198) .. "()")
add("find", ("a"):rep(250), ("a"):rep(199) .. "()")
add("find", ("a"):rep(250), ("a"):rep(200) .. "()")
add("find", ("a"):rep(250), ("()"):rep(10) .. ("x?"):rep(195))
add("find", ("a"):rep(250), ("x?"):rep(199))
add("find", ("a"):rep(250), ("x?"):rep(200))
-- malformed patterns
for _, bad in ipairs({"%", "a%", "[a", "[", "[^", "[%", "[a%]", "(", "(()", ")", "a)", "%b", "%ba", "%f",
  "%fa", "%f[a", "%1", "(a)%2", "(a%1)", "%0", "(()%1)", "[]", "[^]"}) do
  add("find", "abc(a)]", bad)
  add("match", "abc(a)]", bad)
  add("gsub", "abc(a)]", bad, "x")
  add("gmatch", "abc(a)]", bad)
end
-- bad arguments
add("find")
add("find", "a")
add("find", {}, "a")
add("find", "a", {})
add("find", "a", "a", "x")
add("match", "a", "a", 1.5)
add("gmatch", nil, "a")
add("gsub", "a", "a")
add("gsub", "a", "a", {}, "x")
add("gsub", "a", "a", "x", 1.5)
-- numbers as strings
add("find", 12345, 34)
add("match", 3.5, "%d")
add("gmatch", 123, "%d")
-- every byte against every class, through a set and by itself
local all = {}
for b = 0, 255 do all[#all + 1] = string.char(b) end
all = table.concat(all)
for _, class in ipairs({"a", "c", "d", "g", "l", "p", "s", "u", "w", "x", "z", "A", "C", "D", "G", "L", "P", "S",
  "U", "W", "X", "Z", "!", "1", "."}) do
  add("gsub", all, "%" .. class, "")
  add("gsub", all, "[%" .. class .. "]", "")
  add("gsub", all, "[^%" .. class .. "x-z]", "")
end
add("gsub", all, "[\128-\255]+", "#")
add("gsub", all, "[\0-\31]", "")
return C
)lua";

TEST(Pattern, MatchesTheStockFunctionsOnTheCorpus) {
  RawState state;
  lua_State* L = state.L;
  ASSERT_EQ(luaL_loadstring(L, CORPUS), LUA_OK) << lua_tostring(L, -1);
  // The corpus chunk answers its table of cases, which stays on the stack for the harness.
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  ASSERT_EQ(luaL_loadstring(L, HARNESS), LUA_OK) << lua_tostring(L, -1);
  // Moves the harness function below the corpus table, so the table becomes its single argument,
  // read as `...`.
  lua_insert(L, -2);
  ASSERT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK) << lua_tostring(L, -1);
  const std::string report = lua_tostring(L, -1);
  lua_pop(L, 1);
  // The report's first line is "N cases"; std::stoi reads the leading count and stops at the
  // space.
  const std::string summary = report.substr(0, report.find('\n'));
  // Guards against a corpus that quietly built few cases, which would make an empty difference
  // list below mean little.
  EXPECT_GT(std::stoi(summary), 5000) << summary;
  // Everything after the first newline is the list of differences. The harness always writes that
  // newline, so an empty remainder means every case agreed.
  EXPECT_EQ(report.substr(report.find('\n') + 1), "") << report;
}

TEST(Pattern, StatefulReplacementsSeeTheSameCalls) {
  // Calls a replacement that records its arguments and answers differently each time.
  RawState state;
  // Each implementation gets its own recorder closure. Any difference in how many times the
  // function is called, in what order, or with which captures therefore breaks the assert.
  const std::string script = R"lua(
    local function trace(gsub)
      local seen, n = {}, 0
      local out, count = gsub("k1=v1, k2=v2, k3", "(%w+)=?(%w*)", function(k, v)
        n = n + 1
        seen[#seen + 1] = k .. ":" .. v
        if n == 2 then return nil end
        return n
      end)
      return out .. "/" .. count .. "/" .. table.concat(seen, ",")
    end
    local a, b = trace(string.gsub), trace(counted.gsub)
    assert(a == b, a .. " ~= " .. b)
    return a)lua";
  // Trace: "k1=v1" gives k1,v1 with n=1 and is replaced by 1. "k2=v2" has n=2 and answers nil, so
  // the match is kept. "k3" has an empty second capture with n=3 and is replaced by 3. All three
  // matches count, and the recorder sees every call, kept or not.
  EXPECT_EQ(state.run(script), "1, k2=v2, 3/3/k1:v1,k2:v2,k3:");
}

TEST(Pattern, ChargesEveryStepToTheBudget) {
  auto created = lua_vm::LuaVm::create(256ull * 1024 * 1024, 1'000'000);
  ASSERT_TRUE(created);
  lua_vm::LuaVm& vm = *created;
  lua_State* L = vm.lua();
  struct Case {
    const char* source;
    bool stopped;
  };
  // The backtracking cases have no 'b' to find, so every split of the forty a's among forty
  // repeated items is tried before failing. In the plain search, each of about 95,000 start
  // positions matches up to 5000 a's before the 'b' misses. In the gsub case, pcall is called with
  // each "x" and fails, so the match is kept; that is 1e10 matches over the loop, each charged
  // MATCH_UNITS.
  const Case cases[] = {
      // exponential backtracking, one call
      {"return string.find(('a'):rep(40), ('a*'):rep(40) .. 'b')", true},
      {"return string.match(('a'):rep(40), ('a-'):rep(40) .. 'b')", true},
      // a long plain search that compares many near misses
      {"local s = ('a'):rep(1e5) return s:find(('a'):rep(5000) .. 'b', 1, true)", true},
      // a C function per match, called by gsub
      {"local s = ('x'):rep(1e4) for i = 1, 1e6 do s:gsub('.', pcall) end", true},
      {"local s = ('x'):rep(1e4) for i = 1, 1e6 do for w in s:gmatch('.') do end end", true},
      // ordinary work stays well within the budget
      {"local s = ('key=value '):rep(100) local n = 0 for k, v in s:gmatch('(%w+)=(%w+)') do n = n + 1 end "
       "assert(n == 100) assert(select(2, s:gsub('%w+', '%0%0')) == 200)",
       false},
  };
  for (const auto& c : cases) {
    // A case that fails to load stops the test, because it would be a broken case and not a budget
    // result.
    ASSERT_TRUE(binding::load_text(L, c.source, "=t"));
    auto result = vm.call_armed(0, 0);
    if (c.stopped) {
      ASSERT_FALSE(result) << c.source;
      // A failure alone is not enough: it must classify as a budget overrun, and not as some other
      // error raised by the script.
      EXPECT_EQ(lua_vm::LuaVm::classify(result.error(), "m", "c").kind(), vm::ScriptError::Kind::BudgetExceeded)
          << c.source << ": " << result.error().text();
    } else {
      // The ordinary case must finish, including its asserts that 100 pairs and 200 words were
      // found; the error text is streamed only when it fails.
      EXPECT_TRUE(result) << c.source << ": " << result.error().text();
    }
  }
}

}  // namespace
}  // namespace vossik_core::script::pattern
