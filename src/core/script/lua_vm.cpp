#include "core/script/lua_vm.hpp"
#include "core/script/lua_vm/belongings.hpp"
#include "core/script/lua_vm/log_target.hpp"
#include "core/script/lua_vm/stars.hpp"

#include <lauxlib.h>
#include <lualib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "core/script/runaway.hpp"
#include "core/script/stdlib.hpp"

namespace vossik_core::script::lua_vm {

namespace {

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "memory limits are 64-bit byte counts");

// Accounts every byte the state holds and refuses growth past the limit.
// `used` includes the native bytes charged for objects mods can keep (`native`). Every
// block it hands out (a new one, or a larger one in place of an old) is charged to the
// running call's budget by its size, so no allocating operation is free.
struct Allocator {
  std::size_t used = 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::size_t native = 0;
  // Native bytes charged since the collector last stepped for them.
  std::size_t unpaced = 0;
  budget::Counter* counter = nullptr;
};

void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto& a = *static_cast<Allocator*>(ud);
  const std::size_t old = ptr != nullptr ? osize : 0;  // without ptr, osize is a type tag
  if (nsize == 0) {
    std::free(ptr);
    a.used -= old;
    return nullptr;
  }
  if (nsize > old) {
    const std::size_t grow = nsize - old;
    if (grow > a.limit || a.used > a.limit - grow) return nullptr;
  }
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) {
    if (nsize > old) return nullptr;
    block = ptr;  // Lua takes a shrink as never failing: keep the larger block
  }
  a.used = a.used - old + nsize;
  if (nsize > old && a.counter != nullptr) budget::note(*a.counter, nsize / budget::BYTES_PER_UNIT);
  return block;
}

// The allocator of a state this VM made, or nullptr for any other state.
Allocator* allocator_of(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != allocate) return nullptr;
  return static_cast<Allocator*>(ud);
}

bool fits(const Allocator& a, std::size_t bytes) { return bytes <= a.limit && a.used <= a.limit - bytes; }

// Lua's collector sees only the small userdata of a native object. For each 64 KiB charged
// it steps as if that much had been allocated in Lua, so garbage handles are collected at
// the pace they are made.
constexpr std::size_t PACE_BYTES = 64 * 1024;

void add_native(lua_State* L, Allocator& a, std::size_t bytes) {
  a.used += bytes;
  a.native += bytes;
  a.unpaced += bytes;
  if (a.unpaced >= PACE_BYTES) {
    const std::size_t kib = a.unpaced / 1024;
    a.unpaced %= 1024;
    lua_gc(L, LUA_GCSTEP, static_cast<int>(std::min<std::size_t>(kib, 1 << 20)));
  }
}

int panic(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)";
  fatal(std::string("unprotected error in a Lua state: ") + message);
}

void open_libraries(lua_State* L) {
  static const luaL_Reg libraries[] = {
      {LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
      {LUA_IOLIBNAME, luaopen_io},     {LUA_OSLIBNAME, luaopen_os},        {LUA_STRLIBNAME, luaopen_string},
      {LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_MATHLIBNAME, luaopen_math},    {LUA_LOADLIBNAME, luaopen_package},
  };
  for (const auto& library : libraries) {
    luaL_requiref(L, library.name, library.func, 1);
    lua_pop(L, 1);
  }
}

// Makes each named table in order, in one protected call; the first failure ends it.
template <std::size_t N>
std::expected<void, ScriptError> make_tables(lua_State* L, const std::array<std::string_view, N>& names) {
  auto made = binding::protect(L, [&](lua_State* s) {
    for (std::string_view name : names) binding::new_named_table(s, name);
  });
  if (!made) return std::unexpected(vm_error(made.error()));
  return {};
}

}  // namespace

bool charge_native(lua_State* L, std::size_t bytes) {
  Allocator* a = allocator_of(L);
  if (a == nullptr) return true;
  if (!fits(*a, bytes)) {
    // As Lua does before it refuses an allocation: collect everything unreachable first.
    lua_gc(L, LUA_GCCOLLECT);
    if (!fits(*a, bytes)) return false;
  }
  add_native(L, *a, bytes);
  return true;
}

void charge_native_unchecked(lua_State* L, std::size_t bytes) {
  if (Allocator* a = allocator_of(L)) add_native(L, *a, bytes);
}

void release_native(lua_State* L, std::size_t bytes) {
  Allocator* a = allocator_of(L);
  if (a == nullptr) return;
  a->used -= std::min(bytes, a->used);
  a->native -= std::min(bytes, a->native);
}

LimitLifted::LimitLifted(lua_State* L) : L_(L) {
  if (Allocator* a = allocator_of(L_)) limit_ = std::exchange(a->limit, std::numeric_limits<std::size_t>::max());
}

