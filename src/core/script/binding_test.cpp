/*
 * Tests the binding layer between host C++ and Lua: conversion of Lua values to C++ types and the
 * text of their errors, kind names, the message forms of LuaError, argument errors in host
 * closures, how long closure state lives, error unwinding, how host exceptions become Lua errors,
 * protect, the registry helpers, call errors and text-only loading. The Binding fixture gives each
 * test a fresh state with the standard libraries and a panic handler that fails the test. Its
 * helpers run chunks and turn an expression's converted value into text, so each case is one
 * string comparison. Several tests also check the stack height afterwards, so leftovers from a
 * helper show up as failures.
 */
#include "core/script/binding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vossik_core::script::binding {
namespace {

// Lua calls this on an error outside any protected call: the message on top of the stack, or "?"
// if it is not a string, is recorded as a test failure, and the process aborts because a panic
// cannot be continued.
int fail_test_panic(lua_State* L) {
  ADD_FAILURE() << "Lua panic: " << (lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
  std::abort();
}

class Binding : public ::testing::Test {
 protected:
  Binding() : L(luaL_newstate()) {
    // Set before the libraries are opened, so an error while opening them also fails the test.
    lua_atpanic(L, fail_test_panic);
    luaL_openlibs(L);
  }
  ~Binding() override {
    // L is null when a test has closed the state itself, so it is not closed twice.
    if (L != nullptr) lua_close(L);
  }

  // Runs `source` as a chunk, leaving its results on the stack.
  std::expected<void, LuaError> run(const std::string& source, int nresults = 0) {
    // The leading '=' in the chunk name makes Lua use "test" as written in messages, which is why
    // error texts below start with "test:1:".
    auto loaded = load_text(L, source, "=test");
    if (!loaded) return loaded;
    return pcall(L, 0, nresults);
  }

  // The value of `expr` converted to T, as text, or the conversion error's text.
  template <class T>
  std::string convert(const std::string& expr) {
    // The height is saved so the evaluated value is popped whether or not the conversion succeeds;
    // ConversionsFollowTheBindingRule relies on this to end with an empty stack.
    const int top = lua_gettop(L);
    auto evaluated = run("return " + expr, 1);
    if (!evaluated) return "eval failed: " + evaluated.error().text();
    auto value = from_lua<T>(L, -1);
    lua_settop(L, top);
    if (!value) return value.error().text();
    // An optional prints as its value or "none": nil gives "none", 5 gives "5", and a failed inner
    // conversion gives the i32 error text.
    if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
      return *value ? fmt::format("{}", **value) : "none";
    } else {
      return fmt::format("{}", *value);
    }
  }

  lua_State* L;
};

// Each case names the target type through a member pointer to one convert instance, so a single
// table covers every type. Worked bounds: "-2.9" to i32 cuts toward zero to -2. "-0.5" to u8 lies
// inside (-1, 256) and gives 0, while "-1.0" sits on the bound and is refused.
TEST_F(Binding, ConversionsFollowTheBindingRule) {
  using Conv = std::string (Binding::*)(const std::string&);
  struct Case {
    Conv conv;
    const char* expr;
    const char* expected;
  };
  const Case cases[] = {
      // Integers: in range, floats strictly inside (lowest - 1, highest + 1) cut toward zero,
      // numeric strings; anything else refused.
      {&Binding::convert<std::int32_t>, "42", "42"},
      {&Binding::convert<std::int32_t>, "-2.9", "-2"},
      {&Binding::convert<std::int32_t>, "'0x10'", "16"},
      {&Binding::convert<std::int32_t>, "'3.0'", "3"},
      {&Binding::convert<std::int32_t>, "' 7 '", "7"},
      {&Binding::convert<std::int32_t>, "'abc'", "error converting Lua string to i32"},
      {&Binding::convert<std::int32_t>, "'1\\0'", "error converting Lua string to i32"},
      {&Binding::convert<std::int32_t>, "nil", "error converting Lua nil to i32"},
      {&Binding::convert<std::int32_t>, "{}", "error converting Lua table to i32"},
      {&Binding::convert<std::int32_t>, "true", "error converting Lua boolean to i32"},
      {&Binding::convert<std::int32_t>, "2^31", "error converting Lua number to i32 (out of range)"},
      {&Binding::convert<std::int32_t>, "0/0", "error converting Lua number to i32 (out of range)"},
      {&Binding::convert<std::uint8_t>, "255.9", "255"},
      {&Binding::convert<std::uint8_t>, "-0.5", "0"},
      {&Binding::convert<std::uint8_t>, "-1.0", "error converting Lua number to u8 (out of range)"},
      {&Binding::convert<std::uint8_t>, "256", "error converting Lua integer to u8 (out of range)"},
      {&Binding::convert<std::uint8_t>, "'256'", "error converting Lua string to u8 (out of range)"},
      {&Binding::convert<std::int64_t>, "-2^63", "-9223372036854775808"},
      {&Binding::convert<std::int64_t>, "2^63", "error converting Lua number to i64 (out of range)"},
      {&Binding::convert<std::int64_t>, "math.mininteger", "-9223372036854775808"},
      {&Binding::convert<std::uint64_t>, "2^63", "9223372036854775808"},
      {&Binding::convert<std::uint64_t>, "-1", "error converting Lua integer to u64 (out of range)"},
      {&Binding::convert<std::uint64_t>, "2^64", "error converting Lua number to u64 (out of range)"},
      // Floats: numbers and numeric strings.
      {&Binding::convert<double>, "'1.5'", "1.5"},
      {&Binding::convert<double>, "3", "3"},
      {&Binding::convert<float>, "0.25", "0.25"},
      {&Binding::convert<double>, "true", "error converting Lua boolean to f64"},
      {&Binding::convert<float>, "'x'", "error converting Lua string to f32"},
      // Strings: strings (UTF-8) and numbers as Lua writes them.
      {&Binding::convert<std::string>, "'héllo'", "héllo"},
      {&Binding::convert<std::string>, "12", "12"},
      {&Binding::convert<std::string>, "0.5", "0.5"},
      {&Binding::convert<std::string>, "3.0", "3.0"},
      {&Binding::convert<std::string>, "-0.0", "-0.0"},
      {&Binding::convert<std::string>, "1e100", "1e+100"},
      {&Binding::convert<std::string>, "'\\xff'", "error converting Lua string to string (invalid utf-8 sequence)"},
      {&Binding::convert<std::string>, "{}", "error converting Lua table to string"},
      {&Binding::convert<std::string>, "print", "error converting Lua function to string"},
      // Booleans take Lua truth; optionals take nil as absent.
      {&Binding::convert<bool>, "nil", "false"},
      {&Binding::convert<bool>, "0", "true"},
      {&Binding::convert<bool>, "''", "true"},
      {&Binding::convert<std::optional<std::int32_t>>, "nil", "none"},
      {&Binding::convert<std::optional<std::int32_t>>, "5", "5"},
      {&Binding::convert<std::optional<std::int32_t>>, "'x'", "error converting Lua string to i32"},
  };
  for (const auto& c : cases) {
    // Calls the chosen template instance on this fixture; streaming the expression names the case
    // that failed.
    EXPECT_EQ((this->*c.conv)(c.expr), c.expected) << c.expr;
  }
  // All the cases together must leave nothing on the stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

// lua_tolstring turns a number into a string in place on the stack, so from_lua must produce "12"
// without changing the stack slot, which is then still an integer.
TEST_F(Binding, ConvertingAStringLeavesItUntouched) {
  ASSERT_TRUE(run("return 12", 1));
  ASSERT_EQ(from_lua<std::string>(L, -1).value(), "12");
  EXPECT_TRUE(lua_isinteger(L, -1)) << "the number on the stack must not be turned into a string";
  lua_pop(L, 1);
}

// kind_name separates integers from floats, which lua_typename does not, and light from full
// userdata.
TEST_F(Binding, KindNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"nil", "nil"},
      {"true", "boolean"},
      {"1", "integer"},
      {"1.5", "number"},
      {"'s'", "string"},
      {"{}", "table"},
      {"print", "function"},
      {"coroutine.create(print)", "thread"},
      {"io.stdout", "userdata"},
  };
  for (const auto& [expr, kind] : cases) {
    ASSERT_TRUE(run(std::string("return ") + expr, 1)) << expr;
    EXPECT_EQ(kind_name(L, -1), kind) << expr;
    lua_pop(L, 1);
  }
  // Lua code cannot create light userdata, so one is pushed from C, using the fixture's address.
  lua_pushlightuserdata(L, this);
  EXPECT_EQ(kind_name(L, -1), "lightuserdata");
  lua_pop(L, 1);
}

