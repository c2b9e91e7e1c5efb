/*
 * Tests for the Lua value readers. Each case evaluates a Lua expression inside a protected call
 * through with_value, passes the value on top of the stack to one reader, and compares the result
 * or the exact error text with a table of expectations. HashModFile also writes files into a
 * temporary directory, records that directory under "vossik.mod_dirs" the way a loaded mod's is,
 * and hashes under a running call's budget. FloatText needs no Lua state.
 */
#include "core/script/readers.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/modload/test_support.hpp"
#include "core/script/lua_vm.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using modload::testing::TempDir;

// Each test gets a fresh VM, so no case can see globals or registry entries left by another test.
LuaVm make_readers_vm() {
  auto vm = LuaVm::create(64 * 1024 * 1024, 1'000'000);
  // gtest's ASSERT macros only work in functions returning void, so a failed create aborts
  // instead.
  if (!vm) std::abort();
  return std::move(*vm);
}

// Evaluates `expr` in a protected call and hands its value (at the top) to `body`.
template <class F>
void with_value(LuaVm& vm, const std::string& expr, F&& body) {
  // Any Lua error, from the load, the call or a reader that raises, ends up in `done` instead of
  // unwinding through the test.
  auto done = binding::protect(vm.lua(), [&](lua_State* L) {
    // An expression becomes a chunk that yields its value, e.g. "2.0^63" is loaded as "return
    // 2.0^63".
    const std::string chunk = "return " + expr;
    // The compile error message is already on top, and lua_error rethrows it so protect reports
    // it.
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK) lua_error(L);
    // Exactly one result is kept, which is why every reader below is passed index -1.
    lua_call(L, 0, 1);
    body(L);
  });
  ASSERT_TRUE(done) << expr << ": " << done.error().text();
}

// Folds a result into one string ("ok" or the error text), so an expected error and an unexpected
// success can be compared with one EXPECT_EQ.
template <class T>
std::string text_of(const std::expected<T, std::string>& result) {
  return result ? std::string("ok") : result.error();
}

TEST(Readers, BitsFromLua) {
  LuaVm vm = make_readers_vm();
  struct Case {
    const char* expr;
    std::optional<std::uint64_t> bits;
    const char* error;
  };
  // An integer is taken as unsigned (-1 becomes 2^64-1) and a whole float up to 2^63 passes. A
  // non-whole float inside the range is reported with its digits, and -0.0 is reported as "-0".
  // Floats out of range, negative or NaN only name their type. Strings are refused, unlike in
  // whole_number.
  const std::vector<Case> cases = {
      {"-1", 18446744073709551615ull, nullptr},
      {"3.0", 3, nullptr},
      {"2.0^63", 9223372036854775808ull, nullptr},
      {"0", 0, nullptr},
      {"2.5", std::nullopt, "an entity id must be a whole number, not 2.5"},
      {"-0.0", std::nullopt, "an entity id must be a whole number, not -0"},
      {"1e300", std::nullopt, "an entity id must be an integer, not number"},
      {"2.0^64", std::nullopt, "an entity id must be an integer, not number"},
      {"-1.5", std::nullopt, "an entity id must be an integer, not number"},
      {"0/0", std::nullopt, "an entity id must be an integer, not number"},
      {"'5'", std::nullopt, "an entity id must be an integer, not string"},
      {"nil", std::nullopt, "an entity id must be an integer, not nil"},
      {"{}", std::nullopt, "an entity id must be an integer, not table"},
      {"true", std::nullopt, "an entity id must be an integer, not boolean"},
  };
  for (const auto& c : cases) {
    with_value(vm, c.expr, [&](lua_State* L) {
      auto got = bits_from_lua(L, -1, "an entity id");
      if (c.bits) {
        ASSERT_TRUE(got) << c.expr << ": " << got.error();
        EXPECT_EQ(*got, *c.bits) << c.expr;
      } else {
        EXPECT_EQ(text_of(got), c.error) << c.expr;
      }
    });
  }
}

