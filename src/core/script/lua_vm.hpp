// The Lua implementation of the script VM: one Lua 5.4 state shared by a whole mod set,
// under a memory limit and a per-call instruction budget, with the set of mods it has
// disabled.
#pragma once

#include <lua.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/script/binding.hpp"
#include "core/script/budget.hpp"
#include "core/script/vm.hpp"

namespace vossik_core::script::lua_vm {

using vm::Failures;
using vm::GeneratedChunk;
using vm::HookOutcome;
using vm::ScriptError;
using vm::StoredMap;
using vm::Tint;

struct GenerationContext;

}  // namespace vossik_core::script::lua_vm

namespace vossik_core::plan {
struct Plan;
}

namespace vossik_core::script::lua_vm {

// The backend name this VM reports in ScriptError::Vm.
inline constexpr std::string_view BACKEND = "lua54";

// The one conversion of a failure of the Lua state (a table, value or function that could
// not be made) into ScriptError::Vm, carrying the binding error's text as detail.
[[nodiscard]] ScriptError vm_error(const binding::LuaError& error);

// Native memory: bytes that objects a mod can keep (the generator handles) hold outside Lua's
// allocator. They count in the state's memory use and against its limit from the moment the
// object is made until it is collected, and each charge paces Lua's collector as if that much
// had been allocated in Lua. On a state not made by LuaVm::create these do nothing.
// charge_native answers false, charging nothing, when the bytes do not fit under the limit
// even after a full collection; the caller raises a memory error. Never raises.
[[nodiscard]] bool charge_native(lua_State* L, std::size_t bytes);
// The same without the limit check, for values the host installs and must not refuse.
void charge_native_unchecked(lua_State* L, std::size_t bytes);
void release_native(lua_State* L, std::size_t bytes);

// The registration window: raises "mod `{mod_id}`: registration is closed" once the VM is
// frozen. Every registration function calls it after converting its arguments and before it
// reads or stores anything else; `mod_id` is the mod whose `game` table holds the function.
void check_window(lua_State* L, std::string_view mod_id);
// Whether "vossik.frozen" is true. May raise (allocation).
[[nodiscard]] bool is_frozen(lua_State* L);

// The `color` of the fluid definition table `spec` as r, g, b: white when absent, 255 for a channel left
// out. A channel outside 0..=255 is refused with the text register_fluid raises, naming
// fluid `fluid_id`; a value of the wrong kind raises the binding's conversion error.
[[nodiscard]] std::expected<std::array<std::uint8_t, 3>, std::string> fluid_colour(lua_State* L, int spec,
                                                                                   std::string_view fluid_id);

// A Lua table the host holds between protected calls through a registry reference, which
// is released when the holder is dropped. Event tables travel to the hook runs this way.
class TableRef {
 public:
  // Takes over reference `ref` of the registry of `L`.
  TableRef(lua_State* L, int ref) : L_(L), ref_(ref) {}
  TableRef(TableRef&& other) noexcept : L_(other.L_), ref_(std::exchange(other.ref_, LUA_NOREF)) {}
  TableRef& operator=(TableRef&& other) noexcept {
    if (this != &other) {
      release();
      L_ = other.L_;
      ref_ = std::exchange(other.ref_, LUA_NOREF);
    }
    return *this;
  }
  TableRef(const TableRef&) = delete;
  TableRef& operator=(const TableRef&) = delete;
  ~TableRef() { release(); }

  // Makes a new empty table held by reference. Raises (allocation): protected context only.
  static TableRef make(lua_State* L, int fields = 0);
  // Pushes the table; allocates nothing.
  void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref_); }

 private:
  void release();
  lua_State* L_ = nullptr;
  int ref_ = LUA_NOREF;
};

// Pushes the two results a runtime function answers for an expected failure: nil and the
// reason. Answers 2, the count of results. Raises (allocation).
int refusal(lua_State* L, std::string_view reason);

// A refusal text cut to at most 512 bytes without splitting a character.
[[nodiscard]] std::string_view cut_reason(std::string_view text);

// Pushes the pos table a generator, tint or fog callback receives: `x`, `y`, `z`, `seed` (its
// 64 bits as a signed integer) and `domain`, in that order. Raises (allocation).
void push_pos(lua_State* L, coords::ChunkPos pos, std::uint64_t seed, std::string_view domain);

// What one entry into mod code fixes for the calling protocol.
struct Entry {
  // What is being called, for errors: "init.lua", "on_tick", "on_place", ...
  std::string_view context;
  // The ERROR line logged when a mod is disabled here ("disabling mod after ...").
  std::string_view log_message;
  // The instruction limit of the call; the VM's budget when empty.
  std::optional<std::uint32_t> limit;
};

enum class CallStatus {
  Skipped,   // the mod is faulted, or has no function under the key: nothing was called
  Returned,  // the call returned; its results are on the stack
  Failed,    // the call failed; the mod is faulted, logged and listed in the failures
  Stopped,   // the VM's stop was asked for, before the call or during it: nothing is recorded
};

class LuaVm final : public vm::ScriptVm {
 public:
  // The 22 hook lists, in the order they are made.
  static constexpr std::array<std::string_view, 22> HOOK_LISTS = {
      "vossik.diggers",        "vossik.dig_starters",   "vossik.placers",         "vossik.users",
      "vossik.users_anywhere", "vossik.users_scoped",   "vossik.entity_users",    "vossik.punchers",
      "vossik.flowers",        "vossik.joiners",        "vossik.movers",          "vossik.dismounters",
      "vossik.leavers",        "vossik.domain_exiters", "vossik.domain_enterers", "vossik.actors",
      "vossik.dialogists",     "vossik.chatters",       "vossik.random_ticks",    "vossik.random_tick_owners",
      "vossik.chunk_tinters",  "vossik.chunk_foggers",
  };

