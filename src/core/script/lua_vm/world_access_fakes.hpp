// Server objects for the world access tests: each answers from a few fields the test sets
// and records what it was asked.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ent/access.hpp"
#include "core/ent/store.hpp"
#include "core/fluid/access.hpp"
#include "core/light/source.hpp"
#include "core/path.hpp"
#include "core/plan.hpp"
#include "core/script/world_edit.hpp"
#include "core/sight.hpp"
#include "core/storage.hpp"

namespace vossik_core::script::lua_vm::fakes {

// Stands in for the sight slot. Each call answers with the field a test set for it. The block,
// line and surface queries also keep the domain and the arguments they were handed, so a test can
// check how the Lua side converted them.
struct Sight final : sight::Access {
  // Starts as NoWorld, so get_block answers nil until a test sets a reading.
  sight::Reading reading = sight::NoWorld{};
  std::optional<sight::Surface> surface;
  sight::Sighting sighting;
  sight::LineOfSight seen = sight::LineOfSight::Clear;
  // What the last call was handed.
  std::string domain;
  coords::BlockPos block{};
  // Holds the depth as the caller sent it, after any limit it applied. The surface tests expect 64
  // when none is given and 256 for a request of 1000.
  std::uint32_t depth = 0;
  bool skip_passable = false;
  bool skip_fluid = false;

