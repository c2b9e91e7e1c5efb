// Fonts and pictures that every client fetches at login, and the content hash of any file
// of a mod. `register_font` and `register_picture` append to "vossik.fonts" and
// "vossik.pictures" in call order across all mods, at most 8 fonts and 512 pictures for the
// server; `register_picture` and `content_hash` read and hash the file on every call, and
// answer the hash as 64 hexadecimal digits.
#include <fmt/format.h>

#include "core/script/binding.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/blocks.hpp"
#include "core/script/lua_vm/registration.hpp"
#include "core/script/readers.hpp"

namespace vossik_core::script::lua_vm {

namespace {

constexpr std::size_t MAX_FONTS = 8;
constexpr std::size_t MAX_PICTURES = 512;

// Field `key` of the definition table, or the conversion error raised.
std::string text_field(lua_State* L, const char* key) {
  auto value = binding::field<std::string>(L, 1, key);
  if (!value) binding::raise(L, value.error());
  return std::move(*value);
}

// The content hash of `file` beside `mod`, or the refusal led by `caller` raised.
std::string hashed(lua_State* L, const std::string& mod, std::string_view caller, std::string_view file) {
  auto hash = hash_mod_file(L, mod, caller, file);
  if (!hash) raise_text(L, hash.error());
  return hex_bytes(*hash);
}

// Pushes the entry {id, mod_id, file}.
void push_entry(lua_State* L, const std::string& id, const std::string& mod, const std::string& file) {
  lua_createtable(L, 0, 3);
  binding::push(L, id);
  lua_setfield(L, -2, "id");
  binding::push(L, mod);
  lua_setfield(L, -2, "mod_id");
  binding::push(L, file);
  lua_setfield(L, -2, "file");
}

// Appends the entry on top of the stack to the list `name` unless the list already holds
// `cap` entries, in which case "mod `{mod}`: a server may push at most {cap} {what}" is raised.
void append_capped(lua_State* L, std::string_view name, std::size_t cap, const std::string& mod,
                   std::string_view what) {
  push_registry_table(L, name);
  const std::size_t held = lua_rawlen(L, -1);
  if (held >= cap) raise_text(L, fmt::format("mod `{}`: a server may push at most {} {}", mod, cap, what));
  lua_rotate(L, -2, 1);
  lua_rawseti(L, -2, static_cast<lua_Integer>(held) + 1);
  lua_pop(L, 1);
}

int register_font(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_font");
  check_window(L, mod);
  const std::string id = qualified(L, mod, text_field(L, "id"));
  const std::string file = text_field(L, "file");
  push_entry(L, id, mod, file);
  append_capped(L, "vossik.fonts", MAX_FONTS, mod, "fonts");
  return 0;
}

int register_picture(lua_State* L, const std::string& mod) {
  expect_spec(L, "register_picture");
  check_window(L, mod);
  const std::string file = text_field(L, "file");
  const std::string hash = hashed(L, mod, "register_picture", file);
  auto written = binding::field<std::optional<std::string>>(L, 1, "id");
  if (!written) binding::raise(L, written.error());
  const std::string id = qualified(L, mod, written->value_or(file));
  push_entry(L, id, mod, file);
  append_capped(L, "vossik.pictures", MAX_PICTURES, mod, "pictures");
  binding::push(L, hash);
  return 1;
}

// The entries of the list `name` whose id, mod id and file read as texts, at most `cap`.
std::vector<vm::ModFile> read_files(LuaVm& vm, std::string_view name, std::size_t cap) {
  std::vector<vm::ModFile> out;
  (void)vm.read_armed([&](lua_State* L) {
    if (binding::push_named(L, name) != LUA_TTABLE) return;
    const int list = lua_gettop(L);
    for (lua_Integer i = 1; out.size() < cap && lua_rawgeti(L, list, i) != LUA_TNIL; ++i) {
      const int entry = lua_gettop(L);
      if (lua_type(L, entry) == LUA_TTABLE) {
        auto id = binding::field<std::string>(L, entry, "id");
        auto mod_id = binding::field<std::string>(L, entry, "mod_id");
        auto file = binding::field<std::string>(L, entry, "file");
        if (id && mod_id && file) out.push_back({std::move(*id), std::move(*mod_id), std::move(*file)});
      }
      lua_pop(L, 1);
    }
  });
  return out;
}

}  // namespace

void LuaVm::install_pictures(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_font(s, mod); });
  lua_setfield(L, game, "register_font");
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) { return register_picture(s, mod); });
  lua_setfield(L, game, "register_picture");
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) {
    const std::string file = binding::arg<std::string>(s, 1, "content_hash");
    binding::push(s, hashed(s, mod, "content_hash", file));
    return 1;
  });
  lua_setfield(L, game, "content_hash");
}

std::vector<vm::ModFile> LuaVm::registered_fonts() { return read_files(*this, "vossik.fonts", MAX_FONTS); }

std::vector<vm::ModFile> LuaVm::registered_pictures() { return read_files(*this, "vossik.pictures", MAX_PICTURES); }

}  // namespace vossik_core::script::lua_vm