LimitLifted::~LimitLifted() {
  if (Allocator* a = allocator_of(L_)) a->limit = limit_;
}

ScriptError vm_error(const binding::LuaError& error) { return ScriptError::Vm{std::string(BACKEND), error.text()}; }

struct LuaVm::Core {
  Allocator allocator;
  // Kept alive here for the counter, which the watchdog reads through a plain pointer; a flag
  // replaced is kept too, as the watchdog may be reading it.
  StopFlag stop;
  std::vector<StopFlag> replaced;
  budget::Counter counter;
  std::uint32_t budget = 0;
  lua_State* L = nullptr;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    if (L == nullptr) return;
    // The watchdog lets go of the state before it closes.
    budget::uninstall(&counter);
    // Whatever Lua code closing may still run gets one fresh budget.
    budget::reset(L, counter, budget);
    lua_close(L);
    budget::stop_clock(counter);
  }
};

LuaVm::LuaVm(std::unique_ptr<Core> core, std::uint32_t budget) : core_(std::move(core)), budget_(budget) {}
LuaVm::LuaVm(LuaVm&&) noexcept = default;
LuaVm& LuaVm::operator=(LuaVm&&) noexcept = default;
LuaVm::~LuaVm() = default;

lua_State* LuaVm::lua() const { return core_->L; }
std::uint64_t LuaVm::memory_used() const { return core_->allocator.used; }
std::uint64_t LuaVm::memory_limit() const { return core_->allocator.limit; }
std::uint64_t LuaVm::native_memory() const { return core_->allocator.native; }
const budget::Counter& LuaVm::budget_counter() const { return core_->counter; }
void LuaVm::set_stop(StopFlag stop) {
  if (core_->counter.stop.load(std::memory_order_relaxed) != nullptr) core_->replaced.push_back(core_->stop);
  core_->counter.stop.store(stop.state(), std::memory_order_release);
  core_->stop = std::move(stop);
}
bool LuaVm::stop_asked() const { return core_->stop.asked(); }
void LuaVm::set_allocation_charge(bool charged) { core_->allocator.counter = charged ? &core_->counter : nullptr; }

std::expected<LuaVm, ScriptError> LuaVm::create(std::uint64_t memory_limit, std::uint32_t budget) {
  auto core = std::make_unique<Core>();
  core->budget = budget;
  core->counter.limit = budget;
  lua_State* L = lua_newstate(allocate, &core->allocator);
  if (L == nullptr) fatal("could not create a Lua state");
  core->L = L;
  lua_atpanic(L, panic);

  // The state: libraries, and the count hook on its counter for the state's whole life.
  Core* raw = core.get();
  auto opened = binding::protect(L, [raw](lua_State* s) {
    open_libraries(s);
    budget::guard_base_functions(s);
    stdlib::guard_library_functions(s);
    budget::install(s, &raw->counter);
  });
  if (!opened) return std::unexpected(vm_error(opened.error()));

  // The memory limit and the charge of allocations; everything made from here on counts.
  core->allocator.limit = static_cast<std::size_t>(memory_limit);
  core->allocator.counter = &core->counter;
  LuaVm vm(std::move(core), budget);

  // The named registry values, in order.
  VOSSIK_TRY_VOID(install_setting_tables(L));
  static constexpr std::array<std::string_view, 7> content = {
      "vossik.blocks", "vossik.block_names", "vossik.block_textures", "vossik.block_rules",
      "vossik.items",  "vossik.views",       "vossik.tools",
  };
  VOSSIK_TRY_VOID(make_tables(L, content));
  VOSSIK_TRY_VOID(install_world_tables(L));
  VOSSIK_TRY_VOID(install_map_registry(L));
  static constexpr std::array<std::string_view, 2> handlers = {"vossik.tickers", "vossik.entity_steppers"};
  VOSSIK_TRY_VOID(make_tables(L, handlers));
  VOSSIK_TRY_VOID(install_hook_lists(L));
  static constexpr std::array<std::string_view, 8> registrations = {
      "vossik.generators", "vossik.actions",  "vossik.sounds",      "vossik.fonts",
      "vossik.pictures",   "vossik.mod_dirs", "vossik.hud_scripts", "vossik.bindings",
  };
  VOSSIK_TRY_VOID(make_tables(L, registrations));
  auto values = binding::protect(L, [&vm](lua_State* s) {
    keep_star_host(s, vm.world_seed());
    lua_pushinteger(s, 2);
    binding::set_named(s, "vossik.next_material");
    lua_pushboolean(s, 0);
    binding::set_named(s, "vossik.frozen");
  });
  if (!values) return std::unexpected(vm_error(values.error()));
  return vm;
}