TEST(Readers, WholeNumber) {
  LuaVm vm = make_readers_vm();
  // Lua's coercion accepts numeric strings, hexadecimal ones included, but 2.0^63 is one past the
  // largest int64, so it has no integer value.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"12", 12},
      {"'12'", 12},
      {"'0x10'", 16},
      {"'3.0'", 3},
      {"-7.0", -7},
      {"2.5", std::nullopt},
      {"{}", std::nullopt},
      {"nil", std::nullopt},
      {"2.0^63", std::nullopt},
      {"'x'", std::nullopt},
  };
  for (const auto& [expr, want] : cases) {
    with_value(vm, expr, [&](lua_State* L) { EXPECT_EQ(whole_number(L, -1), want) << expr; });
  }
}

TEST(Readers, DomainAndHex) {
  LuaVm vm = make_readers_vm();
  // A number in `domain` comes back as its text ("5"), while a table raises.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{}", "overworld"},
      {"{domain = ''}", "overworld"},
      {"{domain = 'nether'}", "nether"},
      {"{domain = 5}", "5"},
  };
  for (const auto& [expr, want] : cases) {
    with_value(vm, expr, [&](lua_State* L) {
      auto got = domain_of(L, -1);
      ASSERT_TRUE(got) << expr;
      EXPECT_EQ(*got, want);
    });
  }
  with_value(vm, "{domain = {}}",
             [](lua_State* L) { EXPECT_EQ(text_of(domain_of(L, -1)), "error converting Lua table to string"); });
  std::array<std::uint8_t, 32> bytes{};
  // The bytes are 1, 9, 17, 25, ... 241, 249, so the digits begin "01091119" and end "f1f9" (i=30
  // and i=31), and each byte gives two zero-padded lowercase digits.
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string hex = hex_bytes(bytes);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "01091119");
  EXPECT_EQ(hex.substr(60), "f1f9");
}

TEST(Readers, UniversalPosition) {
  LuaVm vm = make_readers_vm();
  using Pos = std::array<std::int64_t, 3>;
  struct Case {
    const char* expr;
    std::optional<Pos> pos;
    const char* error;  // nullptr: success
  };
  // The cases show coordinates truncated toward zero (2.9 gives 2, -2.9 gives -2) and a numeric
  // string read as a number. ±4e18 is accepted right at the bound. A missing or non-number
  // coordinate names the field, and a value that is not finite or is out of range is quoted
  // through float_text.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, nullptr},
      {"{position = {x = 2.9, y = -2.9, z = '7'}}", Pos{2, -2, 7}, nullptr},
      {"{position = {x = 4e18, y = -4e18, z = 0}}", Pos{4'000'000'000'000'000'000, -4'000'000'000'000'000'000, 0},
       nullptr},
      {"{position = {x = 1, y = 2}}", std::nullopt,
       "create_domain: `position` needs `z`, a number of blocks in the universe"},
      {"{position = {x = 'a', y = 2, z = 3}}", std::nullopt,
       "create_domain: `position` needs `x`, a number of blocks in the universe"},
      {"{position = {x = math.huge, y = 0, z = 0}}", std::nullopt,
       "create_domain: `position.x` must be a finite number within 4e18 blocks, got inf"},
      {"{position = {x = 0, y = -1/0, z = 0}}", std::nullopt,
       "create_domain: `position.y` must be a finite number within 4e18 blocks, got -inf"},
      {"{position = {x = 0, y = 0, z = 0/0}}", std::nullopt,
       "create_domain: `position.z` must be a finite number within 4e18 blocks, got NaN"},
      {"{position = {x = 5e18, y = 0, z = 0}}", std::nullopt,
       "create_domain: `position.x` must be a finite number within 4e18 blocks, got 5000000000000000000"},
      {"{position = 'here'}", std::nullopt, "error converting Lua string to table"},
  };
  for (const auto& c : cases) {
    with_value(vm, c.expr, [&](lua_State* L) {
      const int top = lua_gettop(L);
      auto got = universal_position(L, -1, "create_domain");
      // The reader must leave the stack as it found it, on success and on each error alike.
      EXPECT_EQ(lua_gettop(L), top);
      if (c.error != nullptr) {
        EXPECT_EQ(text_of(got), c.error) << c.expr;
      } else {
        ASSERT_TRUE(got) << c.expr << ": " << got.error();
        EXPECT_EQ(*got, c.pos) << c.expr;
      }
    });
  }
}