// bad_argument wraps an inner error. With an empty name and an empty function name only the
// position shows, a function name adds "to `give`", and a parameter name replaces the position.
// is_memory follows the kind, not the text.
TEST(LuaErrorText, Forms) {
  const LuaError nil_to_u32 = LuaError::from_lua("nil", "u32");
  const std::pair<LuaError, const char*> cases[] = {
      {LuaError::runtime("x"), "runtime error: x"},
      {LuaError::syntax("y"), "syntax error: y"},
      {LuaError::memory("not enough memory"), "memory error: not enough memory"},
      {nil_to_u32, "error converting Lua nil to u32"},
      {LuaError::from_lua("integer", "u8", "out of range"), "error converting Lua integer to u8 (out of range)"},
      {LuaError::to_lua("u64", "integer"), "error converting u64 to Lua integer"},
      {LuaError::bad_argument(2, "", "", nil_to_u32), "bad argument #2: error converting Lua nil to u32"},
      {LuaError::bad_argument(1, "", "give", nil_to_u32), "bad argument #1 to `give`: error converting Lua nil to u32"},
      {LuaError::bad_argument(1, "count", "give", nil_to_u32),
       "bad argument `count` to `give`: error converting Lua nil to u32"},
      {LuaError::external("as is"), "as is"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_TRUE(LuaError::memory("m").is_memory());
  EXPECT_FALSE(LuaError::runtime("not enough memory").is_memory());
}

TEST_F(Binding, ArgumentErrorsNameThePositionAndTheFunction) {
  // arg and named_arg raise Lua errors inside the closure. The script's pcall catches them and
  // select(2, ...) keeps only the message. The string '4' converts to 4, and the number 5 converts
  // to the label "5".
  push_closure(L, [](lua_State* s) {
    const auto count = arg<std::uint32_t>(s, 1, "give");
    // The label is optional, so a missing second argument gives "-" rather than an error.
    const auto label = named_arg<std::optional<std::string>>(s, 2, "label", "give");
    push(s, fmt::format("{}:{}", count, label.value_or("-")));
    return 1;
  });
  lua_setglobal(L, "give");
  const std::pair<const char*, const char*> cases[] = {
      {"return give(3)", "3:-"},
      {"return give('4', 5)", "4:5"},
      {"return select(2, pcall(give))", "bad argument #1 to `give`: error converting Lua nil to u32"},
      {"return select(2, pcall(give, -1))",
       "bad argument #1 to `give`: error converting Lua integer to u32 (out of range)"},
      {"return select(2, pcall(give, 1, {}))", "bad argument `label` to `give`: error converting Lua table to string"},
  };
  for (const auto& [source, expected] : cases) {
    ASSERT_TRUE(run(source, 1)) << source;
    EXPECT_EQ(from_lua<std::string>(L, -1).value(), expected) << source;
    lua_pop(L, 1);
  }
}

TEST_F(Binding, ClosureStateLivesAsLongAsTheFunction) {
  auto shared = std::make_shared<int>(0);
  push_closure(L, [shared](lua_State* s) {
    ++*shared;
    lua_pushinteger(s, *shared);
    return 1;
  });
  lua_setglobal(L, "bump");
  // A count of 2 means the Lua function holds the closure's copy of the shared pointer.
  EXPECT_EQ(shared.use_count(), 2);
  ASSERT_TRUE(run("bump(); bump()"));
  EXPECT_EQ(*shared, 2);
  ASSERT_TRUE(run("bump = nil; collectgarbage(); collectgarbage()"));
  // Once the only reference is cleared and collected, the captured copy is released.
  EXPECT_EQ(shared.use_count(), 1) << "collecting the function destroys its state";

  push_closure(L, [shared](lua_State*) { return 0; });
  lua_setglobal(L, "keep");
  EXPECT_EQ(shared.use_count(), 2);
  // Closing the state must also release what live functions captured. L is nulled so the fixture's
  // destructor skips lua_close.
  lua_close(L);
  L = nullptr;
  EXPECT_EQ(shared.use_count(), 1) << "closing the state destroys what its functions held";
}

// raise leaves a host frame by unwinding. A count of 1 shows Guard's destructor ran instead of
// being jumped over.
TEST_F(Binding, LuaErrorsUnwindHostFramesAndRunDestructors) {
  auto destroyed = std::make_shared<int>(0);
  struct Guard {
    std::shared_ptr<int> count;
    ~Guard() { ++*count; }
  };
  push_closure(L, [destroyed](lua_State* s) -> int {
    Guard guard{destroyed};
    raise(s, "refused");
  });
  lua_setglobal(L, "refuse");
  ASSERT_TRUE(run("local ok, e = pcall(refuse); assert(not ok and e == 'refused')"));
  EXPECT_EQ(*destroyed, 1);
}

// A thrown exception's what() text becomes the Lua error value. Caught by pcall it compares equal.
// Left uncaught, run reports a Runtime error whose text starts with "runtime error: host failure".
TEST_F(Binding, HostExceptionsBecomeLuaErrors) {
  push_closure(L, [](lua_State*) -> int { throw std::runtime_error("host failure"); });
  lua_setglobal(L, "explode");
  push_closure(L, [](lua_State*) -> int { throw std::bad_alloc(); });
  lua_setglobal(L, "starve");
  ASSERT_TRUE(run("local ok, e = pcall(explode); assert(not ok and e == 'host failure', e)"));
  auto uncaught = run("explode()");
  ASSERT_FALSE(uncaught);
  EXPECT_EQ(uncaught.error().kind(), LuaError::Kind::Runtime);
  EXPECT_TRUE(uncaught.error().text().starts_with("runtime error: host failure")) << uncaught.error().text();
  // For bad_alloc only the value's type is checked.
  ASSERT_TRUE(run("local ok, e = pcall(starve); assert(not ok and type(e) == 'string', e)"));
}

// protect runs the body in a frame of its own and answers its result or an error. The caller's
// stack, here just 99, is left as it was.
TEST_F(Binding, ProtectAnswersResultsAndErrorsAndKeepsTheStack) {
  lua_pushinteger(L, 99);
  auto value = protect(L, [](lua_State* s) {
    EXPECT_EQ(lua_gettop(s), 0) << "the body gets a frame of its own";
    new_named_table(s, "vossik.test");
    lua_pushinteger(s, 7);
    // 40 + 7 - 5 = 42. The named table and the 7 pushed in the body do not leak out to the caller.
    return 40 + static_cast<int>(lua_tointeger(s, -1)) - 5;
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_tointeger(L, 1), 99);

  // The 1 pushed before raising is discarded along with the frame.
  auto raised = protect(L, [](lua_State* s) {
    lua_pushinteger(s, 1);
    raise(s, "stop here");
  });
  ASSERT_FALSE(raised);
  EXPECT_TRUE(raised.error().text().starts_with("runtime error: stop here")) << raised.error().text();
  EXPECT_EQ(lua_gettop(L), 1);

  auto thrown = protect(L, [](lua_State*) -> int { throw std::logic_error("bug"); });
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().text().starts_with("runtime error: bug"));

  // Nested: a protected body may call protect again.
  auto nested = protect(L, [](lua_State* s) {
    auto inner = protect(s, [](lua_State* t) { raise(t, "inner"); });
    return !inner.has_value();
  });
  ASSERT_TRUE(nested);
  EXPECT_TRUE(*nested);
  EXPECT_EQ(lua_gettop(L), 1);
}

TEST_F(Binding, RegistryHelpers) {
  // new_named_table stores a table in the registry under the name, and set_named stores the value
  // on top, here 2.
  ASSERT_TRUE(protect(L, [](lua_State* s) {
    new_named_table(s, "vossik.a");
    lua_pushinteger(s, 2);
    set_named(s, "vossik.b");
  }));
  // push_named answers the Lua type of what it pushed; an unset name gives nil.
  auto types = protect(L, [](lua_State* s) {
    const int a = push_named(s, "vossik.a");
    const int b = push_named(s, "vossik.b");
    const int c = push_named(s, "vossik.missing");
    return std::array<int, 3>{a, b, c};
  });
  ASSERT_TRUE(types);
  EXPECT_EQ((*types)[0], LUA_TTABLE);
  EXPECT_EQ((*types)[1], LUA_TNUMBER);
  EXPECT_EQ((*types)[2], LUA_TNIL);
}

// Non-string error objects are turned into text: through __tostring when it works, otherwise a
// placeholder that names the value's type. This includes the case where __tostring itself raises.
TEST_F(Binding, CallErrorsCarryTheirTextAndATraceback) {
  struct Case {
    const char* source;
    LuaError::Kind kind;
    const char* starts;
  };
  const Case cases[] = {
      {"error('plain')", LuaError::Kind::Runtime, "runtime error: test:1: plain"},
      {"error({})", LuaError::Kind::Runtime, "runtime error: (error object is a table value)"},
      {"error(setmetatable({}, {__tostring = function() return 'shown' end}))", LuaError::Kind::Runtime,
       "runtime error: shown"},
      {"error(setmetatable({}, {__tostring = function() error('worse') end}))", LuaError::Kind::Runtime,
       "runtime error: (error object is a table value)"},
      {"local t = nil; return t.x", LuaError::Kind::Runtime, "runtime error: test:1: attempt to index"},
  };
  for (const auto& c : cases) {
    auto result = run(c.source);
    ASSERT_FALSE(result) << c.source;
    EXPECT_EQ(result.error().kind(), c.kind) << c.source;
    EXPECT_TRUE(result.error().text().starts_with(c.starts)) << result.error().text();
    // A failed run must not leave its error object on the stack.
    EXPECT_EQ(lua_gettop(L), 0);
  }
  // The traceback must reach the function that raised the error, named "inner".
  auto traced = run("local function inner() error('deep') end\ninner()");
  ASSERT_FALSE(traced);
  EXPECT_NE(traced.error().text().find("stack traceback:"), std::string::npos) << traced.error().text();
  EXPECT_NE(traced.error().text().find("inner"), std::string::npos) << traced.error().text();
}

TEST_F(Binding, LoadTakesTextChunksOnly) {
  // The chunk name "=bad" shows up as "bad:1:" in the syntax error's text.
  auto syntax = load_text(L, "x = = 1", "=bad");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), LuaError::Kind::Syntax);
  EXPECT_TRUE(syntax.error().text().starts_with("syntax error: bad:1:")) << syntax.error().text();
  // A chunk that begins with Lua's binary-chunk signature is refused, with text that mentions
  // binary, and nothing is left on the stack.
  auto binary = load_text(L, "\x1bLua", "=bin");
  ASSERT_FALSE(binary);
  EXPECT_NE(binary.error().text().find("binary"), std::string::npos) << binary.error().text();
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace vossik_core::script::binding