std::expected<void, ScriptError> LuaVm::install_setting_tables(lua_State* L) {
  static constexpr std::array<std::string_view, 2> names = {"vossik.settings", "vossik.answers"};
  return make_tables(L, names);
}

std::expected<void, ScriptError> LuaVm::install_world_tables(lua_State* L) {
  static constexpr std::array<std::string_view, 6> names = {
      "vossik.domain_generators", "vossik.domains", "vossik.fluids", "vossik.skies", "vossik.clouds", "vossik.models",
  };
  return make_tables(L, names);
}

std::expected<void, ScriptError> LuaVm::install_map_registry(lua_State* L) {
  static constexpr std::array<std::string_view, 2> names = {"vossik.world_init", "vossik.maps"};
  return make_tables(L, names);
}

std::expected<void, ScriptError> LuaVm::install_hook_lists(lua_State* L) { return make_tables(L, HOOK_LISTS); }

void LuaVm::arm_budget(std::uint32_t limit) { budget::reset(core_->L, core_->counter, limit); }

void LuaVm::disarm_budget() {
  // The counter alone: the hook's own count restarts when the next call is armed, and a
  // thread left stopping at every instruction returns to normal counting by itself.
  core_->counter.count = 0;
  core_->counter.charged = 0;
  core_->counter.limit = budget_;
  core_->counter.timed = false;
  core_->counter.stopped = false;
  core_->counter.stopped_spent = 0;
  core_->counter.graceless = false;
  budget::stop_clock(core_->counter);
}

std::optional<binding::LuaError> LuaVm::overran(int below) {
  // A call that took its stop and ran on past its interval of grace has failed, whatever its
  // code did with the error: its answers are dropped as a failure's are.
  if (!budget::overran(core_->counter)) return std::nullopt;
  lua_settop(core_->L, below);
  return binding::LuaError::runtime(budget::BUDGET_MESSAGE);
}

std::expected<void, binding::LuaError> LuaVm::ended_armed(std::expected<void, binding::LuaError> called, int below) {
  if (called) {
    if (auto failed = overran(below)) called = std::unexpected(std::move(*failed));
  } else if (runaway::ran_out(core_->counter)) {
    // Whatever error ended a call that had run out ("stack overflow", an error of a close
    // handler, "'__call' chain too long", ...), it failed for its budget.
    called = std::unexpected(binding::LuaError::runtime(budget::BUDGET_MESSAGE));
  }
  disarm_budget();
  if (faulted_->size() != released_.size()) release_faulted();
  return called;
}

std::expected<void, binding::LuaError> LuaVm::call_armed(int nargs, int nresults, std::optional<std::uint32_t> limit) {
  const int below = lua_gettop(core_->L) - nargs - 1;
  arm_budget(limit.value_or(budget_));
  return ended_armed(binding::pcall(core_->L, nargs, nresults), below);
}

std::expected<void, binding::LuaError> LuaVm::call_prepared(int nargs, int nresults,
                                                            std::optional<std::uint32_t> limit) {
  const int below = lua_gettop(core_->L) - nargs - 2;
  arm_budget(limit.value_or(budget_));
  return ended_armed(binding::pcall_with_handler(core_->L, nargs, nresults), below);
}

ScriptError LuaVm::classify(const binding::LuaError& error, std::string_view mod_id, std::string_view context) {
  const std::string& text = error.text();
  if (text.find(budget::BUDGET_MESSAGE) != std::string::npos) {
    return ScriptError::BudgetExceeded{std::string(mod_id), std::string(context)};
  }
  if (error.is_memory() || text.find("not enough memory") != std::string::npos) {
    return ScriptError::OutOfMemory{std::string(mod_id), std::string(context)};
  }
  return ScriptError::Runtime{std::string(mod_id), std::string(context), text};
}

LuaVm::ModTimer::ModTimer(LuaVm& vm, std::string_view mod_id)
    : vm_(vm), mod_id_(mod_id), start_(std::chrono::steady_clock::now()), outer_(!vm.timing_) {
  vm_.timing_ = true;
}

LuaVm::ModTimer::~ModTimer() {
  if (!outer_) return;
  vm_.timing_ = false;
  const auto took = std::chrono::steady_clock::now() - start_;
  auto it = vm_.mod_times_.find(mod_id_);
  if (it == vm_.mod_times_.end()) it = vm_.mod_times_.emplace(std::string(mod_id_), std::chrono::nanoseconds{0}).first;
  it->second += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
}

