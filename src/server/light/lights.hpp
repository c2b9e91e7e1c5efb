// The light worlds of every domain that has been lit, over the per-material light tables
// each new one is made with. One Lights exists per server, behind the lighting lock
// (`Locked`), shared by the tick, chunk serving and the scripts' light reads (`Shared`). When
// both are held, the lighting lock is taken before the fluid lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/light/source.hpp"
#include "core/material.hpp"
#include "core/script/vm.hpp"
#include "server/light/lighting.hpp"
#include "server/sync/rwlock.hpp"

namespace vossik_server::fluid {
class Ponds;
}

namespace vossik_server::light {

class Lights {
 public:
  explicit Lights(LightTables tables) : tables_(std::move(tables)) {}

  // The domain's light world, made empty on first use with copies of the tables.
  Lighting& of(std::string_view domain);
  // The domain's light world, or none; makes nothing.
  [[nodiscard]] Lighting* find(std::string_view domain);
  [[nodiscard]] const Lighting* find(std::string_view domain) const;
  // Drops a destroyed domain's light world.
  void forget(std::string_view domain);

  [[nodiscard]] const LightTables& tables() const { return tables_; }
  [[nodiscard]] const std::map<std::string, Lighting, std::less<>>& by_domain() const { return by_domain_; }

 private:
  LightTables tables_;
  std::map<std::string, Lighting, std::less<>> by_domain_;
};

// The lighting lock.
using Locked = sync::RwLock<Lights>;

// The scripts' light reads over the locked Lights.
class Shared final : public vossik_core::light::LightSource {
 public:
  explicit Shared(std::shared_ptr<Locked> lights) : lights_(std::move(lights)) {}
  // 0 for a domain never lit (no light world is made) and for a chunk without light.
  [[nodiscard]] std::uint16_t light_at(std::string_view domain, BlockPos block) override;

 private:
  std::shared_ptr<Locked> lights_;
};

// The emission, light-passing and falloff tables of the registered block rules, by material
// id; a block the registry does not know adds nothing. Each table is as long as its highest
// written id plus one.
[[nodiscard]] LightTables light_tables(std::span<const vossik_core::script::vm::BlockRules> rules,
                                       const vossik_core::material::MaterialRegistry& registry);

// One changed block and the domain it changed in.
using ChangedBlock = std::pair<std::string, BlockPos>;

// Relights the changed blocks, each in its own domain's light world with that domain's fluid
// (or none): domain by domain in name order, each domain's blocks in list order, duplicates
// included. Answers every listed domain's changed chunks. The caller holds the lighting lock
// for writing and the fluid lock for reading.
std::map<std::string, Touched, std::less<>> relight(Lights& lights, const fluid::Ponds& ponds,
                                                    const world::World& world, std::span<const ChangedBlock> changed);

}  // namespace vossik_server::light
