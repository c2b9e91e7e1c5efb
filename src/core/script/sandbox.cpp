// Mod environments: the sandboxed copy of the globals each mod runs in, its `load` and
// `require`, `game.log`, and the loading of a mod's entry script.
#include "core/script/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <lauxlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/compact.hpp"
#include "core/log.hpp"
#include "core/script/budget.hpp"
#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/text.hpp"

namespace vossik_core::script::sandbox {

std::expected<std::string, std::string> read_source(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return std::unexpected(
        fmt::format("the file holds {} bytes, more than the {} a script may use", info.st_size, max_bytes));
  }
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(fmt::format("the file holds more than the {} bytes a script may use", max_bytes));
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace vossik_core::script::sandbox

namespace vossik_core::script::lua_vm {

namespace {

// Globals a mod's environment does not get.
constexpr std::array<std::string_view, 6> WITHHELD = {"os", "io", "ffi", "dofile", "package", "loadfile"};

// Gives the function on top of the stack the environment held under `env_ref`.
void set_environment(lua_State* L, int env_ref) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, env_ref);
  if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
}

// A mod's `load`: source text only, compiled into the mod's own environment.
struct Load {
  int env_ref;
  int operator()(lua_State* L) const {
    const int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) (void)binding::arg<std::string>(L, 1, "load");
    std::size_t len = 0;
    const char* data = lua_tolstring(L, 1, &len);
    const auto name = binding::arg<std::optional<std::string>>(L, 2, "load");
    if (len > 0 && static_cast<unsigned char>(data[0]) == 0x1B) {
      binding::raise(L, "load: binary chunks are not permitted");
    }
    // Compiling works through every byte, allocating or not: charged before it starts.
    budget::charge(L, len * budget::COMPILE_UNITS_PER_BYTE);
    if (luaL_loadbufferx(L, data, len, name ? name->c_str() : "=(load)", "t") != LUA_OK) lua_error(L);
    set_environment(L, env_ref);
    return 1;
  }
};

// A mod's `require`: a file under the mod's directory, run afresh in the mod's environment
// on every call.
struct Require {
  std::string mod_id;
  std::filesystem::path dir;
  int env_ref;
  std::uint64_t max_bytes;

  int operator()(lua_State* L) const {
    const std::string name = binding::arg<std::string>(L, 1, "require");
    const auto refuse = [&]() {
      binding::raise(
          L, fmt::format("require(\"{}\"): mod `{}` may only require files inside its own directory", name, mod_id));
    };
    if (name.find('\0') != std::string::npos) refuse();
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '.', '/');
    const std::filesystem::path joined = dir / fmt::format("{}.lua", relative);
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(dir, ec);
    if (ec) refuse();
    const std::filesystem::path file = std::filesystem::canonical(joined, ec);
    if (ec) refuse();
    // Under the directory: every component of the root begins the file's path, and more follow.
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
      if (f == file.end() || *r != *f) refuse();
    }
    if (f == file.end()) refuse();

    auto text = sandbox::read_source(file, max_bytes);
    if (!text) binding::raise(L, fmt::format("require(\"{}\"): {}", name, text.error()));
    budget::charge(L, text->size() * budget::COMPILE_UNITS_PER_BYTE);
    const std::string chunk_name = "@" + text::lossy_utf8(file.native());
    const std::string as_expression = "return " + *text;
    if (luaL_loadbufferx(L, as_expression.data(), as_expression.size(), chunk_name.c_str(), "t") != LUA_OK) {
      lua_pop(L, 1);
      if (luaL_loadbufferx(L, text->data(), text->size(), chunk_name.c_str(), "t") != LUA_OK) lua_error(L);
    }
    set_environment(L, env_ref);
    lua_call(L, 0, 1);
    return 1;
  }
};

// The installers of a mod's `game` table, in the order they run. Each later subsystem puts
// its installer in its place:
//   log; register_block; register_on_generate; register_chunk_tint, register_chunk_fog;
//   register_tool; register_item; set_main_slots, set_slot_grain, register_view;
//   register_domain, register_fluid; register_sky, register_clouds; register_model;
//   register_on_tick; register_on_entity_step; register_on_world_init; get_tool, set_tool;
//   the inventory functions; the sound functions; the particle functions; the dialog
//   functions; the hook registrations; register_action; register_setting, setting;
//   the runtime API and its constants; world_option; export, exports.
using Installer = void (*)(LuaVm& vm, lua_State* L, const std::string& mod_id, int game);