std::vector<std::pair<std::string, std::chrono::nanoseconds>> LuaVm::take_mod_times() {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> out;
  out.reserve(mod_times_.size());
  for (auto& [mod, took] : mod_times_) out.emplace_back(mod, took);
  mod_times_.clear();
  return out;
}

bool LuaVm::is_faulted(std::string_view mod_id) const { return faulted_->contains(mod_id); }

void LuaVm::fault(std::string_view mod_id) {
  faulted_->insert(mod_id);
  release_faulted();
}

namespace {

// Whether the function at `idx` is a Lua function whose `_ENV` is the table at `env`.
bool runs_in(lua_State* L, int idx, int env) {
  for (int n = 1;; ++n) {
    const char* name = lua_getupvalue(L, idx, n);
    if (name == nullptr) return false;
    const bool found = std::string_view(name) == "_ENV" && lua_rawequal(L, -1, env) != 0;
    lua_pop(L, 1);
    if (found) return true;
    if (std::string_view(name) == "_ENV") return false;
  }
}

// Clears every "vossik.*" registry name whose value is a function of mod `mod_id`: named
// for it (ending in ".{mod_id}") or running in its environment (at `env`, 0 for none).
void drop_named_functions(lua_State* L, std::string_view mod_id, int env) {
  const std::string suffix = fmt::format(".{}", mod_id);
  std::vector<std::string> dropped;
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
      std::size_t len = 0;
      const char* data = lua_tolstring(L, -2, &len);
      const std::string_view key(data, len);
      if (key.starts_with("vossik.") && (key.ends_with(suffix) || (env != 0 && runs_in(L, lua_gettop(L), env)))) {
        dropped.emplace_back(key);
      }
    }
    lua_pop(L, 1);
  }
  for (const std::string& key : dropped) {
    lua_pushnil(L);
    binding::set_named(L, key);
  }
}

}  // namespace

void LuaVm::release_faulted() {
  if (faulted_->size() == released_.size()) return;
  lua_State* L = lua();
  for (const std::string& mod : faulted_->sorted()) {
    if (released_.contains(mod)) continue;
    released_.insert(mod);
    // A mod is faulted with an environment when it loaded, or with the one its failed
    // init.lua ran in.
    auto& holder = environments_.contains(mod) ? environments_ : failed_environments_;
    const auto env = holder.find(mod);
    const int env_ref = env != holder.end() ? env->second : LUA_NOREF;
    auto dropped = binding::protect(L, [&](lua_State* s) {
      int env_index = 0;
      if (env_ref != LUA_NOREF) {
        lua_rawgeti(s, LUA_REGISTRYINDEX, env_ref);
        env_index = lua_gettop(s);
      }
      drop_named_functions(s, mod, env_index);
      if (binding::push_named(s, "vossik.exports") == LUA_TTABLE) {
        binding::push(s, mod);
        if (lua_rawget(s, -2) != LUA_TNIL) {
          binding::push(s, mod);
          lua_pushboolean(s, 0);
          lua_rawset(s, -4);
        }
        lua_pop(s, 1);
      }
      lua_settop(s, 0);
    });
    if (!dropped) {
      log::warn(TARGET, "could not let go of a faulted mod's code",
                {{"mod_id", mod}, {"error", dropped.error().text()}});
    }
    for (auto& [list, resolved] : resolved_hooks_) {
      for (auto& [slot_mod, ref] : resolved.slots) {
        if (slot_mod != mod || ref == LUA_NOREF) continue;
        luaL_unref(L, LUA_REGISTRYINDEX, ref);
        ref = LUA_NOREF;
      }
    }
    if (env_ref != LUA_NOREF) {
      // The reference is not freed but left holding `false`: the mod's `load` and `require`
      // keep its number, and a function of the mod that another mod kept may still call
      // them. A freed number would be handed out again and could name another mod's
      // environment; `false` gives what they compile no globals at all.
      lua_pushboolean(L, 0);
      lua_rawseti(L, LUA_REGISTRYINDEX, env_ref);
      holder.erase(env);
    }
  }
  // Whatever only the faulted code reached is garbage now; the collection gives it back.
  lua_gc(L, LUA_GCCOLLECT);
}

std::vector<std::string> LuaVm::faulted_mods() const { return faulted_->sorted(); }

void LuaVm::record_failure(const binding::LuaError& error, std::string_view mod_id, const Entry& entry,
                           Failures& failures) {
  ScriptError classified = classify(error, mod_id, entry.context);
  fault(mod_id);
  log::error(TARGET, entry.log_message, {{"mod_id", mod_id}, {"error", classified.message()}});
  failures.emplace_back(std::string(mod_id), std::move(classified));
}

}  // namespace vossik_core::script::lua_vm
