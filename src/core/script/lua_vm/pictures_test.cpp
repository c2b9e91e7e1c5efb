// Fonts, pictures and content hashes over a mod directory on disk: what registration stores
// and refuses, when files are read, the caps, and the read-backs start-up uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/content.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/test_support.hpp"
#include "core/script/readers.hpp"
#include "core/test_support/temp_dir.hpp"

namespace vossik_core::script::lua_vm {
namespace {

using test_support::TempDir;
using testing::error_of;
using testing::eval;
using testing::make_vm;
using testing::named;

// 2^24 bytes: the largest file size content_hash accepts, as the refusal text below spells out.
constexpr std::size_t CAP = 16'777'216;

// A host whose mods live under one temporary directory, each in a folder of its id.
class ModFiles : public ::testing::Test {
 protected:
  // Creates the mod's folder before loading, since load_mod takes that folder as the mod
  // directory.
  void load(const std::string& mod, const std::string& source) {
    std::filesystem::create_directories(dir_.path() / mod);
    auto loaded = vm_.load_mod(mod, source, dir_.path() / mod);
    ASSERT_TRUE(loaded) << mod << ": " << loaded.error().debug();
  }
  // Quoted because eval renders a returned string with its quotes.
  std::string hash_of(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return "\"" + hex_bytes(content::hash_bytes({data, bytes.size()})) + "\"";
  }
  TempDir dir_;
  LuaVm vm_ = make_vm();
};

// m registers 1 font, a registers 4 and b registers 3, which makes 8, so n's first font is refused
// by the server-wide cap.
TEST_F(ModFiles, FontsAreRecordedUnopenedUpToEight) {
  load("m", "game.register_font{id = 'display', file = 'fonts/display.ttf'}");
  EXPECT_EQ(named(vm_, "vossik.fonts"), "{1={file=\"fonts/display.ttf\",id=\"m:display\",mod_id=\"m\"}}");
  load("a", "for i = 1, 4 do game.register_font{id = 'f' .. i, file = 'f.ttf'} end");
  load("b", "for i = 1, 3 do game.register_font{id = 'f' .. i, file = 'f.ttf'} end");
  load("n", "");
  EXPECT_EQ(error_of(vm_, "n", "game.register_font{id = 'ninth', file = 'f.ttf'}"),
            "mod `n`: a server may push at most 8 fonts");
  EXPECT_EQ(error_of(vm_, "n", "game.register_font{id = 'other:f', file = 'f.ttf'}"),
            "mod `n` may not register into namespace `other`: a mod owns only its own id as a namespace");
  EXPECT_EQ(error_of(vm_, "n", "game.register_font{id = 'f'}"), "error converting Lua nil to string");
  EXPECT_EQ(error_of(vm_, "n", "game.register_font('f')"),
            "bad argument #1 to `register_font`: error converting Lua string to table");
  // Read back in call order across mods: m:display, a:f1..f4, b:f1..f3, so index 7 is b:f3.
  const auto fonts = vm_.registered_fonts();
  ASSERT_EQ(fonts.size(), 8u);
  EXPECT_EQ(fonts[0], (vm::ModFile{"m:display", "m", "fonts/display.ttf"}));
  EXPECT_EQ(fonts[7].id, "b:f3");
}

TEST_F(ModFiles, PicturesAnswerTheirHashAndRefuseBadPaths) {
  dir_.write("m/textures/slot.png", "slot picture");
  dir_.write("m/notes.txt", "words");
  load("m", "");
  // With no id given, the id is the file path qualified by the mod: m:textures/slot.png.
  EXPECT_EQ(eval(vm_, "m", "return game.register_picture{file = 'textures/slot.png'}"), hash_of("slot picture"));
  EXPECT_EQ(named(vm_, "vossik.pictures"), "{1={file=\"textures/slot.png\",id=\"m:textures/slot.png\",mod_id=\"m\"}}");
  struct Case {
    const char* name;
    const char* call;
    const char* want;
  };
  const Case cases[] = {
      {"an escaping path", "game.register_picture{file = '../x.png'}",
       "register_picture: path `../x.png` escapes the mod directory. Paths are relative to your mod's own directory."},
      {"an absolute path", "game.register_picture{file = '/x.png'}",
       "register_picture: path `/x.png` is absolute. Paths are relative to your mod's own directory."},
      {"a file clients are not sent", "game.register_picture{file = 'notes.txt'}",
       "register_picture: `notes.txt` is not a file clients are sent — a picture is a .png or .jpg"},
      {"a missing file", "game.register_picture{file = 'gone.png'}",
       "register_picture: `gone.png` is not a file in mod `m`'s directory: No such file or directory"},
      {"another namespace", "game.register_picture{file = 'textures/slot.png', id = 'other:slot'}",
       "mod `m` may not register into namespace `other`: a mod owns only its own id as a namespace"},
      {"no file", "game.register_picture{id = 'slot'}", "error converting Lua nil to string"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(vm_, "m", c.call), c.want) << c.name;
  // Only the first picture is stored; none of the six refused calls appended an entry.
  EXPECT_EQ(vm_.registered_pictures().size(), 1u) << "a refused call appends nothing";
}

TEST_F(ModFiles, ContentHashReadsUpToTheClientCapAtAnyTime) {
  // Sized exactly at the cap and one byte over it, to test both sides of the limit.
  dir_.write("m/exact.png", std::string(CAP, 'a'));
  dir_.write("m/over.png", std::string(CAP + 1, 'a'));
  dir_.write("m/notes.txt", "words");
  dir_.write("m/pic.jpg", "first");
  load("m", "picture = game.register_picture{file = 'pic.jpg', id = 'pic'}");
  struct Case {
    const char* name;
    const char* call;
    std::string want;
  };
  const Case cases[] = {
      {"a text file", "game.content_hash('notes.txt')",
       "content_hash: `notes.txt` is not a file clients are sent — a picture is a .png or .jpg"},
      {"exactly the cap", "game.content_hash('exact.png')",
       "no error: " + hex_bytes(content::hash_bytes(std::vector<std::uint8_t>(CAP, 'a')))},
      {"one byte over", "game.content_hash('over.png')",
       "content_hash: `over.png` is 16777217 bytes, and a client takes at most 16777216"},
      {"no argument", "game.content_hash()", "bad argument #1 to `content_hash`: error converting Lua nil to string"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(vm_, "m", c.call), c.want) << c.name;

  // After freeze, content_hash still answers while register_picture is refused.
  ASSERT_TRUE(vm_.freeze());
  EXPECT_EQ(eval(vm_, "m", "return game.content_hash('pic.jpg') == picture"), "true");
  EXPECT_EQ(error_of(vm_, "m", "game.register_picture{file = 'pic.jpg'}"), "mod `m`: registration is closed");
  // Read afresh on every call.
  dir_.write("m/pic.jpg", "second");
  EXPECT_EQ(eval(vm_, "m", "return game.content_hash('pic.jpg')"), hash_of("second"));
}

// Each hash of `big.png` is charged to the calling chunk's instruction budget, so the loop stops
// partway.
TEST_F(ModFiles, HashingIsChargedToTheCallsBudget) {
  dir_.write("m/big.png", std::string(CAP, 'b'));
  // A small budget keeps the test short: 1,048,576 units a call, so the fifth call passes
  // 5,000,000 (under the usual 20,000,000, the twentieth).
  vm_ = make_vm(5'000'000);
  load("m", "");
  const std::string out =
      eval(vm_, "m", "calls = 0 for i = 1, 100 do game.content_hash('big.png') calls = calls + 1 end");
  EXPECT_NE(out.find("instruction budget exceeded"), std::string::npos) << out;
  // 5,000,000 / 1,048,576 ≈ 4.8, so four hashes fit and the fifth raises before `calls` is
  // incremented; the global keeps 4 after the failed chunk.
  EXPECT_EQ(eval(vm_, "m", "return calls"), "4");
}

// With 512 pictures already stored, a missing file reports the read error, not the cap error,
// which shows the file is read before the cap is checked.
TEST_F(ModFiles, ThePictureCapIsTestedAfterTheFileIsRead) {
  dir_.write("m/p.png", "p");
  load("m", "for i = 1, 512 do game.register_picture{file = 'p.png', id = 'p' .. i} end");
  EXPECT_EQ(error_of(vm_, "m", "game.register_picture{file = 'gone.png'}"),
            "register_picture: `gone.png` is not a file in mod `m`'s directory: No such file or directory");
  EXPECT_EQ(error_of(vm_, "m", "game.register_picture{file = 'p.png', id = 'last'}"),
            "mod `m`: a server may push at most 512 pictures");
  EXPECT_EQ(vm_.registered_pictures().size(), 512u);
}

TEST_F(ModFiles, ReadBacksSkipUnreadableEntriesAndStopAtTheirCaps) {
  // Writes 600 entries straight into both registry lists, bypassing registration and its caps.
  auto written = binding::protect(vm_.lua(), [](lua_State* L) {
    for (const char* list : {"vossik.fonts", "vossik.pictures"}) {
      binding::push_named(L, list);
      for (int i = 1; i <= 600; ++i) {
        lua_createtable(L, 0, 3);
        lua_pushstring(L, ("x:f" + std::to_string(i)).c_str());
        lua_setfield(L, -2, "id");
        lua_pushstring(L, "x");
        lua_setfield(L, -2, "mod_id");
        // Entry 2 gets a boolean `file`, so the read-back skips it.
        if (i == 2)
          lua_pushboolean(L, 1);
        else
          lua_pushstring(L, "f.png");
        lua_setfield(L, -2, "file");
        lua_rawseti(L, -2, i);
      }
      lua_pushinteger(L, 5);
      // Entry 3 is replaced after the loop by a number, which the read-back also skips.
      lua_rawseti(L, -2, 3);  // not a table
      lua_pop(L, 1);
    }
  });
  ASSERT_TRUE(written);
  const auto fonts = vm_.registered_fonts();
  ASSERT_EQ(fonts.size(), 8u);
  EXPECT_EQ(fonts[0].id, "x:f1");
  // Readable entries are 1, 4, 5, …; the first eight of them end at x:f10.
  EXPECT_EQ(fonts[1].id, "x:f4");
  EXPECT_EQ(fonts[7].id, "x:f10");
  const auto pictures = vm_.registered_pictures();
  ASSERT_EQ(pictures.size(), 512u);
  // 1 plus 4..514 makes 512 entries, so the picture cap stops at x:f514.
  EXPECT_EQ(pictures.back().id, "x:f514");
}

}  // namespace
}  // namespace vossik_core::script::lua_vm
