// The interface through which the engine drives a script host, and the error of every call
// into scripts.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/atmosphere.hpp"
#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/detgen/map.hpp"
#include "core/domain.hpp"
#include "core/ent/id.hpp"
#include "core/error.hpp"
#include "core/fluid/layer.hpp"
#include "core/identity.hpp"
#include "core/inventory/slots.hpp"
#include "core/material.hpp"
#include "core/modload/manifest.hpp"
#include "core/proto/records.hpp"
#include "core/model.hpp"
#include "core/script/sky.hpp"

// The server objects a VM hands to its Lua functions through the access slots. Each is an
// interface of its own module; the slots only keep shared references to them.
namespace vossik_core::sight {
class Access;
}
namespace vossik_core::light {
class LightSource;
}
namespace vossik_core::fluid {
class Access;
}
namespace vossik_core::path {
class Access;
}
namespace vossik_core::plan {
class Access;
}
namespace vossik_core::ent::access {
class Access;
}
namespace vossik_core::storage {
class Access;
}
namespace vossik_core::dig {
class Tools;
}
namespace vossik_core::hud::state {
class Access;
}
namespace vossik_core::ui::host {
class Access;
}
namespace vossik_core::domain {
class Access;
}
namespace vossik_core::inventory {
class Access;
class Containers;
}  // namespace vossik_core::inventory
namespace vossik_core::sound {
class Access;
}
namespace vossik_core::particle {
class Access;
}
namespace vossik_core::atmosphere {
class Access;
}

namespace vossik_core::script::vm {

// Block edits queued by scripts; defined with the world access API.
class WorldEdit;
// The notice of an ended ride; defined with the mounts.
struct DismountEvent;

// The error of any call into scripts.
class ScriptError final : public ErrorWithSource {
 public:
  // The VM itself failed (a table, value or function could not be made).
  struct Vm {
    std::string backend;
    std::string detail;
    bool operator==(const Vm&) const = default;
  };
  // A mod's entry script failed.
  struct Load {
    std::string mod_id;
    std::string detail;
    bool operator==(const Load&) const = default;
  };
  // A mod's code raised an error.
  struct Runtime {
    std::string mod_id;
    std::string context;
    std::string detail;
    bool operator==(const Runtime&) const = default;
  };
  // A call into a mod ran out of instructions.
  struct BudgetExceeded {
    std::string mod_id;
    std::string context;
    bool operator==(const BudgetExceeded&) const = default;
  };
  // A call into a mod hit the state's memory limit.
  struct OutOfMemory {
    std::string mod_id;
    std::string context;
    bool operator==(const OutOfMemory&) const = default;
  };
  // A mod registered something after the registration window closed.
  struct RegistrationClosed {
    std::string mod_id;
    std::string what;
    bool operator==(const RegistrationClosed&) const = default;
  };

  using Variant = std::variant<Vm, Load, Runtime, BudgetExceeded, OutOfMemory, RegistrationClosed>;
  // The variant's position in `Variant`.
  enum class Kind { Vm, Load, Runtime, BudgetExceeded, OutOfMemory, RegistrationClosed };

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ScriptError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit on purpose

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const Variant& variant() const { return value_; }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text; it never includes a `detail`.
  [[nodiscard]] std::string message() const override;
  // The debugging form: the variant's name and its fields by name, in order.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ScriptError& a, const ScriptError& b) { return a.value_ == b.value_; }