TEST(Readers, ContentHash) {
  LuaVm vm = make_readers_vm();
  const std::string lower(64, 'a');
  // Both letter cases of the hex digits have to be accepted.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, '0');
  const char* hex_error = "`texture` must be a content hash: 64 hex characters, as game.content_hash answers";
  const char* count_error = "`texture` must be 32 bytes of content hash";
  struct Case {
    std::string expr;
    const char* error;
  };
  // Any length other than 64 is refused, and so are a leading sign and a non-hex letter. A missing
  // field and a number both get the hex message. The table form needs exactly 32 entries, and each
  // one must fit in a byte.
  const std::vector<Case> cases = {
      {"{texture = '" + lower + "'}", nullptr},
      {"{texture = '" + mixed + "'}", nullptr},
      {"{texture = '" + std::string(63, 'a') + "'}", hex_error},
      {"{texture = '" + std::string(65, 'a') + "'}", hex_error},
      {"{texture = '+1" + std::string(62, 'a') + "'}", hex_error},
      {"{texture = 'g" + std::string(63, 'a') + "'}", hex_error},
      {"{}", hex_error},
      {"{texture = 7}", hex_error},
      {"{texture = {" +
           std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31") + "}}",
       count_error},
      {"{texture = {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32}}", nullptr},
      {"{texture = {1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33}}",
       count_error},
      {"{texture = {256}}", "error converting Lua integer to u8 (out of range)"},
  };
  for (const auto& c : cases) {
    with_value(vm, c.expr, [&](lua_State* L) {
      auto got = content_hash(L, -1, "texture");
      if (c.error != nullptr) {
        EXPECT_EQ(text_of(got), c.error) << c.expr;
      } else {
        EXPECT_TRUE(got) << c.expr << ": " << got.error();
      }
    });
  }
  // Upper and lower case read alike; the table form gives the bytes in order.
  with_value(vm, "{a = '" + std::string(64, 'F') + "', b = '" + std::string(64, 'f') + "'}", [](lua_State* L) {
    // The second read still uses index -1, so this also checks that the first read popped the
    // field it fetched.
    auto a = content_hash(L, -1, "a");
    auto b = content_hash(L, -1, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)[0], 0xff);
  });
  with_value(
      vm,
      "{t = {" +
          [] {
            std::string s;
            // Lua allows the trailing comma this leaves. The last entry is 31*7 = 217, and it must
            // land at index 31.
            for (int i = 0; i < 32; ++i) s += std::to_string(i * 7) + ",";
            return s;
          }() +
          "}}",
      [](lua_State* L) {
        auto got = content_hash(L, -1, "t");
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)[31], 217);
      });
}

TEST(Readers, ValidateModPath) {
  // The full refusal text: the caller's name, the path as given, the reason, and the closing
  // advice.
  const auto msg = [](const char* path, const char* reason) {
    return fmt::format("register_model: path `{}` {}. Paths are relative to your mod's own directory.", path, reason);
  };
  // Backslashes become "/", but "." segments, doubled slashes and surrounding spaces are kept as
  // they are. "a..b" is a name, not a ".." segment.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"textures\\a.png", "textures/a.png"}, {"a/./b.png", "a/./b.png"}, {"a//b.png", "a//b.png"},
      {"a..b/c.png", "a..b/c.png"},          {" x.png ", " x.png "},
  };
  for (const auto& [path, want] : accepted) {
    auto got = validate_mod_path("register_model", path);
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(*got, want);
  }
  // Any colon counts as absolute, even one in the middle ("a:b.png"). A UNC path starts with "/"
  // once its backslashes are turned into slashes, and a ".." as the last segment escapes too.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"", "is empty"},
      {"   ", "is empty"},
      {"/etc/x.png", "is absolute"},
      {"C:/x.png", "is absolute"},
      {"a:b.png", "is absolute"},
      {"\\\\server\\x.png", "is absolute"},
      {"../x.png", "escapes the mod directory"},
      {"a/../../x.png", "escapes the mod directory"},
      {"a\\..\\x.png", "escapes the mod directory"},
      {"a/..", "escapes the mod directory"},
  };
  for (const auto& [path, reason] : refused) {
    EXPECT_EQ(text_of(validate_mod_path("register_model", path)), msg(path, reason)) << path;
  }
}