constexpr std::array<Installer, 25> GAME_INSTALLERS = {
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_log(L, mod_id, game); },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_block_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_generate_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_tint_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_tool_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_item_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_views(L, mod_id, game); },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_domain_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_fluid_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_sky(L, mod_id, game); },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_model(L, mod_id, game); },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_tick_registration(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_entity_step_hook(L, mod_id, game); },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_world_init_hook(L, mod_id, game); },
    [](LuaVm& vm, lua_State* L, const std::string&, int game) {
      LuaVm::install_tools(vm.access_slots().tools, L, game);
    },
    [](LuaVm& vm, lua_State* L, const std::string&, int game) {
      LuaVm::install_inventory(L, game, vm.access_slots().inventory);
    },
    [](LuaVm& vm, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_sound(L, mod_id, game, vm.access_slots());
    },
    [](LuaVm& vm, lua_State* L, const std::string&, int game) {
      LuaVm::install_particles(L, game, vm.access_slots().particle);
    },
    [](LuaVm& vm, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_dialogs(L, mod_id, game, vm.access_slots().dialog);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_cancellable_hooks(L, mod_id, game);
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::action_registrar(L, mod_id);
      lua_setfield(L, game, "register_action");
    },
    [](LuaVm&, lua_State* L, const std::string& mod_id, int game) { LuaVm::install_settings(L, mod_id, game); },
    [](LuaVm& vm, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_frozen_api(L, mod_id, game, vm.access_slots());
    },
    [](LuaVm&, lua_State* L, const std::string&, int game) { LuaVm::install_world_options(L, game); },
    [](LuaVm& vm, lua_State* L, const std::string& mod_id, int game) {
      LuaVm::install_exports(vm.faulted_set(), L, mod_id, game);
    },
};

}  // namespace

void LuaVm::install_log(lua_State* L, std::string_view mod_id, int game) {
  game = lua_absindex(L, game);
  binding::push_closure(L, [mod = std::string(mod_id)](lua_State* s) {
    const std::string message = binding::arg<std::string>(s, 1, "log");
    log::info(TARGET, message, {{"mod_id", mod}});
    return 0;
  });
  lua_setfield(L, game, "log");
}

std::expected<void, ScriptError> LuaVm::load_mod(std::string_view mod_id, std::string_view source,
                                                 const std::filesystem::path& dir) {
  lua_State* L = lua();
  const std::string id(mod_id);
  int env_ref = LUA_NOREF;
  auto built = binding::protect(L, [&](lua_State* s) {
    // The directory, for readers of files beside the mod.
    if (binding::push_named(s, "vossik.mod_dirs") == LUA_TTABLE) {
      binding::push(s, id);
      binding::push(s, text::lossy_utf8(dir.native()));
      lua_rawset(s, -3);
    }
    lua_pop(s, 1);

    // The environment: a shallow copy of the globals but the withheld names.
    lua_newtable(s);
    const int env = lua_gettop(s);
    lua_pushglobaltable(s);
    const int globals = lua_gettop(s);
    lua_pushnil(s);
    while (lua_next(s, globals) != 0) {
      if (lua_type(s, -2) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* key = lua_tolstring(s, -2, &len);
        const std::string_view name(key, len);
        if (std::find(WITHHELD.begin(), WITHHELD.end(), name) != WITHHELD.end()) {
          lua_pop(s, 1);
          continue;
        }
      }
      lua_pushvalue(s, -2);
      lua_insert(s, -2);
      lua_rawset(s, env);
    }
    lua_pop(s, 1);  // the globals
    lua_pushvalue(s, env);
    lua_setfield(s, env, "_G");
    lua_pushvalue(s, env);
    env_ref = luaL_ref(s, LUA_REGISTRYINDEX);

    binding::push_closure(s, Load{env_ref});
    lua_setfield(s, env, "load");
    lua_pushnil(s);
    lua_setfield(s, env, "loadstring");
    binding::push_closure(s, Require{id, dir, env_ref, memory_limit()});
    lua_setfield(s, env, "require");

    lua_newtable(s);
    const int game = lua_gettop(s);
    for (Installer install : GAME_INSTALLERS) install(*this, s, id, game);
    lua_setfield(s, env, "game");
  });
  if (!built) return std::unexpected(vm_error(built.error()));
  // Held as failed until the entry script has run to its end: only a mod that loaded has an
  // environment, but faulting one that failed still lets go of it with the rest of its code.
  failed_environments_[id] = env_ref;

  // The entry script, under one budget for everything it runs.
  const std::string chunk_name = fmt::format("@{}/init.lua", id);
  if (!lua_checkstack(L, 3)) {
    return std::unexpected(vm_error(binding::LuaError::runtime("stack overflow")));
  }
  auto loaded = binding::load_text(L, source, chunk_name.c_str());
  if (!loaded) return std::unexpected(classify(loaded.error(), id, "init.lua"));
  set_environment(L, env_ref);
  auto ran = call_armed(0, 0);
  if (!ran) return std::unexpected(classify(ran.error(), id, "init.lua"));
  failed_environments_.erase(id);
  environments()[id] = env_ref;
  return {};
}

}  // namespace vossik_core::script::lua_vm