  // Makes the state (standard libraries but debug, the count hook), sets the memory limit,
  // then makes every named registry value. A failure after the limit is set (too small a
  // limit) answers ScriptError::Vm and drops the partly built state. A state that cannot
  // be made at all stops the program.
  static std::expected<LuaVm, ScriptError> create(std::uint64_t memory_limit, std::uint32_t budget);

  LuaVm(LuaVm&&) noexcept;
  LuaVm& operator=(LuaVm&&) noexcept;
  ~LuaVm() override;

  // The state's main thread.
  [[nodiscard]] lua_State* lua() const;
  // The instruction budget of one call.
  [[nodiscard]] std::uint32_t budget() const { return budget_; }
  // Bytes the state holds now, and its limit.
  [[nodiscard]] std::uint64_t memory_used() const;
  [[nodiscard]] std::uint64_t memory_limit() const;
  // The part of memory_used charged for native objects (see charge_native).
  [[nodiscard]] std::uint64_t native_memory() const;

  // ---- Registry tables made by create ----
  static std::expected<void, ScriptError> install_setting_tables(lua_State* L);
  static std::expected<void, ScriptError> install_world_tables(lua_State* L);
  static std::expected<void, ScriptError> install_map_registry(lua_State* L);
  static std::expected<void, ScriptError> install_hook_lists(lua_State* L);

  // ---- Instruction budget ----
  // Starts a counted call: the counter restarts at 0 with `limit`. The hook itself stays
  // installed for the state's whole life.
  void arm_budget(std::uint32_t limit);
  // Ends a counted call. Lua code that runs before the next call (metamethods reached by
  // host-side operations) is counted against a fresh VM budget.
  void disarm_budget();
  // The counter, as the last call left it until the next arm or disarm (tests, benches).
  [[nodiscard]] const budget::Counter& budget_counter() const;
  // The stop the VM's holder may ask for from another thread (by default one nobody asks).
  // Once it is asked, the running call ends as one out of time does, every later call ends
  // at its first instruction counted, and the calling protocol calls no further mod. Set it
  // before the first call.
  void set_stop(StopFlag stop);
  [[nodiscard]] bool stop_asked() const;
  // Whether allocations are charged to the running call (always, but in benches that
  // measure what the charge costs).
  void set_allocation_charge(bool charged);
  // Arms the budget (`limit`, or the VM's budget), calls the function below the `nargs`
  // arguments on top of the stack in protected mode and disarms. On success the results
  // replace the function and arguments; on failure both are removed. A mod faulted during
  // the call by a view or wrapper of its exports is then released (release_faulted).
  std::expected<void, binding::LuaError> call_armed(int nargs, int nresults,
                                                    std::optional<std::uint32_t> limit = std::nullopt);
  // As call_armed, for a function pushed right above binding::push_message_handler: the
  // form the calling protocol uses, which spares a stack rotation.
  std::expected<void, binding::LuaError> call_prepared(int nargs, int nresults,
                                                       std::optional<std::uint32_t> limit = std::nullopt);
  // Runs `f(L)` inside binding::protect under a fresh budget of the VM's size: host code
  // that reads values a mod stored, which may carry metamethods, is stopped like a call.
  // Not from inside a call into a mod, whose budget it would replace.
  template <class F>
  auto read_armed(F&& f) {
    const int below = lua_gettop(lua());
    arm_budget(budget_);
    auto result = binding::protect(lua(), std::forward<F>(f));
    if (result) {
      if (auto failed = overran(below)) result = std::unexpected(std::move(*failed));
    }
    disarm_budget();
    return result;
  }
  // Turns the error of a failed call into BudgetExceeded, OutOfMemory or Runtime.
  [[nodiscard]] static ScriptError classify(const binding::LuaError& error, std::string_view mod_id,
                                            std::string_view context);

  // ---- Where the time goes ----
  // The time each mod's calls took since the last take (the hooks, tick handlers, entity
  // steps, random ticks and generators this host ran for it), in mod id order; a call into a
  // mod made inside another mod's call counts for the outer one. The record is emptied.
  [[nodiscard]] std::vector<std::pair<std::string, std::chrono::nanoseconds>> take_mod_times();
  // Times one mod's call from construction to destruction, unless a call is timed already.
  class ModTimer {
   public:
    ModTimer(LuaVm& vm, std::string_view mod_id);
    ModTimer(const ModTimer&) = delete;
    ModTimer& operator=(const ModTimer&) = delete;
    ~ModTimer();

   private:
    LuaVm& vm_;
    std::string_view mod_id_;
    std::chrono::steady_clock::time_point start_;
    bool outer_ = false;
  };

  // ---- Faulted mods ----
  [[nodiscard]] bool is_faulted(std::string_view mod_id) const;
  // Disables the mod for the rest of the VM's life; faulting it again changes nothing.
  // The host then lets go of everything through which the mod's code could be called
  // (release_faulted), so its memory returns to the other mods.
  void fault(std::string_view mod_id);
  // Lets go of the code of every faulted mod not let go of yet (faulted here, by a wrapper
  // of an exported function, or copied in from another VM): the functions stored for it
  // under "vossik.*" names (its handlers, generators, tint and fog callbacks, and any
  // function whose environment is its own), its cached hook slots (left as empty slots),
  // its exported table (left as `false`) and its environment; then collects in full. What
  // it registered stays. Never fails: a step that cannot run is skipped.
  void release_faulted();
  [[nodiscard]] std::vector<std::string> faulted_mods() const override;
  [[nodiscard]] const std::shared_ptr<vm::FaultedSet>& faulted_set() const { return faulted_; }