TEST(Readers, HashModFile) {
  TempDir dir;
  // The usual call budget: a file at the cap is charged 1,048,576 units.
  auto made = LuaVm::create(64 * 1024 * 1024, 20'000'000);
  ASSERT_TRUE(made);
  LuaVm& vm = *made;
  // Puts mod "m"'s directory into the "vossik.mod_dirs" registry table, which hash_mod_file reads.
  // rawset keeps any metamethods from running.
  const auto set_dir = [&](const std::filesystem::path& path) {
    ASSERT_TRUE(binding::protect(vm.lua(), [&](lua_State* L) {
      binding::push_named(L, "vossik.mod_dirs");
      binding::push(L, "m");
      binding::push(L, path.string());
      lua_rawset(L, -3);
    }));
  };
  dir.write("m/pic.png", "picture");
  dir.write("m/tune.txt", "words");
  {
    // Two files sit on either side of MAX_CLIENT_FILE: one exactly at the cap, which must be
    // accepted, and one a byte over.
    std::ofstream exact(dir.path() / "m/exact.png", std::ios::binary);
    exact << std::string(MAX_CLIENT_FILE, 'x');
    std::ofstream over(dir.path() / "m/over.png", std::ios::binary);
    over << std::string(MAX_CLIENT_FILE + 1, 'x');
  }
  // A FIFO and a symlink to /dev/zero must both be refused as not regular. A FIFO may wait for a
  // writer and /dev/zero never ends, so neither can simply be read.
  ASSERT_EQ(::mkfifo((dir.path() / "m/pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "m/zero.png");

  const auto hash = [&](const char* path) {
    // "not run" stays the result if the armed call never reaches the lambda, so that case cannot
    // pass by accident.
    std::expected<content::ContentHash, std::string> out = std::unexpected(std::string("not run"));
    // Under a call's budget, as a game function runs: the file's size is charged to it.
    auto ran = vm.read_armed([&](lua_State* L) { out = hash_mod_file(L, "m", "register_picture", path); });
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
    return out;
  };
  // Before set_dir, mod "m" has no entry in the registry table.
  EXPECT_EQ(text_of(hash("pic.png")), "register_picture: mod `m` has no directory to read from");
  set_dir(dir.path() / "m");

  auto pic = hash("pic.png");
  ASSERT_TRUE(pic) << pic.error();
  const std::string bytes = "picture";
  // The reader's hash has to equal hashing the file's bytes directly.
  EXPECT_EQ(*pic, content::hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  auto exact = hash("exact.png");
  ASSERT_TRUE(exact) << exact.error();

  // tune.txt is refused by its kind before its size is looked at. over.png reports its exact size,
  // and a missing file carries the system's error text.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"../pic.png",
       "register_picture: path `../pic.png` escapes the mod directory. Paths are relative to your mod's own directory."},
      {"tune.txt", "register_picture: `tune.txt` is not a file clients are sent — a picture is a .png or .jpg"},
      {"over.png", "register_picture: `over.png` is 16777217 bytes, and a client takes at most 16777216"},
      {"missing.png",
       "register_picture: `missing.png` is not a file in mod `m`'s directory: No such file or directory"},
      {"pipe.png", "register_picture: `pipe.png` is not a file in mod `m`'s directory: not a regular file"},
      {"zero.png", "register_picture: `zero.png` is not a file in mod `m`'s directory: not a regular file"},
  };
  for (const auto& [path, want] : refused) EXPECT_EQ(text_of(hash(path)), want) << path;
}

TEST(Readers, FloatText) {
  // Large and tiny values stay in positional form (1e21, 1.5e-7), and negative zero keeps its
  // sign.
  const std::vector<std::pair<double, const char*>> cases = {
      {0.5, "0.5"},
      {-1.0, "-1"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {5e18, "5000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123.25, "123.25"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(float_text(value), want) << want;
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");

  // A 32-bit value prints its own shortest digits, not those of its widened double.
  const std::vector<std::pair<float, const char*>> singles = {
      {0.72f, "0.72"},
      {0.1f, "0.1"},
      {1.01f, "1.01"},
      {-1.0f, "-1"},
      {-0.0f, "-0"},
      {3e-8f, "0.00000003"},
      {1e20f, "100000000000000000000"},
      {16777216.0f, "16777216"},
  };
  for (const auto& [value, want] : singles) EXPECT_EQ(float_text(value), want) << want;
  // Widening 0.72f to double first shows the binary value's full digits, which is what the float
  // overload avoids.
  EXPECT_EQ(float_text(static_cast<double>(0.72f)), "0.7200000286102295");
  EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