 private:
  Variant value_;
};

// (mod id, error) for every mod that failed and was disabled during one call.
using Failures = std::vector<std::pair<std::string, ScriptError>>;

// A slot through which Lua functions reach one server object. The object is read at call
// time, so a function made before the object was installed sees it once it is.
template <class T>
class AccessSlot {
 public:
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return object_;
  }
  // The object without the lock or a reference, for the hottest Lua functions (a block
  // read or write), which use it only within their call. The server fills its slots on
  // the tick thread before the first tick, the thread that runs every call; a `set` on
  // another thread while such a call runs would free the object under it.
  [[nodiscard]] T* borrow() const noexcept { return raw_.load(std::memory_order_acquire); }
  // Puts `object` in; the one held before is released after the lock is let go.
  void set(std::shared_ptr<T> object) {
    std::shared_ptr<T> previous;
    {
      std::lock_guard lock(mutex_);
      raw_.store(object.get(), std::memory_order_release);
      previous = std::exchange(object_, std::move(object));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> object_;
  std::atomic<T*> raw_{nullptr};
};

// A small value shared between a VM and the functions it made, behind its own mutex.
template <class T>
class Guarded {
 public:
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The seventeen access slots of a VM, each shared with the Lua functions of its kind.
struct AccessSlots {
  std::shared_ptr<AccessSlot<WorldEdit>> world_edit = std::make_shared<AccessSlot<WorldEdit>>();
  std::shared_ptr<AccessSlot<sight::Access>> sight = std::make_shared<AccessSlot<sight::Access>>();
  std::shared_ptr<AccessSlot<light::LightSource>> light_source = std::make_shared<AccessSlot<light::LightSource>>();
  std::shared_ptr<AccessSlot<fluid::Access>> fluid = std::make_shared<AccessSlot<fluid::Access>>();
  std::shared_ptr<AccessSlot<path::Access>> path = std::make_shared<AccessSlot<path::Access>>();
  std::shared_ptr<AccessSlot<plan::Access>> plan = std::make_shared<AccessSlot<plan::Access>>();
  std::shared_ptr<AccessSlot<ent::access::Access>> entity = std::make_shared<AccessSlot<ent::access::Access>>();
  std::shared_ptr<AccessSlot<storage::Access>> storage = std::make_shared<AccessSlot<storage::Access>>();
  std::shared_ptr<AccessSlot<dig::Tools>> tools = std::make_shared<AccessSlot<dig::Tools>>();
  std::shared_ptr<AccessSlot<hud::state::Access>> hud = std::make_shared<AccessSlot<hud::state::Access>>();
  std::shared_ptr<AccessSlot<ui::host::Access>> dialog = std::make_shared<AccessSlot<ui::host::Access>>();
  std::shared_ptr<AccessSlot<domain::Access>> domain = std::make_shared<AccessSlot<domain::Access>>();
  std::shared_ptr<AccessSlot<inventory::Access>> inventory = std::make_shared<AccessSlot<inventory::Access>>();
  std::shared_ptr<AccessSlot<inventory::Containers>> containers = std::make_shared<AccessSlot<inventory::Containers>>();
  std::shared_ptr<AccessSlot<sound::Access>> sound = std::make_shared<AccessSlot<sound::Access>>();
  std::shared_ptr<AccessSlot<particle::Access>> particle = std::make_shared<AccessSlot<particle::Access>>();
  std::shared_ptr<AccessSlot<atmosphere::Access>> atmosphere = std::make_shared<AccessSlot<atmosphere::Access>>();
};

// The mods a VM has disabled. An id enters at most once and never leaves. The mutex is
// held only for the one lookup, insertion or copy.
class FaultedSet {
 public:
  [[nodiscard]] bool contains(std::string_view mod_id) const;
  void insert(std::string_view mod_id);
  // Every id, in ascending bytewise order; a copy that later faults do not change.
  [[nodiscard]] std::vector<std::string> sorted() const;
  // The number of ids.
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// ---- Registered blocks as the engine reads them back ----

// Fluid absorption of a block: `rate` cells of the block's 27 taken per fluid tick (0: the
// block does not absorb), the block it turns into and the one fluid it takes.
struct AbsorbsRule {
  std::uint32_t rate = 0;
  std::optional<std::string> becomes;
  std::optional<std::string> fluid;
  bool operator==(const AbsorbsRule&) const = default;
};

// How a block's light breathes on clients: the dip as a share of 255, the steps a second
// (1..30). Presentation only.
struct BlockFlicker {
  std::uint8_t depth = 0;
  std::uint8_t rate = 1;
  bool operator==(const BlockFlicker&) const = default;
};

// A block's colour tint: strength as a share of 255, the noise scale in blocks (at least 1),
// and the low and high colours as r, g, b bytes where 128 stands for 1.0.
struct BlockTint {
  std::uint8_t strength = 0;
  std::uint16_t scale = 32;
  std::array<std::uint8_t, 3> low{128, 128, 128};
  std::array<std::uint8_t, 3> high{128, 128, 128};
  bool operator==(const BlockTint&) const = default;
};

// One registered material's rules, defaults filled in. Items have one too, all defaults.
struct BlockRules {
  std::string block;  // the qualified id
  float hardness = 0.75f;
  float dominance = 1.0f;
  float friction = 1.0f;
  std::uint32_t shape = block::FULL_MASK;  // the cells the block fills, bit x + 3y + 9z
  bool whole = false;
  bool sweeps = true;
  std::optional<std::string> model;
  bool transparent = false;
  bool cutout = false;
  bool passable = false;
  bool washes_away = false;
  bool sway = false;
  bool billboard = false;
  bool billboard_cross = false;
  std::array<std::uint8_t, 3> light_emit{};  // r, g, b, each 0..15
  std::uint8_t light_falloff = 0;
  std::optional<BlockFlicker> flicker;
  std::optional<BlockTint> tint;
  AbsorbsRule absorbs;
  // None: the block drops itself. Sorted by block id, then units; empty drops nothing.
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops;
  std::optional<std::string> step_sound;
  std::vector<std::string> tags;
  bool operator==(const BlockRules&) const = default;
};

// The image a registered material is drawn with: a normalised path relative to the
// directory of mod `mod`.
struct BlockTexture {
  std::string block;
  std::string mod;
  std::string path;
  bool operator==(const BlockTexture&) const = default;
};

// Every registered material with its texture and rules, as registered_blocks,
// registered_block_textures and registered_block_rules answer them.
struct BlockSet {
  std::vector<std::pair<std::string, material::MaterialId>> blocks;
  std::vector<BlockTexture> textures;
  std::vector<BlockRules> rules;
};

// ---- Other registered content as the engine reads it back ----

// The shape one dig removes: the whole block holding the targeted cell, or that cell alone.
enum class Brush : std::uint8_t { Block, Subnode };

// A registered tool. `speeds` keys are qualified block ids or "#" and a tag name, kept as
// names until the server resolves them against the registered blocks.
struct Tool {
  std::string id;  // the qualified tool id
  std::vector<std::pair<std::string, float>> speeds;
  std::optional<std::string> name;
  float speed = 1.0f;       // the general multiplier over a bare hand
  bool is_default = false;  // a candidate for what a player digs with when holding nothing
  Brush brush = Brush::Block;
  bool operator==(const Tool&) const = default;
};

// A registered fluid: the block it is drawn as and the numbers the fluid solver and clients
// take.
struct FluidRules {
  std::string id;        // the qualified fluid id
  std::string material;  // the qualified id of the block it is drawn as
  std::uint32_t waterlogs_at = 14;
  std::uint32_t evaporates = 0;
  std::uint8_t color_r = 255;
  std::uint8_t color_g = 255;
  std::uint8_t color_b = 255;
  std::uint8_t tick_rate = 1;
  float opacity = 0.72f;
  std::uint8_t light_falloff = 0;
  bool washes = true;
  bool operator==(const FluidRules&) const = default;
};

// A player setting a mod offers: a checkbox (no options; default 0 or 1) or a choice
// (default: the zero-based index of the preselected option).
struct Setting {
  std::string id;  // the qualified setting id
  std::string mod_id;
  std::string name;
  std::string description;
  std::vector<std::string> options;
  std::uint32_t default_ = 0;
  bool operator==(const Setting&) const = default;
};

// An input action a mod registered, for the client's settings screen.
struct Action {
  std::string id;
  std::string description;
  std::string mod_id;
  std::string default_key;
  bool operator==(const Action&) const = default;
};

// A cue bound to a sound: (cue, sound id, mod id).
struct SoundBinding {
  std::string cue;
  std::string sound;
  std::string mod_id;
  bool operator==(const SoundBinding&) const = default;
};

// A registered sound: its file is a path relative to the directory of mod `mod_id`.
struct Sound {
  std::string id;
  std::string mod_id;
  std::string path;
  float gain = 1.0f;
  float pitch_variance = 0.0f;
  bool operator==(const Sound&) const = default;
};

// A registered font or picture: an id and a file beside mod `mod_id`.
struct ModFile {
  std::string id;
  std::string mod_id;
  std::string path;
  bool operator==(const ModFile&) const = default;
};

// A registered HUD script: the file beside mod `mod_id` and the virtual pixels it keeps
// clear at the bottom of the screen.
struct HudScript {
  std::string mod_id;
  std::string path;
  std::uint16_t reserve = 0;
  bool operator==(const HudScript&) const = default;
};

// ---- Hook runs and the events the engine hands to them ----

// What one hook run answers. The allowed outcome is the default value: no failures, no
// reason, no drops, proceed.
struct HookOutcome {
  // Every mod disabled during the run, by a failed call or an unreadable answer, in order.
  Failures failures;
  // The words of the mod that refused with a string answer, at most 512 bytes; may be empty.
  std::optional<std::string> reason;
  // Replacement drops from the latest readable table answer with a `drops` field, sorted by
  // block id, then units.
  std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops;
  // False once a mod answered false or a string.
  bool proceed = true;
  // Set by the owner-only run when the handler answered true; false in every other run.
  bool taken = false;
};

// A flow the fluid solver was unable to make.
struct FluidFlowEvent {
  std::string fluid;                   // the flowing fluid's registered id
  std::optional<std::string> meets;    // the fluid in the way, when it is a fluid and not terrain
  std::array<std::int32_t, 3> from{};  // the block the fluid is in
  std::array<std::int32_t, 3> into{};  // the block it was unable to enter
  std::uint32_t volume = 0;            // how much it presses with, in cells
  std::uint32_t occupancy = 0;         // the blocking block's filled cells (27 bits)
  material::MaterialId block = 0;      // the blocking block's material
};

// One press or release of a mod-registered input action.
struct ActionEvent {
  identity::PlayerUuid player;
  std::string id;
  bool pressed = false;
};

// A block picked for a random tick.
struct RandomTickEvent {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  material::MaterialId material = 0;
};

// A dig as the dig hooks see it: the dug cell in cell coordinates, its material, and the
// brush byte (0 "block", 1 "subnode", 2 "whole").
struct DigEvent {
  identity::PlayerUuid player;
  std::string domain;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  material::MaterialId material = 0;
  std::uint8_t brush = 0;
};

// A placement that passed the engine's own rules, put to the mods before it is written.
struct PlaceEvent {
  identity::PlayerUuid player;
  std::string domain;
  std::int32_t x = 0;  // the block written, in block coordinates
  std::int32_t y = 0;
  std::int32_t z = 0;
  material::MaterialId material = 0;      // for a cut of several materials, the lowest of them
  std::uint32_t occupancy = 0;            // the cells that would be filled (27 bits)
  std::uint32_t units = 0;                // what the placement costs
  bool swept = false;                     // what the block holds and is not written over is destroyed
  std::optional<inventory::Cells> cells;  // a cut's cells as they would land, turned
};

// A punch that reached an entity.
struct PunchEvent {
  identity::PlayerUuid attacker;
  ent::EntityId target;
  std::optional<identity::PlayerUuid> owner;  // the player the target belongs to
};

// The place control used at an entity.
struct UseEntityEvent {
  identity::PlayerUuid player;
  ent::EntityId target;
  std::optional<identity::PlayerUuid> owner;
  std::optional<inventory::Stack> held;  // the main hand; none when empty
};

// The cell a use is aimed at, in cell coordinates (three to a block), and its material.
struct UsedCell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  material::MaterialId material = 0;
};

// The place control used with nothing placeable in the hand: at a cell, or at nothing (open
// sky, or a block past reach).
struct UseEvent {
  identity::PlayerUuid player;
  std::string domain;
  std::optional<UsedCell> cell;
  std::optional<inventory::Stack> held;
};

// A player who joined or left, with the display name the server knows (empty when none).
struct JoinEvent {
  identity::PlayerUuid player;
  std::string name;
};

// A player whose feet stand in another block than the one last counted: the block now, the
// domain, and the block before (none for the first count, and after a move between domains).
struct MoveEvent {
  identity::PlayerUuid player;
  std::string domain;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::optional<coords::BlockPos> from;
};

// A chat line as its speaker sent it.
struct ChatEvent {
  identity::PlayerUuid player;
  std::string text;
};

// A player's act in a mod's dialog, handed to the mod that opened it; defined in
// core/script/dialog_event.hpp.
struct DialogEvent;

// An entity about to leave one domain for another.
struct DomainMove {
  std::string from;
  std::string to;
  std::uint64_t entity = 0;  // the entity id, all 64 bits
};

// The answer of one mod's entity step: nothing, or the failure that disabled the mod.
using StepFailure = std::optional<std::pair<std::string, ScriptError>>;

// A resolved world option as scripts read it: the key is the mod id, a colon and the
// option's id.
using WorldOptions = std::vector<std::pair<std::string, modload::manifest::WorldOptionValue>>;

// A chunk the mods generated, with its fluid.
struct GeneratedChunk {
  chunk::Chunk chunk;
  fluid::layer::FluidLayer fluid;
};

// A chunk's tint: r, g, b multipliers in 128ths (128 draws a material in its own colour).
using Tint = std::array<std::uint8_t, 3>;
inline constexpr Tint NEUTRAL_TINT{128, 128, 128};

// One of a world's stored maps: the mod that made it, its name and the map.
struct StoredMap {
  std::string mod_id;
  std::string name;
  detgen::map::Map map;
};

// The interface through which the engine drives a script host. `LuaVm` is its one
// implementation; `LuaVm::create` makes one.
class ScriptVm {
 public:
  virtual ~ScriptVm() = default;

  // Runs one mod's entry script `source` in a sandboxed environment of its own, with its
  // own `game` table; `dir` is the mod's directory.
  virtual std::expected<void, ScriptError> load_mod(std::string_view mod_id, std::string_view source,
                                                    const std::filesystem::path& dir) = 0;
  // Closes the registration window for good.
  virtual std::expected<void, ScriptError> freeze() = 0;
  // Stores the world options scripts read with game.world_option; failures are logged.
  virtual void set_world_options(const WorldOptions& options) = 0;
  // Records the mods `mod_id` may read exports from; failures are logged.
  virtual void note_dependencies(std::string_view mod_id, const std::vector<std::string>& dependencies) = 0;

  // The ids of all disabled mods, sorted.
  [[nodiscard]] virtual std::vector<std::string> faulted_mods() const = 0;

  // Read-backs of registered content. None fails: unreadable entries are skipped or
  // defaulted. Every registered material (blocks and items) with its id, by ascending id.
  [[nodiscard]] virtual std::vector<std::pair<std::string, material::MaterialId>> registered_blocks() = 0;
  // The rules of every registered material, by ascending material id.
  [[nodiscard]] virtual std::vector<BlockRules> registered_block_rules() = 0;
  // The textures of registered materials that have one, by ascending material id.
  [[nodiscard]] virtual std::vector<BlockTexture> registered_block_textures() = 0;
  // The three answers above at once; a host may read them in one pass.
  [[nodiscard]] virtual BlockSet registered_block_set() {
    return BlockSet{registered_blocks(), registered_block_textures(), registered_block_rules()};
  }
  // The qualified ids of every item, in ascending byte order.
  [[nodiscard]] virtual std::vector<std::string> registered_items() = 0;
  // Every registered domain with its spec, by ascending id.
  [[nodiscard]] virtual std::vector<std::pair<std::string, domain::Spec>> registered_domains() = 0;
  // Every registered tool, by ascending id.
  [[nodiscard]] virtual std::vector<Tool> registered_tools() = 0;
  // Every registered fluid, by ascending id.
  [[nodiscard]] virtual std::vector<FluidRules> registered_fluids() = 0;
  // The declared player settings in declaration order, less the manifest settings of
  // faulted mods.
  [[nodiscard]] virtual std::vector<Setting> registered_settings() = 0;
  // The registered models in registration order.
  [[nodiscard]] virtual std::vector<model::ModelFile> registered_models() = 0;
  // The registered input actions and sound bindings in registration order.
  [[nodiscard]] virtual std::vector<Action> registered_actions() = 0;
  [[nodiscard]] virtual std::vector<SoundBinding> registered_bindings() = 0;
  // The registered sounds, HUD scripts and the first 8 fonts and 512 pictures, each in
  // registration order.
  [[nodiscard]] virtual std::vector<Sound> registered_sounds() = 0;
  [[nodiscard]] virtual std::vector<ModFile> registered_fonts() = 0;
  [[nodiscard]] virtual std::vector<ModFile> registered_pictures() = 0;
  [[nodiscard]] virtual std::vector<HudScript> registered_hud_scripts() = 0;
  // The world's cloud layer, when a mod registered one.
  [[nodiscard]] virtual std::optional<atmosphere::CloudLayer> registered_clouds() = 0;
  // The registered skies: the default sky first when there is one, then one per domain id.
  [[nodiscard]] virtual std::vector<Sky> registered_skies() = 0;
  // The registered inventory views, the fixed size of the main view (none when no mod fixed
  // it) and the units per slot a mod fixed (1 when none did).
  [[nodiscard]] virtual std::vector<inventory::slots::ViewDef> registered_views() = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> registered_main_slots() = 0;
  [[nodiscard]] virtual std::uint32_t registered_slot_grain() = 0;

  // Declares mod `mod_id`'s manifest settings, right before its entry script runs.
  // Failures are logged.
  virtual void declare_manifest_settings(std::string_view mod_id,
                                         std::span<const modload::manifest::ManifestSetting> settings) = 0;
  // Records a player's answer to a declared setting (a toggle's 0 or 1, a choice's zero-based
  // index), which the mods then read with game.setting. Never fails.
  virtual void set_player_setting(const identity::PlayerUuid& player, std::string_view setting_id,
                                  std::uint32_t value) = 0;

  // Has the mods' generators for `domain` write a fresh buffer of `start` at `pos`, and
  // answers it as a chunk with its fluid. A generator that fails disables its mod and its
  // error is answered; the caller falls back to air.
  virtual std::expected<GeneratedChunk, ScriptError> generate_chunk(std::string_view domain, std::uint64_t seed,
                                                                    coords::ChunkPos pos,
                                                                    material::MaterialId start) = 0;
  // Hands the world seed to the host: kept for host functions and set as `game.world_seed`
  // in every mod. Failures are logged.
  virtual void set_world_seed(std::uint64_t seed) = 0;
  // Replaces the fluid name to id table the mods read; failures are logged.
  virtual void set_fluid_ids(const std::vector<std::pair<std::string, fluid::FluidId>>& ids) = 0;
  // The tint and fog of a chunk as the mods' callbacks answer them, the last answer winning.
  // A failing callback disables its mod and leaves the answer so far; only a failure of the
  // host itself is answered as an error (callers then use NEUTRAL_TINT and no fog).
  virtual std::expected<Tint, ScriptError> chunk_tint(std::string_view domain, std::uint64_t seed,
                                                      coords::ChunkPos pos) = 0;
  virtual std::expected<std::optional<proto::ChunkFog>, ScriptError> chunk_fog(std::string_view domain,
                                                                               std::uint64_t seed,
                                                                               coords::ChunkPos pos) = 0;

  // ---- The world pre-pass and stored maps ----
  // Installs the world's stored maps, a later map replacing an earlier one of the same mod
  // and name. Never fails: a map that cannot be installed is logged and skipped.
  virtual void load_maps(std::vector<StoredMap> maps) = 0;
  // Runs every mod's pre-pass once, in registration order, each under 1,024 times the call
  // budget; answers the mods disabled on the way, or ScriptError::Vm when none could run.
  virtual std::expected<Failures, ScriptError> world_init() = 0;
  // Copies of every map the host holds, in no particular order.
  [[nodiscard]] virtual std::vector<StoredMap> take_maps() = 0;

  // ---- Periodic entries ----
  // Calls every tick handler once with `dt_ticks`; answers the mods disabled on the way,
  // or ScriptError::Vm when the Lua state itself failed.
  virtual std::expected<Failures, ScriptError> tick(std::uint32_t dt_ticks) = 0;
  // The mods that registered an entity stepper, in registration order (faulted ones too).
  [[nodiscard]] virtual std::vector<std::string> entity_steppers() = 0;
  // Calls mod `mod_id`'s stepper once for each of `ids`, in order, each call under its own
  // budget; the first failure disables the mod and ends the step.
  virtual std::expected<StepFailure, ScriptError> entity_step(std::string_view mod_id,
                                                              std::span<const std::uint64_t> ids, std::uint32_t dt) = 0;
  // The materials that have a random-tick handler, ascending.
  [[nodiscard]] virtual std::vector<material::MaterialId> random_tick_materials() = 0;
  // Offers one picked block to the handler of its material.
  virtual HookOutcome random_tick(const RandomTickEvent& event) = 0;

  // ---- Event entries ----
  virtual HookOutcome action(const ActionEvent& event) = 0;
  virtual HookOutcome fluid_flow(const FluidFlowEvent& event) = 0;
  // The world events: each asks the mods' handlers before the engine carries the action out.
  // "on_place" over the placers.
  virtual HookOutcome place(const PlaceEvent& event) = 0;
  // "on_punch" over the punchers; a refusal only stops the later handlers.
  virtual HookOutcome punch(const PunchEvent& event) = 0;
  // "on_use_entity" over the entity users.
  virtual HookOutcome use_entity(const UseEntityEvent& event) = 0;
  // "on_use": at a cell, the listed handlers naming its block, then the unlisted ones of the
  // other mods; at nothing, the handlers that asked to hear such uses.
  virtual HookOutcome use_block(const UseEvent& event) = 0;
  // "on_player_leave" over the leavers: a notice, which nothing the handlers answer can refuse.
  virtual HookOutcome player_leave(const JoinEvent& event) = 0;
  // "on_player_join" over the joiners: a notice, like a leave.
  virtual HookOutcome player_join(const JoinEvent& event) = 0;
  // "on_player_move" over the movers; every mod is asked and no answer is read.
  virtual HookOutcome player_move(const MoveEvent& event) = 0;
  // "on_chat" over the chatters: a refusal keeps the line from everyone but its speaker.
  virtual HookOutcome chat(const ChatEvent& event) = 0;
  // The `on_dialog_event` handler of the dialog's owner alone; `taken` when it answered true.
  virtual HookOutcome dialog_event(const DialogEvent& event) = 0;
  // "on_dismount" over the dismounters: a notice of an ended ride, which nothing can refuse.
  virtual HookOutcome dismounted(const DismountEvent& event) = 0;

  // Server injections: each puts the object into its slot, releasing the one held before.
  virtual void set_world_edit(std::shared_ptr<WorldEdit> access) = 0;
  virtual void set_sight_access(std::shared_ptr<sight::Access> access) = 0;
  virtual void set_light_source(std::shared_ptr<light::LightSource> access) = 0;
  virtual void set_fluid_access(std::shared_ptr<fluid::Access> access) = 0;
  virtual void set_path_access(std::shared_ptr<path::Access> access) = 0;
  virtual void set_plan_access(std::shared_ptr<plan::Access> access) = 0;
  virtual void set_entity_access(std::shared_ptr<ent::access::Access> access) = 0;
  virtual void set_storage_access(std::shared_ptr<storage::Access> access) = 0;
  virtual void set_tools_access(std::shared_ptr<dig::Tools> access) = 0;
  virtual void set_hud_access(std::shared_ptr<hud::state::Access> access) = 0;
  virtual void set_dialog_access(std::shared_ptr<ui::host::Access> access) = 0;
  virtual void set_domain_access(std::shared_ptr<domain::Access> access) = 0;
  virtual void set_inventory_access(std::shared_ptr<inventory::Access> access) = 0;
  virtual void set_container_access(std::shared_ptr<inventory::Containers> access) = 0;
  virtual void set_sound_access(std::shared_ptr<sound::Access> access) = 0;
  virtual void set_particle_access(std::shared_ptr<particle::Access> access) = 0;
  virtual void set_atmosphere_access(std::shared_ptr<atmosphere::Access> access) = 0;
};

// A text in the debugging form of a string: quoted, with quote, backslash, tab, carriage
// return, line feed and NUL escaped by a backslash and other non-printing characters as
// \u{hex}; a text that is not UTF-8 as a byte-string literal, b"..." with \x escapes.
[[nodiscard]] std::string debug_quote(std::string_view text);

// Every tool's speeds per material: a tag reaches each block carrying it (two tags on one
// block: the higher speed), a block named directly overrides its tags, and names that no
// block in `ids` has are dropped. One WARN per tool and tag that no block carries. Tools
// in ascending id order, each with an entry.
[[nodiscard]] std::map<std::string, std::map<material::MaterialId, float>> resolve_tool_speeds(
    std::span<const Tool> tools, std::span<const BlockRules> blocks,
    const std::map<std::string, material::MaterialId>& ids);

}  // namespace vossik_core::script::vm

template <>
struct fmt::formatter<vossik_core::script::vm::ScriptError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vossik_core::script::vm::ScriptError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
