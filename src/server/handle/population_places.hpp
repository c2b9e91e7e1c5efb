// Where the entities of the population stand, read for the particle badges under the entity
// lock for reading.
#pragma once

#include <memory>

#include "server/ent/population.hpp"
#include "server/handle/earshot.hpp"

namespace vossik_server::handle {

class PopulationPlaces final : public EntityPlaces {
 public:
  explicit PopulationPlaces(std::shared_ptr<ent::Locked> population) : population_(std::move(population)) {}
  [[nodiscard]] std::optional<EntityPlace> place_of(vossik_core::ent::EntityId id) const override;

 private:
  std::shared_ptr<ent::Locked> population_;
};

}  // namespace vossik_server::handle