  // Keeps only the domain; the two end points are not recorded.
  sight::LineOfSight line_of_sight(std::string_view d, const std::array<double, 3>&,
                                   const std::array<double, 3>&) override {
    domain = d;
    return seen;
  }
  sight::Reading block_at(std::string_view d, coords::BlockPos b) override {
    domain = d;
    block = b;
    return reading;
  }
  // The column's x, z and starting height are not kept. Only the domain, the depth and the two
  // skip flags are.
  std::optional<sight::Surface> surface_at(std::string_view d, std::int32_t, std::int32_t, std::int32_t,
                                           std::uint32_t n, bool passable, bool fluid) override {
    domain = d;
    depth = n;
    skip_passable = passable;
    skip_fluid = fluid;
    return surface;
  }
  // Answers whatever sighting the test placed, whichever player is asked about; gaze below always
  // answers nothing.
  sight::Sighting looking_at(const identity::PlayerUuid&) override { return sighting; }
  std::optional<std::pair<std::string, std::array<float, 3>>> gaze(const identity::PlayerUuid&) override {
    return std::nullopt;
  }
};

// Answers the one packed value for every position. The tests read it back split into channels:
// 0xFE00 reads as sun 15 and red 14, and 0x1000 reads as sun 1.
struct Light final : light::LightSource {
  std::uint16_t value = 0;
  std::uint16_t light_at(std::string_view, coords::BlockPos) override { return value; }
};

// Reads answer one fixed state, and each write succeeds and keeps only the last state written. The
// tests pack a state with the fluid id above five low volume bits: (2 << 5) | 27 reads back as
// fluid 2, volume 27.
struct Fluids final : fluid::Access {
  fluid::Fluid state = 0;
  // The transparent comparator std::less<> lets find take the string_view name without building a
  // std::string. A name that is not listed answers nullopt, which the Lua side turns into an
  // error.
  std::map<std::string, fluid::FluidId, std::less<>> ids;
  std::optional<fluid::Fluid> written;
  fluid::Fluid fluid_at(std::string_view, coords::BlockPos) override { return state; }
  bool set_fluid_at(std::string_view, coords::BlockPos, fluid::Fluid s) override {
    written = s;
    return true;
  }
  std::optional<fluid::FluidId> fluid_id(std::string_view name) override {
    const auto it = ids.find(name);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

// Records every block write as a (kind, name, mask) tuple instead of changing a world, and reports
// success for each one.
struct Edits final : vm::WorldEdit {
  // (kind, name, mask): kind "set", "partial" or "merge".
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> queued;
  bool set_block(std::string_view, coords::BlockPos, std::string_view name) override {
    // A whole-block set is recorded with the full 27-bit mask 0x7FFFFFF. A test can then compare
    // it with the mask it passed for a complete block.
    queued.emplace_back("set", name, 0x7FFFFFF);
    return true;
  }
  bool set_partial(std::string_view, coords::BlockPos, std::string_view name, std::uint32_t mask) override {
    queued.emplace_back("partial", name, mask);
    return true;
  }
  bool merge_partial(std::string_view, coords::BlockPos, std::string_view name, std::uint32_t mask) override {
    queued.emplace_back("merge", name, mask);
    return true;
  }
  // What a write into each chunk costs; a chunk not listed costs nothing.
  std::map<coords::ChunkPos, std::uint64_t> charges;
  // Each chunk in the order write_charge was asked for it, repeats included. A test can count asks
  // against queued writes, including the one refused after its price was read.
  std::vector<coords::ChunkPos> asked;
  std::uint64_t write_charge(std::string_view, coords::ChunkPos chunk) override {
    asked.push_back(chunk);
    const auto it = charges.find(chunk);
    return it == charges.end() ? 0 : it->second;
  }
};

struct Paths final : path::Access {
  // The default is a route that succeeded and is empty.
  path::PathAnswer answer{path::Route{}};
  path::PathOptions options;
  // The default steer answer, handed back unchanged on every call until a test replaces it.
  std::optional<path::SteerAnswer> steered = path::SteerAnswer{{1, 0}, false, false};
  std::int32_t height = 0;
  path::PathAnswer find_path(std::string_view, const std::array<double, 3>&, const std::array<double, 3>&,
                             const path::PathOptions& o) override {
    // Copies the options after the caller filled in defaults, so a test can see what a missing or
    // invalid field became.
    options = o;
    return answer;
  }
  std::optional<path::SteerAnswer> steer(std::string_view, const std::array<double, 3>&, const std::array<double, 3>&,
                                         std::int32_t h) override {
    // Keeps the body height the caller derived from the entity's collider.
    height = h;
    return steered;
  }
};

// Entities in a store of their own; `within` looks at every one.
struct Population final : ent::access::Access {
  // The backing store. Tests also spawn into it directly, to place entities that the Lua side then
  // reaches by id.
  ent::Entities store;
  // Every patch handed in, whether or not its entity exists, so the last one can be inspected
  // after a set that was refused or accepted.
  std::vector<ent::access::Patch> patches;
  std::optional<ent::EntityId> spawn(ent::Entity e) override { return store.spawn(std::move(e)); }
  bool despawn(ent::EntityId id) override { return store.despawn(id).has_value(); }
  std::optional<ent::Entity> get(ent::EntityId id) override {
    const ent::Entity* e = store.get(id);
    if (e == nullptr) return std::nullopt;
    return *e;
  }
  bool patch(ent::EntityId id, const ent::access::Patch& p) override {
    patches.push_back(p);
    ent::Entity* e = store.get_mut(id);
    // The patch is recorded before the lookup. The answer is false for a missing id, or when apply
    // answers false.
    return e != nullptr && p.apply(*e);
  }
  std::optional<ent::EntityId> player(const identity::PlayerUuid&) override { return std::nullopt; }
  // Walks every live id. A world position is 16 per chunk plus local in thirds of a block,
  // compared by squared distance against the squared radius, so no root is taken. Example: chunk
  // (0,0,0) with local (9,0,0) sits at x = 3, and 9 ≤ 25 keeps it within radius 5 of the origin.
  Nearby within(std::array<double, 3> c, double radius, std::optional<std::string> source) override {
    std::vector<std::pair<double, ent::EntityId>> found;
    for (const ent::EntityId id : store.ids()) {
      const ent::Entity& e = *store.get(id);
      if (source && e.source != *source) continue;
      const auto& t = e.transform;
      const double x = 16.0 * t.chunk.x + t.local[0] / 3.0 - c[0];
      const double y = 16.0 * t.chunk.y + t.local[1] / 3.0 - c[1];
      const double z = 16.0 * t.chunk.z + t.local[2] / 3.0 - c[2];
      const double d = x * x + y * y + z * z;
      if (d <= radius * radius) found.emplace_back(d, id);
    }
    // Pairs sort by distance first, then by id, so entities at equal distance come back in id
    // order.
    std::sort(found.begin(), found.end());
    // The store's slot count goes back beside the ids, whether or not any entity matched.
    Nearby nearby{{}, store.slots().size()};
    for (const auto& [d, id] : found) nearby.ids.push_back(id);
    return nearby;
  }
  // Player movement, slots, shoves, transfers, abilities and mounts are all refused or answer
  // nothing here.
  bool move_player(const identity::PlayerUuid&, std::array<double, 3>) override { return false; }
  bool select_slot(const identity::PlayerUuid&, std::uint16_t) override { return false; }
  bool shove_player(const identity::PlayerUuid&, std::array<float, 3>) override { return false; }
  bool transfer(ent::EntityId, std::string, std::array<double, 3>) override { return false; }
  bool set_abilities(const identity::PlayerUuid&, const std::optional<ent::access::PlayerAbilities>&) override {
    return false;
  }
  std::uint8_t mount(const identity::PlayerUuid&, ent::EntityId, const ent::mount::SeatOptions&) override { return 0; }
  bool dismount(const identity::PlayerUuid&) override { return false; }
  std::optional<ent::EntityId> mounted(const identity::PlayerUuid&) override { return std::nullopt; }
};

// Keeps values per (mod, key) and takes sizes and refusals from storage's own helpers, so its
// quota answers follow the same arithmetic the server's store uses.
struct Storage final : storage::Access {
  std::map<std::pair<std::string, std::string>, storage::Value> values;
  std::optional<storage::Value> get(std::string_view mod, std::string_view key) override {
    const auto it = values.find({std::string(mod), std::string(key)});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  // The mod's keys count against `quota` as the server's store counts them.
  std::uint64_t quota = storage::QUOTA_BYTES;
  std::expected<void, storage::QuotaRefusal> set(std::string_view mod, std::string_view key,
                                                 std::optional<storage::Value> value) override {
    std::uint64_t held = 0;
    // Sums quota_bytes over this mod's keys only, and the key being written is included. Its
    // current size is also passed on as before, beside the size the new value would take; a
    // removal passes 0 for the new value.
    for (const auto& [k, v] : values) held += k.first == mod ? storage::quota_bytes(k.second, v) : 0;
    const auto old = get(mod, key);
    const std::uint64_t before = old ? storage::quota_bytes(key, *old) : 0;
    // Decided before anything changes, so a refused set leaves values exactly as they were.
    if (auto refused = storage::refusal_of(held, before, value ? storage::quota_bytes(key, *value) : 0, quota)) {
      return std::unexpected(*refused);
    }
    if (value) {
      values.insert_or_assign({std::string(mod), std::string(key)}, std::move(*value));
    } else {
      values.erase({std::string(mod), std::string(key)});
    }
    return {};
  }
  std::vector<std::string> keys(std::string_view mod, std::string_view prefix) override {
    std::vector<std::string> out;
    // Map order makes the result sorted by key. An empty prefix matches every key of the mod.
    for (const auto& [k, v] : values) {
      if (k.first == mod && k.second.starts_with(prefix)) out.push_back(k.second);
    }
    return out;
  }
  // Counts every mod's entries with entry_bytes rather than quota_bytes. The charge tests compare
  // the host's native memory against this kind of sum.
  std::size_t stored_bytes() override {
    std::size_t bytes = 0;
    for (const auto& [k, v] : values) bytes += storage::entry_bytes(k.second, v);
    return bytes;
  }
};

struct Plans final : plan::Access {
  // Each capture answers this, whatever box is asked for. It starts as an empty plan that
  // succeeded.
  std::expected<plan::Plan, plan::CaptureError> captured = plan::Plan{};
  bool saves = true;
  // What a save past the quota answers; none saves as `saves` says.
  std::optional<plan::SaveRefusal> over_quota;
  bool stamps = true;
  std::map<std::pair<std::string, std::string>, plan::Plan> saved;
  std::vector<plan::Charge> waiting;
  std::expected<plan::Plan, plan::CaptureError> capture(std::string_view, coords::BlockPos, coords::BlockPos) override {
    return captured;
  }
  std::expected<void, plan::SaveRefusal> save(std::string_view mod, std::string_view name,
                                              const plan::Plan& p) override {
    // over_quota is checked before saves, so a test that sets it gets the quota refusal even while
    // saves is true.
    if (over_quota) return std::unexpected(*over_quota);
    if (!saves) return std::unexpected(plan::SaveRefusal{});
    saved.insert_or_assign({std::string(mod), std::string(name)}, p);
    return {};
  }
  std::optional<plan::Plan> load(std::string_view mod, std::string_view name) override {
    const auto it = saved.find({std::string(mod), std::string(name)});
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  // Lists only the mod's own names, in map order.
  std::vector<std::string> names(std::string_view mod) override {
    std::vector<std::string> out;
    for (const auto& [k, p] : saved) {
      if (k.first == mod) out.push_back(k.second);
    }
    return out;
  }
  bool forget(std::string_view mod, std::string_view name) override {
    return saved.erase({std::string(mod), std::string(name)}) != 0;
  }
  bool stamp(std::string_view, coords::BlockPos, plan::Plan, plan::Charge charge) override {
    // The charge is kept only when the stamp is accepted. It stays in waiting until a test clears
    // it, and the host's native memory shows it held meanwhile. A refused stamp drops its charge
    // on return.
    if (stamps) waiting.push_back(std::move(charge));
    return stamps;
  }
  bool stamp_schematic(std::string_view, coords::BlockPos, std::vector<detgen::buffer::StampBlock>,
                       plan::Charge) override {
    return false;
  }
  // What a stamp into each chunk costs; a chunk not listed costs nothing.
  std::map<coords::ChunkPos, std::uint64_t> charges;
  // Each chunk in the order its price was asked, so a test can see that a stamp asks once per
  // chunk and stops at the one past the budget.
  std::vector<coords::ChunkPos> asked;
  std::uint64_t write_charge(std::string_view, coords::ChunkPos chunk) override {
    asked.push_back(chunk);
    const auto it = charges.find(chunk);
    return it == charges.end() ? 0 : it->second;
  }
};

}  // namespace vossik_core::script::lua_vm::fakes
