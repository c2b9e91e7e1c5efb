// Where chunks come from when neither memory nor the world database holds them. `ChunkSource`
// is the interface the resident world and chunk serving borrow; `Generator` implements it over
// the server's optional mod host, turning every script failure into a safe default: the air
// chunk with dry fluid, the neutral tint and no fog. Without a mod host every chunk is air. The Generator also drives the
// scripts' tick handlers and entity steps. Only the simulation thread uses a Generator.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.hpp"
#include "core/coords.hpp"
#include "core/fluid/layer.hpp"
#include "core/proto/records.hpp"
#include "core/script/host.hpp"
#include "server/sim/phases.hpp"

namespace vossik_server::world {

struct Generated {
  vossik_core::chunk::Chunk chunk;
  vossik_core::fluid::layer::FluidLayer fluid;
};

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual vossik_core::chunk::Chunk generate(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                             std::uint64_t seed) = 0;
  virtual Generated generate_with_fluid(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                        std::uint64_t seed) = 0;
  // The chunk's tint and fog as the mods give them; (128, 128, 128) and no fog when they cannot.
  virtual vossik_core::script::vm::Tint tint(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                             std::uint64_t seed) = 0;
  virtual std::optional<vossik_core::proto::ChunkFog> fog(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                                          std::uint64_t seed) = 0;
  // Disables a mod in the host: every later entry into the scripts skips it.
  virtual void fault(std::string_view mod_id) = 0;
  // The ids of every faulted mod, sorted.
  [[nodiscard]] virtual std::vector<std::string> faulted() const = 0;
};

// Every block whole air, one palette entry, at `pos`.
[[nodiscard]] vossik_core::chunk::Chunk air_chunk(vossik_core::coords::ChunkPos pos);

// The hook forwards are virtual so that a test can stand in for the mods' answers. The time
// each mod's calls took is handed to the tick's timing record as it asks.
class Generator : public ChunkSource, public sim::ModClock {
 public:
  Generator() = default;  // no mod host
  explicit Generator(std::optional<vossik_core::script::host::ModHost> host) : host_(std::move(host)) {}

  vossik_core::chunk::Chunk generate(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                     std::uint64_t seed) override;
  Generated generate_with_fluid(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                std::uint64_t seed) override;
  // A failure of the host is answered as the neutral tint or no fog, without a log line.
  vossik_core::script::vm::Tint tint(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                     std::uint64_t seed) override;
  std::optional<vossik_core::proto::ChunkFog> fog(std::string_view domain, vossik_core::coords::ChunkPos pos,
                                                  std::uint64_t seed) override;
  void fault(std::string_view mod_id) override;
  [[nodiscard]] std::vector<std::string> faulted() const override;

  // The simulation tick's script work. Each answers the mods whose handlers failed (the host
  // has faulted and logged them); a failure of the host itself is logged here and passed over.
  vossik_core::script::vm::Failures tick(std::uint32_t count);
  // Steps, in the host's stepper order, each stepper mod that `by_mod` names, with its ids.
  vossik_core::script::vm::Failures entity_step(
      const std::map<std::string, std::vector<std::uint64_t>, std::less<>>& by_mod, std::uint32_t count);
  // The mods' leave handlers; the allowed outcome without a host.
  vossik_core::script::vm::HookOutcome player_leave(const vossik_core::script::vm::JoinEvent& event);
  // The mods' turn and the players' hooks; each the allowed outcome (nothing kept) without a host.
  virtual vossik_core::script::vm::HookOutcome random_tick(const vossik_core::script::vm::RandomTickEvent& event);
  virtual vossik_core::script::vm::HookOutcome player_join(const vossik_core::script::vm::JoinEvent& event);
  virtual vossik_core::script::vm::HookOutcome player_move(const vossik_core::script::vm::MoveEvent& event);
  // `event` ("on_domain_exit", "on_domain_enter") over the mods of hook list `list`.
  virtual vossik_core::script::vm::HookOutcome domain_hook(std::string_view event, std::string_view list,
                                                           const vossik_core::script::vm::DomainMove& move);
  virtual vossik_core::script::vm::HookOutcome punch(const vossik_core::script::vm::PunchEvent& event);
  virtual vossik_core::script::vm::HookOutcome action(const vossik_core::script::vm::ActionEvent& event);
  virtual void set_player_setting(const vossik_core::identity::PlayerUuid& player, std::string_view setting_id,
                                  std::uint32_t value);
  virtual vossik_core::script::vm::HookOutcome chat(const vossik_core::script::vm::ChatEvent& event);
  virtual vossik_core::script::vm::HookOutcome dialog_event(const vossik_core::script::vm::DialogEvent& event);
  // The world events of players' digs, placements and uses; each answers the allowed
  // outcome without a host. `dig` runs hook `event` over the mods of registry list `list`,
  // and lets the dig proceed when the event table cannot be made.
  vossik_core::script::vm::HookOutcome dig(std::string_view event, std::string_view list,
                                           const vossik_core::script::vm::DigEvent& dig);
  vossik_core::script::vm::HookOutcome place(const vossik_core::script::vm::PlaceEvent& event);
  vossik_core::script::vm::HookOutcome use_entity(const vossik_core::script::vm::UseEntityEvent& event);
  vossik_core::script::vm::HookOutcome use_block(const vossik_core::script::vm::UseEvent& event);
  // The mods' dismount handlers; the allowed outcome without a host.
  vossik_core::script::vm::HookOutcome dismounted(const vossik_core::script::vm::DismountEvent& event);
  // The mods' fluid-flow handlers; the allowed outcome without a host.
  vossik_core::script::vm::HookOutcome fluid_flow(const vossik_core::script::vm::FluidFlowEvent& event);

  [[nodiscard]] bool has_host() const { return host_.has_value(); }
  void take_mod_times(std::vector<std::pair<std::string, sim::Duration>>& into) override;
  // The mod host itself, for benchmarks that call the mods' functions directly; null without one.
  [[nodiscard]] vossik_core::script::host::ModHost* host() { return host_ ? &*host_ : nullptr; }

 private:
  std::optional<vossik_core::script::host::ModHost> host_;
};

}  // namespace vossik_server::world
