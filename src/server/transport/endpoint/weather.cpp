/*
 * Implements Weather, which keeps per-player sky and weather values and builds domain sky tables.
 * Each setter stores its value in that kind's own WeatherKind. Each unsent_ reader takes the value
 * at most once per session and wraps it in the matching server proto message.
 * forget_weather_session removes a session id from every kind, so that id is handed each current
 * value again. Sky tables combine the sky book fixed at construction with the position and
 * override in the shared domain registry. Until set_domains fills the registry, the position comes
 * from the world seed.
 */
#include "server/transport/endpoint/weather.hpp"

namespace vossik_server::transport::endpoint {

using vossik_core::identity::PlayerUuid;
namespace server = vossik_core::proto::server;

Weather::Weather(skies::SkyBook sky_book, std::uint64_t seed) : sky_book_(std::move(sky_book)), world_seed_(seed) {}

// The slot is filled at most once, and a null pointer is refused as well. So domains() stays null
// until the first non-null registry arrives and never changes after that. The check and the store
// share one lock, so two concurrent callers cannot both succeed.
bool Weather::set_domains(std::shared_ptr<SharedDomains> domains) {
  std::lock_guard lock(domains_mutex_);
  if (domains_ || !domains) return false;
  domains_ = std::move(domains);
  return true;
}

// Returns a copy of the pointer taken under the lock, so the caller keeps the registry alive for
// as long as it holds the copy.
std::shared_ptr<SharedDomains> Weather::domains() const {
  std::lock_guard lock(domains_mutex_);
  return domains_;
}

void Weather::set_sky_modifier(const PlayerUuid& player, const std::optional<vossik_core::atmosphere::SkyModifier>& v) {
  sky_modifiers_.set(player, v);
}
void Weather::set_precipitation(const PlayerUuid& player,
                                const std::optional<vossik_core::atmosphere::Precipitation>& v) {
  precipitations_.set(player, v);
}
void Weather::set_rainbow(const PlayerUuid& player, const std::optional<vossik_core::atmosphere::Rainbow>& v) {
  rainbows_.set(player, v);
}
void Weather::set_clouds(const PlayerUuid& player, const std::optional<vossik_core::atmosphere::Clouds>& v) {
  clouds_.set(player, v);
}
void Weather::set_cloud_map(const PlayerUuid& player, std::optional<vossik_core::atmosphere::CloudMap> v) {
  cloud_maps_.set(player, std::move(v));
}

std::optional<server::SkyModifier> Weather::unsent_sky_modifier(const PlayerUuid& player, std::uint64_t session) {
  auto v = sky_modifiers_.unsent(player, session);
  // The outer optional being empty means there is nothing to send. An empty inner optional is a
  // clearing and is still sent: after set_rainbow(p, nullopt), the first read yields a Rainbow
  // message whose field is empty.
  if (!v) return std::nullopt;
  return server::SkyModifier{std::move(*v)};
}
std::optional<server::Precipitation> Weather::unsent_precipitation(const PlayerUuid& player, std::uint64_t session) {
  auto v = precipitations_.unsent(player, session);
  if (!v) return std::nullopt;
  return server::Precipitation{std::move(*v)};
}
std::optional<server::Rainbow> Weather::unsent_rainbow(const PlayerUuid& player, std::uint64_t session) {
  auto v = rainbows_.unsent(player, session);
  if (!v) return std::nullopt;
  return server::Rainbow{std::move(*v)};
}
std::optional<server::Clouds> Weather::unsent_clouds(const PlayerUuid& player, std::uint64_t session) {
  auto v = clouds_.unsent(player, session);
  if (!v) return std::nullopt;
  return server::Clouds{std::move(*v)};
}
std::optional<server::CloudMap> Weather::unsent_cloud_map(const PlayerUuid& player, std::uint64_t session) {
  auto v = cloud_maps_.unsent(player, session);
  if (!v) return std::nullopt;
  return server::CloudMap{std::move(*v)};
}

// Each kind is forgotten under its own lock, one after the other, so a concurrent reader can see
// some kinds already forgotten and others not.
void Weather::forget_weather_session(const PlayerUuid& player, std::uint64_t session) {
  sky_modifiers_.forget_session(player, session);
  precipitations_.forget_session(player, session);
  rainbows_.forget_session(player, session);
  clouds_.forget_session(player, session);
  cloud_maps_.forget_session(player, session);
}

server::SkyTable Weather::sky_table_for(std::string_view domain) const {
  const std::shared_ptr<SharedDomains> shared = domains();
  // The lock starts empty and only locks the registry's mutex when a registry exists. It is held
  // until the function returns.
  std::shared_lock<std::shared_mutex> lock;
  if (shared) lock = std::shared_lock(shared->mutex);
  std::optional<vossik_core::sky::UniversalPos> position;
  const vossik_core::domain::DomainSky* override_sky = nullptr;
  if (shared) {
    // The registry's position type is converted field by field to the sky position type.
    if (auto p = shared->registry.position_of(domain)) position = vossik_core::sky::UniversalPos{p->x, p->y, p->z};
    override_sky = shared->registry.sky_of(domain);
  }
  // Used when there is no registry yet or the domain has no recorded position. The same seed
  // always gives the same position, so repeated calls agree.
  if (!position) position = vossik_core::sky::world_position(world_seed_);
  // The override is read in place, so the registry stays locked until the table is built.
  return sky_book_.table_for_with(domain, *position, override_sky);
}

// Returns false before the registry is set. Otherwise it returns true only when the registry holds
// an override under exactly this id.
bool Weather::has_runtime_sky(std::string_view domain) const {
  const std::shared_ptr<SharedDomains> shared = domains();
  if (!shared) return false;
  std::shared_lock lock(shared->mutex);
  return shared->registry.sky_of(domain) != nullptr;
}

}  // namespace vossik_server::transport::endpoint