  // ---- The calling protocol ----
  // One entry into one mod's function, stored in the registry under `key`: a faulted mod
  // or a missing function is skipped silently; otherwise `push_args(L)` pushes the
  // arguments and answers their count, the function is called under the budget, and on
  // failure the error is classified, the mod faulted, one ERROR line logged (fields mod_id
  // and error) and (mod id, error) appended to `failures`. On Returned the `nresults`
  // results are on the stack for the caller to read and pop. Once the VM's stop is asked
  // for, nothing is called, and a call it ended is not held against its mod (Stopped). Runs
  // inside a protected context (binding::protect) on the main thread.
  template <class PushArgs>
  CallStatus call_mod(std::string_view mod_id, std::string_view key, const Entry& entry, int nresults,
                      PushArgs&& push_args, Failures& failures);
  // The same with no arguments.
  CallStatus call_mod(std::string_view mod_id, std::string_view key, const Entry& entry, int nresults,
                      Failures& failures) {
    return call_mod(
        mod_id, key, entry, nresults, [](lua_State*) { return 0; }, failures);
  }
  // The same for a function that `push_function(L)` pushes (answering its Lua type) rather
  // than one looked up by name.
  template <class PushFunction, class PushArgs>
  CallStatus call_mod_with(std::string_view mod_id, PushFunction&& push_function, const Entry& entry, int nresults,
                           PushArgs&& push_args, Failures& failures);

  // ---- Chunk generation (lua_vm/generation.cpp) ----
  // A fresh buffer handle goes to every generator of the domain in order ("overworld": the
  // mods of `vossik.generators`; any other domain: the generator of its base id, the part
  // before any "/", in `vossik.domain_generators`), each with a pos table of its own, under
  // the budget. The first failure faults its mod and ends the call with its error.
  std::expected<GeneratedChunk, ScriptError> generate_chunk(std::string_view domain, std::uint64_t seed,
                                                            coords::ChunkPos pos, material::MaterialId start) override;
  void set_world_seed(std::uint64_t seed) override;
  // Stores the table as `vossik.fluid_ids`, replacing the one before; failures are logged.
  void set_fluid_ids(const std::vector<std::pair<std::string, fluid::FluidId>>& ids) override;
  // `register_on_generate`, bound to the mod.
  static void install_generate_registration(lua_State* L, std::string_view mod_id, int game);
  // The materials whose rules give an integer `shape` other than the whole block, with it;
  // empty when a table cannot be read. Never fails.
  [[nodiscard]] std::map<material::MaterialId, std::uint32_t> whole_shapes() const;
  // The registry's answers for generation (fluid names, shapes, passable materials). Once
  // the host is frozen they are read once and kept until invalidated: every host write to
  // `vossik.fluid_ids`, `vossik.blocks` or `vossik.block_rules` after the freeze must call
  // invalidate_generation_context. Before the freeze they are read afresh every time.
  // Never fails: unreadable tables read as empty. The context is charged to this host's
  // memory account until its last holder lets it go, so no holder may outlive the host.
  std::shared_ptr<const GenerationContext> generation_context();
  void invalidate_generation_context();

  // ---- Chunk tint and fog (lua_vm/tint.cpp) ----
  // `register_chunk_tint` and `register_chunk_fog`, bound to the mod.
  static void install_tint_registration(lua_State* L, std::string_view mod_id, int game);
  std::expected<Tint, ScriptError> chunk_tint(std::string_view domain, std::uint64_t seed,
                                              coords::ChunkPos pos) override;
  std::expected<std::optional<proto::ChunkFog>, ScriptError> chunk_fog(std::string_view domain, std::uint64_t seed,
                                                                       coords::ChunkPos pos) override;
  // A fog callback's answer at `idx` read as a fog, or the text that refuses it. May run
  // metamethods of the answer and raise: call inside a protected context.
  static std::expected<proto::ChunkFog, std::string> fog_of(lua_State* L, int idx);
  // Three channels of 0..1 as bytes: clamped, times 255, truncated; a NaN channel gives 255.
  [[nodiscard]] static Tint colour_bytes(float r, float g, float b);

  // ---- The world pre-pass and stored maps (lua_vm/prepass.cpp) ----
  void load_maps(std::vector<StoredMap> maps) override;
  // Once the VM's stop is asked for, no further pre-pass begins, and the one it ended is no
  // failure: the failures before it are answered.
  std::expected<Failures, ScriptError> world_init() override;
  [[nodiscard]] std::vector<StoredMap> take_maps() override;
  // The instruction limit of one pre-pass: 1,024 call budgets, saturating.
  [[nodiscard]] static std::uint32_t pre_pass_budget(std::uint32_t budget);

  // ---- Hooks (lua_vm/hooks.cpp) ----
  // The 17 hook registrations of a mod's `game` table, `register_random_tick` among them.
  static void install_cancellable_hooks(lua_State* L, std::string_view mod_id, int game);
  // Pushes the registration function of hook `event` for mod `mod_id`, which lists the mod
  // in `list`; `option` is the (keyword, extra list) pair of the one hook that takes options.
  static void hook_registrar_with(lua_State* L, std::string_view mod_id, std::string_view event, std::string_view list,
                                  std::optional<std::pair<std::string_view, std::string_view>> option);
  // Pushes `register_random_tick` for mod `mod_id`.
  static void random_tick_registrar(lua_State* L, std::string_view mod_id);

