/*
 * Looks up one entity in the population under the read lock and returns its transform and domain
 * name; an unknown id gives no place.
 */
#include "server/handle/population_places.hpp"

namespace vossik_server::handle {

std::optional<EntityPlace> PopulationPlaces::place_of(vossik_core::ent::EntityId id) const {
  const auto population = population_->read();
  const vossik_core::ent::Entity* entity = population->entities.get(id);
  if (entity == nullptr) return std::nullopt;
  return EntityPlace{entity->transform, std::string(population->domain_of(id))};
}

}  // namespace vossik_server::handle