  // A new event table whose `player` is the id as 64 lowercase hexadecimal digits.
  std::expected<TableRef, binding::LuaError> hook_event(const identity::PlayerUuid& player);
  // The table of a dig: player, domain, x, y, z, material and brush.
  std::expected<TableRef, binding::LuaError> dig_event_table(const vm::DigEvent& dig);
  // Runs hook `event` over the mods of hook list `list` in order, each with `table`. After
  // the freeze the list and its mods' functions are read once and kept.
  HookOutcome run_hook(std::string_view event, std::string_view list, const TableRef& table);
  // The same, heeding only table answers (drops).
  HookOutcome observe_hook(std::string_view event, std::string_view list, const TableRef& table);
  // The core of every run: each (mod id, listed) pair in order, `listed` choosing the mod's
  // listed `on_use` slot over its plain one. Never raises; a Lua-state failure while one
  // mod is asked skips that mod.
  HookOutcome run_hook_over(std::string_view event, std::span<const std::pair<std::string, bool>> mods,
                            const TableRef& table, bool observing);
  // Runs hook `event` for an entity's domain move, with the table {entity, from, to}.
  HookOutcome run_domain_hook(std::string_view event, std::string_view list, const vm::DomainMove& move);
  // Asks only `mod_id`'s plain slot of hook `event`; `taken` tells whether it answered true.
  HookOutcome run_owner_hook(std::string_view event, std::string_view mod_id, const TableRef& table);
  HookOutcome action(const vm::ActionEvent& event) override;
  HookOutcome fluid_flow(const vm::FluidFlowEvent& event) override;

  // ---- World events (lua_vm/events.cpp) ----
  // Each builds its event table (none built: the allowed outcome, nothing asked) and runs its
  // handlers. A use at a cell asks the listed handlers of the mods whose lists name the
  // cell's block, then the unlisted handlers of the other mods, in load order; after the
  // freeze that order is worked out once per material and kept.
  HookOutcome place(const vm::PlaceEvent& event) override;
  HookOutcome punch(const vm::PunchEvent& event) override;
  HookOutcome use_entity(const vm::UseEntityEvent& event) override;
  HookOutcome use_block(const vm::UseEvent& event) override;
  HookOutcome player_leave(const vm::JoinEvent& event) override;
  HookOutcome dismounted(const vm::DismountEvent& event) override;

  // ---- Player events (lua_vm/player_events.cpp) ----
  // Join, move and chat build their event tables as player_leave does (none built: the
  // allowed outcome, nothing asked); a move asks every mover and reads no answer.
  HookOutcome player_join(const vm::JoinEvent& event) override;
  HookOutcome player_move(const vm::MoveEvent& event) override;
  HookOutcome chat(const vm::ChatEvent& event) override;
  // The dialog owner's `on_dialog_event` alone (lua_vm/dialogs.cpp).
  HookOutcome dialog_event(const vm::DialogEvent& event) override;

  // ---- Ticks, entity steps and random ticks (lua_vm/ticks.cpp) ----
  // `register_on_tick`, `register_on_entity_step` and `register_on_world_init` for mod `mod_id`.
  static void install_tick_registration(lua_State* L, std::string_view mod_id, int game);
  static void install_entity_step_hook(lua_State* L, std::string_view mod_id, int game);
  static void install_world_init_hook(lua_State* L, std::string_view mod_id, int game);
  std::expected<Failures, ScriptError> tick(std::uint32_t dt_ticks) override;
  [[nodiscard]] std::vector<std::string> entity_steppers() override;
  std::expected<vm::StepFailure, ScriptError> entity_step(std::string_view mod_id, std::span<const std::uint64_t> ids,
                                                          std::uint32_t dt) override;
  [[nodiscard]] std::vector<material::MaterialId> random_tick_materials() override;
  HookOutcome random_tick(const vm::RandomTickEvent& event) override;

  // ---- Mods: loading, the sandbox and the registration window ----
  std::expected<void, ScriptError> load_mod(std::string_view mod_id, std::string_view source,
                                            const std::filesystem::path& dir) override;
  std::expected<void, ScriptError> freeze() override;
  void set_world_options(const vm::WorldOptions& options) override;
  void note_dependencies(std::string_view mod_id, const std::vector<std::string>& dependencies) override;
  // Warns of every block a scoped `on_use` list names that nobody registered.
  void warn_of_dead_use_materials();

  // The installers of one mod's `game` table. Each runs inside a protected context with the
  // table at `game` and may raise (allocation); load_mod turns a raise into ScriptError::Vm.
  // The runtime half: its functions, then the constants and `mod_id`.
  static void install_frozen_api(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  // `world_option`.
  static void install_world_options(lua_State* L, int game);
  // `register_domain`, then `register_fluid`, made for mod `mod_id`.
  static void install_domain_registration(lua_State* L, std::string_view mod_id, int game);
  static void install_fluid_registration(lua_State* L, std::string_view mod_id, int game);
  // `register_tool`, made for mod `mod_id`.
  static void install_tool_registration(lua_State* L, std::string_view mod_id, int game);
  // `get_tool`, then `set_tool`, over the tools slot.
  static void install_tools(const std::shared_ptr<vm::AccessSlot<dig::Tools>>& slot, lua_State* L, int game);
  // `register_sky`, then `register_clouds`, made for mod `mod_id`.
  static void install_sky(lua_State* L, std::string_view mod_id, int game);
  // `register_model`, made for mod `mod_id`.
  static void install_model(lua_State* L, std::string_view mod_id, int game);
  // `register_setting`, then `setting`.
  static void install_settings(lua_State* L, std::string_view mod_id, int game);
  // `set_main_slots`, `set_slot_grain`, then `register_view`, made for mod `mod_id`.
  static void install_views(lua_State* L, std::string_view mod_id, int game);
  // Pushes `register_action` made for mod `mod_id`.
  static void action_registrar(lua_State* L, std::string_view mod_id);
  // `register_font`, `register_picture`, then `content_hash`, made for mod `mod_id`.
  static void install_pictures(lua_State* L, std::string_view mod_id, int game);
  // `register_hud_script`, made for mod `mod_id`.
  static void install_hud_script(lua_State* L, std::string_view mod_id, int game);
  // Pushes `game.fluid_id` made for mod `mod_id`.
  static void fluid_id_lookup(lua_State* L, std::string_view mod_id);
  // `export`, then `exports`, made for mod `mod_id`.
  static void install_exports(const std::shared_ptr<vm::FaultedSet>& faulted, lua_State* L, std::string_view mod_id,
                              int game);
  // `log`.
  static void install_log(lua_State* L, std::string_view mod_id, int game);
  // `register_block`, made for mod `mod_id`.
  static void install_block_registration(lua_State* L, std::string_view mod_id, int game);
  // `register_item`, made for mod `mod_id`.
  static void install_item_registration(lua_State* L, std::string_view mod_id, int game);
  // `get_block_id`, `block_of`, `hardness`, `tags` and `tagged`, in that order.
  static void install_material_lookups(lua_State* L, int game);
  // `density`.
  static void install_density(lua_State* L, int game);
  // `schematic`, `schematic_shapes` and `stamp_schematic`, the last reading the plan and
  // domain access slots of `slots` at every call.
  static void install_schematic(lua_State* L, int game, const vm::AccessSlots& slots);
  // `map`, made for mod `mod_id`.
  static void install_map(lua_State* L, int game, std::string_view mod_id);

  // ---- Dialogs (lua_vm/dialogs.cpp) ----
  // `show_dialog`, `update_dialog`, `close_dialog`, then `set_hover`, made for mod `mod_id`
  // over the dialog slot, whose object each reads at every call.
  static void install_dialogs(lua_State* L, std::string_view mod_id, int game,
                              const std::shared_ptr<vm::AccessSlot<ui::host::Access>>& slot);
  // Pushes `show_dialog` (`update_dialog` when `update` is set) made for mod `mod_id`.
  static void dialog_shower(lua_State* L, const std::shared_ptr<vm::AccessSlot<ui::host::Access>>& slot,
                            std::string_view mod_id, bool update);

  // ---- Effects and sound (lua_vm/particles.cpp, atmosphere.cpp, sounds.cpp) ----
  // Each function made here reads its access object from the slot at every call.
  // `emit_particles`, then `show_over`.
  static void install_particles(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<particle::Access>>& slot);
  // `set_sky_modifier`, `flash`, `set_precipitation`, `set_clouds`, then install_lightning.
  static void install_atmosphere(lua_State* L, int game,
                                 const std::shared_ptr<vm::AccessSlot<atmosphere::Access>>& slot);
  // `set_hud` (made for mod `mod_id`), `is_operator`, then `chat_to` (lua_vm/hud.cpp).
  static void install_hud_api(lua_State* L, std::string_view mod_id, int game,
                              const std::shared_ptr<vm::AccessSlot<hud::state::Access>>& slot);
  // `lightning`, with its own seed counter from 0, then `set_rainbow`.
  static void install_lightning(lua_State* L, int game,
                                const std::shared_ptr<vm::AccessSlot<atmosphere::Access>>& slot);
  // `register_sound`, then `play_sound`, then install_cues; made for mod `mod_id`.
  static void install_sound(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  // `bind_sound`, `time_of_day`, install_clock, `cue`, then install_loops.
  static void install_cues(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  // `set_time_of_day`.
  static void install_clock(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  // `play_loop`, then `stop_loop`.
  static void install_loops(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);

  // ---- The running world (lua_vm/world_readers.cpp, block_edits.cpp, perception.cpp,
  // entities.cpp, storage.cpp, plans.cpp) ----
  // Each function takes its object out of its slot at every call and calls it without the
  // slot's lock; an empty slot gives the function's no-world answer. Arguments are read and
  // checked before the slot is looked at, except where a function's comment says otherwise.
  // Pushes `set_block` over the world-edit slot.
  static void block_writer(lua_State* L, const std::shared_ptr<vm::AccessSlot<vm::WorldEdit>>& slot);
  // Pushes `get_light` over the light slot.
  static void light_reader(lua_State* L, const std::shared_ptr<vm::AccessSlot<light::LightSource>>& slot);
  // Push `surface_at` and `looking_at` over the sight slot.
  static void surface_reader(lua_State* L, const std::shared_ptr<vm::AccessSlot<sight::Access>>& slot);
  static void crosshair_reader(lua_State* L, const std::shared_ptr<vm::AccessSlot<sight::Access>>& slot);
  // `get_block`, `get_light`, `surface_at`, `looking_at`, then the star functions' place.
  static void install_readers(lua_State* L, int game, const vm::AccessSlots& slots);
  // `heading`.
  static void install_heading(lua_State* L, int game);
  // Pushes `get_fluid`, then `set_fluid`, over the fluid slot.
  static void fluid_functions(lua_State* L, const std::shared_ptr<vm::AccessSlot<fluid::Access>>& slot);
  // Pushes `steer_entity` over the entity and path slots.
  static void steerer(lua_State* L, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& entities,
                      const std::shared_ptr<vm::AccessSlot<path::Access>>& paths);
  // `line_of_sight`, `find_path`, then `steer_entity`, made for mod `mod_id`.
  static void install_perception(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  // `spawn_entity` (made for mod `mod_id`), then `despawn_entity`.
  static void entity_lifecycle(lua_State* L, std::string_view mod_id, int game,
                               const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
  // `entity`, `set_entity`, then `entities_in_radius`.
  static void entity_queries(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
  // `storage` with `get`, `set` and `keys`, made for mod `mod_id`.
  static void install_storage_api(lua_State* L, std::string_view mod_id, int game,
                                  const std::shared_ptr<vm::AccessSlot<storage::Access>>& slot);
  // `plans` with `capture` and `stamp`, then plan_listings' three, made for mod `mod_id`.
  static void install_plan_api(lua_State* L, std::string_view mod_id, int game,
                               const std::shared_ptr<vm::AccessSlot<plan::Access>>& slot);
  // `info`, `list` and `forget` into the table at `plans`.
  static void plan_listings(lua_State* L, std::string_view mod_id, int plans,
                            const std::shared_ptr<vm::AccessSlot<plan::Access>>& slot);
  // The object in the plan slot, or null.
  [[nodiscard]] static std::shared_ptr<plan::Access> plan_store(const vm::AccessSlot<plan::Access>& slot);
  // Pushes the summary table of a plan: `size`, `blocks`, `materials`.
  static void plan_summary(lua_State* L, const plan::Plan& plan);

  // ---- Belongings, players, transfers and stars (lua_vm/inventory.cpp, containers.cpp,
  // players.cpp, mounts.cpp, transfers.cpp, stars.cpp) ----
  // The same reading as the running world's: each function checks its arguments, then takes
  // its object out of its slot and makes one call; an empty slot gives the answer for
  // nothing done.
  // `inventory`, install_give, `held`, install_slot_read, then `take`.
  static void install_inventory(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Access>>& slot);
  // `give`.
  static void install_give(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Access>>& slot);
  // `slot`.
  static void install_slot_read(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<inventory::Access>>& slot);
  // `make_container`, `open_container`, `close_container`, `container`, `break_container`,
  // `container_holder`, install_container_listing, then container_transfers' two. A container
  // `make_container` makes counts against the quota of `mod_id`.
  static void install_container_api(lua_State* L, std::string_view mod_id, int game,
                                    const std::shared_ptr<vm::AccessSlot<inventory::Containers>>& slot);
  // `containers`.
  static void install_container_listing(lua_State* L, int game,
                                        const std::shared_ptr<vm::AccessSlot<inventory::Containers>>& slot);
  // Pushes `container_give`, then `container_take`.
  static void container_transfers(lua_State* L, const std::shared_ptr<vm::AccessSlot<inventory::Containers>>& slot);
  // `player_entity`, `move_player`, `select_slot`, `push_player`, install_abilities, then
  // install_mount.
  static void install_player_lookup(lua_State* L, int game,
                                    const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
  // `set_player_abilities`.
  static void install_abilities(lua_State* L, int game,
                                const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
  // `mount`, `dismount`, then `mounted`.
  static void install_mount(lua_State* L, int game, const std::shared_ptr<vm::AccessSlot<ent::access::Access>>& slot);
  // `transfer_entity`, then install_domain_runtime.
  static void install_transfer(lua_State* L, std::string_view mod_id, int game, const vm::AccessSlots& slots);
  // `create_domain`, `destroy_domain`, then `set_domain_sky`.
  static void install_domain_runtime(lua_State* L, std::string_view mod_id, int game,
                                     const std::shared_ptr<vm::AccessSlot<domain::Access>>& slot);
  // `stars`, `world_position`, `look_direction`, then `star_in_view`, over the host's seed
  // cell and star cache (lua_vm/stars.hpp). Without a star host in the registry (a state not
  // made by create) the seed is never known.
  static void install_stars(lua_State* L, int game, const vm::AccessSlots& slots);

  // ---- Registered content ----
  // Read-backs never fail: each runs under a fresh budget (values a mod stored may carry
  // metamethods), and an unreadable entry is skipped or defaulted. They are host
  // operations: called between calls into mods, never from inside one (the fresh budget
  // would replace the running call's).
  // Every id of "vossik.blocks" (blocks and items) with its material, ordered by id.
  [[nodiscard]] std::map<std::string, material::MaterialId> block_ids();
  // The materials whose rules say `passable`, in no particular order.
  [[nodiscard]] std::vector<material::MaterialId> passable_materials();
  [[nodiscard]] std::vector<std::pair<std::string, material::MaterialId>> registered_blocks() override;
  [[nodiscard]] std::vector<vm::BlockRules> registered_block_rules() override;
  [[nodiscard]] std::vector<vm::BlockTexture> registered_block_textures() override;
  // One walk over the registered materials, each looked up in the rules and textures.
  [[nodiscard]] vm::BlockSet registered_block_set() override;
  [[nodiscard]] std::vector<std::string> registered_items() override;
  [[nodiscard]] std::vector<std::pair<std::string, domain::Spec>> registered_domains() override;
  [[nodiscard]] std::vector<vm::Tool> registered_tools() override;
  [[nodiscard]] std::vector<vm::FluidRules> registered_fluids() override;
  [[nodiscard]] std::vector<vm::Setting> registered_settings() override;
  [[nodiscard]] std::vector<model::ModelFile> registered_models() override;
  [[nodiscard]] std::vector<vm::Action> registered_actions() override;
  [[nodiscard]] std::vector<vm::SoundBinding> registered_bindings() override;
  // The world's cloud deck: the record of the first mod, ordinary mods before reference
  // mods, then by mod id; none when there is none or that record cannot be read.
  [[nodiscard]] std::optional<atmosphere::CloudLayer> registered_clouds() override;
  // One sky per domain: the default sky first, then the domain skies in byte order of their
  // ids, each the winner that sky_for picks; skies that cannot be read are left out.
  [[nodiscard]] std::vector<vm::Sky> registered_skies() override;
  // The sky of `domain` (the default sky when none): of the records filed for exactly that
  // domain, the first mod's, ordinary mods before reference mods, then by mod id. None when
  // no record qualifies or the winner cannot be read; the next record is never tried. Reads
  // under a fresh budget of its own.
  [[nodiscard]] std::optional<vm::Sky> sky_for(const std::optional<std::string>& domain);
  // The sounds of "vossik.sounds" in order; an entry without a text id, mod id or file is
  // skipped, a gain or pitch variance that is not a number reads as 1 or 0.
  [[nodiscard]] std::vector<vm::Sound> registered_sounds() override;
  // The first 8 fonts and 512 pictures that read whole, in registration order; `path` holds
  // the entry's `file` (lua_vm/pictures.cpp).
  [[nodiscard]] std::vector<vm::ModFile> registered_fonts() override;
  [[nodiscard]] std::vector<vm::ModFile> registered_pictures() override;
  // One HUD script per mod, in the order the mods first registered (lua_vm/hud_scripts.cpp).
  [[nodiscard]] std::vector<vm::HudScript> registered_hud_scripts() override;
  // The views in byte order of their ids; the main view's fixed size; the grain, 1 when no
  // mod set one (lua_vm/views.cpp).
  [[nodiscard]] std::vector<inventory::slots::ViewDef> registered_views() override;
  [[nodiscard]] std::optional<std::uint32_t> registered_main_slots() override;
  [[nodiscard]] std::uint32_t registered_slot_grain() override;
  void declare_manifest_settings(std::string_view mod_id,
                                 std::span<const modload::manifest::ManifestSetting> settings) override;
  // Keeps the answer only when `setting_id` names a declared setting: the ids are fixed once
  // the host is frozen, and an answer nobody reads must not grow the state.
  void set_player_setting(const identity::PlayerUuid& player, std::string_view setting_id,
                          std::uint32_t value) override;

  // ---- Shared parts ----
  // Mods that stand as reference mods (kept by the mod host).
  [[nodiscard]] std::set<std::string>& reference_mods() { return reference_mods_; }
  // Mod id to the registry reference of the mod's environment table, for every mod whose
  // init.lua ran to its end.
  [[nodiscard]] std::map<std::string, int>& environments() { return environments_; }
  [[nodiscard]] const vm::AccessSlots& access_slots() const { return slots_; }
  [[nodiscard]] const std::shared_ptr<vm::Guarded<std::optional<std::uint64_t>>>& world_seed() const {
    return world_seed_;
  }

  // ---- Server injections ----
  void set_world_edit(std::shared_ptr<vm::WorldEdit> access) override { slots_.world_edit->set(std::move(access)); }
  void set_sight_access(std::shared_ptr<sight::Access> access) override { slots_.sight->set(std::move(access)); }
  void set_light_source(std::shared_ptr<light::LightSource> access) override {
    slots_.light_source->set(std::move(access));
  }
  void set_fluid_access(std::shared_ptr<fluid::Access> access) override { slots_.fluid->set(std::move(access)); }
  void set_path_access(std::shared_ptr<path::Access> access) override { slots_.path->set(std::move(access)); }
  void set_plan_access(std::shared_ptr<plan::Access> access) override { slots_.plan->set(std::move(access)); }
  void set_entity_access(std::shared_ptr<ent::access::Access> access) override {
    slots_.entity->set(std::move(access));
  }
  // The stored bytes of the object are charged to the host's memory account, unchecked, and
  // the charge of the object it replaces is given back.
  void set_storage_access(std::shared_ptr<storage::Access> access) override;
  void set_tools_access(std::shared_ptr<dig::Tools> access) override { slots_.tools->set(std::move(access)); }
  void set_hud_access(std::shared_ptr<hud::state::Access> access) override { slots_.hud->set(std::move(access)); }
  void set_dialog_access(std::shared_ptr<ui::host::Access> access) override { slots_.dialog->set(std::move(access)); }
  void set_domain_access(std::shared_ptr<domain::Access> access) override { slots_.domain->set(std::move(access)); }
  void set_inventory_access(std::shared_ptr<inventory::Access> access) override {
    slots_.inventory->set(std::move(access));
  }
  void set_container_access(std::shared_ptr<inventory::Containers> access) override {
    slots_.containers->set(std::move(access));
  }
  void set_sound_access(std::shared_ptr<sound::Access> access) override { slots_.sound->set(std::move(access)); }
  void set_particle_access(std::shared_ptr<particle::Access> access) override {
    slots_.particle->set(std::move(access));
  }
  void set_atmosphere_access(std::shared_ptr<atmosphere::Access> access) override {
    slots_.atmosphere->set(std::move(access));
  }

 private:
  struct Core;
  LuaVm(std::unique_ptr<Core> core, std::uint32_t budget);
  // When the armed call that has just returned took its stop and ran past its interval of
  // grace: empties the stack down to `below` and answers the budget error it ends with.
  std::optional<binding::LuaError> overran(int below);
  // Ends an armed call that `called` answered (its function sat just above `below`).
  std::expected<void, binding::LuaError> ended_armed(std::expected<void, binding::LuaError> called, int below);
  void record_failure(const binding::LuaError& error, std::string_view mod_id, const Entry& entry, Failures& failures);
  // The ERROR line of a failed call of hook `event`, formatted once per event.
  const std::string& hook_failure_line(std::string_view event);
  // The plain slots of the mods of one hook list, resolved once after the freeze, when
  // neither lists nor slots change any more: (mod id, registry reference of its function,
  // LUA_NOREF when the slot holds none).
  struct ResolvedHook {
    std::string event;
    std::vector<std::pair<std::string, int>> slots;
  };
  // The evaluation both chunk_tint and chunk_fog run over the mods of `list` (lua_vm/tint.cpp).
  template <class Answer, class Reader>
  std::expected<std::optional<Answer>, ScriptError> place_answer(std::string_view label, std::string_view list,
                                                                 std::string_view key_prefix, int nresults,
                                                                 std::string_view domain, std::uint64_t seed,
                                                                 coords::ChunkPos pos, Reader&& reader);
  // The resolved list `list` of hook `event`, or null before the freeze or when the list
  // cannot be read. Runs inside a protected context.
  const ResolvedHook* resolved_hook(lua_State* L, std::string_view event, std::string_view list);
  // run_hook and observe_hook.
  HookOutcome run_list(std::string_view event, std::string_view list, const TableRef& table, bool observing);
  // Asks the handlers of a resolved list, by reference.
  HookOutcome run_resolved(std::string_view event, const ResolvedHook& resolved, const TableRef& table, bool observing);
  // The handlers a use at a material asks, as (mod id, listed) pairs.
  using UseOrder = std::vector<std::pair<std::string, bool>>;
  // hook_event's table for `player`, filled by `fill`; none when it cannot be made.
  template <class Event, class Fill>
  std::optional<TableRef> event_table(const identity::PlayerUuid& player, const Event& event, Fill fill);
  // The order of the on_use handlers at `material`, or null (logged) when the lists cannot
  // be read. Valid until the next call.
  const UseOrder* use_order(material::MaterialId material);
  // The name under which the resolved on_use order of `material` is kept with the lists.
  static std::string use_order_key(material::MaterialId material);

  std::unique_ptr<Core> core_;
  std::uint32_t budget_ = 0;
  std::set<std::string> reference_mods_;
  std::map<std::string, int> environments_;
  // The environments of mods whose init.lua failed: no entry of `environments_`, but kept so
  // that faulting the mod lets go of them like any other.
  std::map<std::string, int> failed_environments_;
  // The faulted mods whose code has been let go of.
  std::set<std::string, std::less<>> released_;
  std::map<std::string, std::string, std::less<>> hook_failure_lines_;
  std::map<std::string, ResolvedHook, std::less<>> resolved_hooks_;
  // The on_use orders worked out after the freeze, by material; the materials that no listed
  // handler names share one order. Before the freeze an order lives until the next one.
  std::map<material::MaterialId, std::shared_ptr<const UseOrder>> use_orders_;
  std::shared_ptr<const UseOrder> unlisted_use_order_;
  std::shared_ptr<const UseOrder> scratch_use_order_;
  // The kept orders resolved, by material; each points into `resolved_hooks_`.
  std::map<material::MaterialId, const ResolvedHook*> resolved_use_orders_;
  std::shared_ptr<vm::FaultedSet> faulted_ = std::make_shared<vm::FaultedSet>();
  // The ids of "vossik.settings", read at the first answer after the freeze.
  std::optional<std::set<std::string, std::less<>>> declared_settings_;
  vm::AccessSlots slots_;
  std::shared_ptr<vm::Guarded<std::optional<std::uint64_t>>> world_seed_ =
      std::make_shared<vm::Guarded<std::optional<std::uint64_t>>>();
  // What each mod's calls took since the last take_mod_times, and whether a call is timed now.
  std::map<std::string, std::chrono::nanoseconds, std::less<>> mod_times_;
  bool timing_ = false;
};

template <class PushArgs>
CallStatus LuaVm::call_mod(std::string_view mod_id, std::string_view key, const Entry& entry, int nresults,
                           PushArgs&& push_args, Failures& failures) {
  return call_mod_with(
      mod_id, [key](lua_State* L) { return binding::push_named(L, key); }, entry, nresults,
      std::forward<PushArgs>(push_args), failures);
}

template <class PushFunction, class PushArgs>
CallStatus LuaVm::call_mod_with(std::string_view mod_id, PushFunction&& push_function, const Entry& entry, int nresults,
                                PushArgs&& push_args, Failures& failures) {
  if (is_faulted(mod_id)) return CallStatus::Skipped;
  if (stop_asked()) return CallStatus::Stopped;
  lua_State* L = lua();
  binding::push_message_handler(L);
  if (push_function(L) != LUA_TFUNCTION) {
    lua_pop(L, 2);
    return CallStatus::Skipped;
  }
  const int nargs = push_args(L);
  const ModTimer timer(*this, mod_id);
  auto called = call_prepared(nargs, nresults, entry.limit);
  if (called) return CallStatus::Returned;
  if (stop_asked()) return CallStatus::Stopped;
  record_failure(called.error(), mod_id, entry, failures);
  return CallStatus::Failed;
}

}  // namespace vossik_core::script::lua_vm
