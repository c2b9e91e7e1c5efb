// The sky and weather mods set for one player: a sky modifier, precipitation, a rainbow, a
// cloud state and a cloud map. Per player and kind the latest value a mod set is kept and
// handed once to each session of the player (one per connection) that reads it; setting the
// value already sent sends nothing, and a client that takes the player's place again is given
// only what changed since it was current. Each kind
// has its own map and lock. Also the domain sky tables: the sky book fixed at start-up and the
// domain registry the simulation thread shares once it starts.
#pragma once

#include "core/atmosphere.hpp"
#include "core/domain.hpp"
#include "core/identity.hpp"
#include "core/proto/server.hpp"
#include "core/sky.hpp"
#include "server/skies.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace vossik_server::transport::endpoint {

// The domain registry shared with the simulation thread, behind its read-write lock.
struct SharedDomains {
  std::shared_mutex mutex;
  vossik_core::domain::Registry registry;
};

// The latest value a mod set for one player (none: cleared), and the sessions it was handed to.
template <class T>
struct WeatherSlot {
  std::optional<T> value;
  std::vector<std::uint64_t> given;
};
using SkySlot = WeatherSlot<vossik_core::atmosphere::SkyModifier>;
using PrecipitationSlot = WeatherSlot<vossik_core::atmosphere::Precipitation>;
using RainbowSlot = WeatherSlot<vossik_core::atmosphere::Rainbow>;
using CloudSlot = WeatherSlot<vossik_core::atmosphere::Clouds>;
using CloudMapSlot = WeatherSlot<vossik_core::atmosphere::CloudMap>;

// One kind's slots by player, behind its own lock.
template <class T>
class WeatherKind {
 public:
  void set(const vossik_core::identity::PlayerUuid& player, std::optional<T> value) {
    std::lock_guard lock(mutex_);
    WeatherSlot<T>& slot = slots_[player];
    // The same value stays given to whoever was given it (a new slot starts given to no one).
    if (slot.value == value) return;
    slot.value = std::move(value);
    slot.given.clear();
  }
  // The value to send to the session, once: absent when there is no slot or it was given.
  std::optional<std::optional<T>> unsent(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(player);
    if (it == slots_.end()) return std::nullopt;
    std::vector<std::uint64_t>& given = it->second.given;
    if (std::find(given.begin(), given.end(), session) != given.end()) return std::nullopt;
    given.push_back(session);
    return it->second.value;
  }
  void forget(const vossik_core::identity::PlayerUuid& player) {
    std::lock_guard lock(mutex_);
    slots_.erase(player);
  }
  // The session ended: the slot no longer remembers giving it the value.
  void forget_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session) {
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(player); it != slots_.end()) std::erase(it->second.given, session);
  }

 private:
  std::mutex mutex_;
  std::map<vossik_core::identity::PlayerUuid, WeatherSlot<T>> slots_;
};

class Weather {
 public:
  Weather(skies::SkyBook sky_book, std::uint64_t seed);
  Weather(const Weather&) = delete;
  Weather& operator=(const Weather&) = delete;
  virtual ~Weather() = default;

  [[nodiscard]] const skies::SkyBook& sky_book() const { return sky_book_; }
  // Fills the domain registry slot; false (and nothing changes) when it was already filled.
  bool set_domains(std::shared_ptr<SharedDomains> domains);
  // The shared registry, or null before the simulation thread has set it.
  [[nodiscard]] std::shared_ptr<SharedDomains> domains() const;

  void set_sky_modifier(const vossik_core::identity::PlayerUuid& player,
                        const std::optional<vossik_core::atmosphere::SkyModifier>& value);
  void set_precipitation(const vossik_core::identity::PlayerUuid& player,
                         const std::optional<vossik_core::atmosphere::Precipitation>& value);
  void set_rainbow(const vossik_core::identity::PlayerUuid& player,
                   const std::optional<vossik_core::atmosphere::Rainbow>& value);
  void set_clouds(const vossik_core::identity::PlayerUuid& player,
                  const std::optional<vossik_core::atmosphere::Clouds>& value);
  void set_cloud_map(const vossik_core::identity::PlayerUuid& player,
                     std::optional<vossik_core::atmosphere::CloudMap> value);

  std::optional<vossik_core::proto::server::SkyModifier> unsent_sky_modifier(
      const vossik_core::identity::PlayerUuid& player, std::uint64_t session = 0);
  std::optional<vossik_core::proto::server::Precipitation> unsent_precipitation(
      const vossik_core::identity::PlayerUuid& player, std::uint64_t session = 0);
  std::optional<vossik_core::proto::server::Rainbow> unsent_rainbow(const vossik_core::identity::PlayerUuid& player,
                                                                     std::uint64_t session = 0);
  std::optional<vossik_core::proto::server::Clouds> unsent_clouds(const vossik_core::identity::PlayerUuid& player,
                                                                   std::uint64_t session = 0);
  std::optional<vossik_core::proto::server::CloudMap> unsent_cloud_map(const vossik_core::identity::PlayerUuid& player,
                                                                       std::uint64_t session = 0);
  // The session ended: no slot of any kind remembers giving it anything.
  void forget_weather_session(const vossik_core::identity::PlayerUuid& player, std::uint64_t session);

  void forget_sky_modifier(const vossik_core::identity::PlayerUuid& player) { sky_modifiers_.forget(player); }
  void forget_precipitation(const vossik_core::identity::PlayerUuid& player) { precipitations_.forget(player); }
  void forget_rainbow(const vossik_core::identity::PlayerUuid& player) { rainbows_.forget(player); }
  // Forgets the cloud state, then the cloud map, one lock after the other.
  void forget_clouds(const vossik_core::identity::PlayerUuid& player) {
    clouds_.forget(player);
    cloud_maps_.forget(player);
  }

  // The SkyTable of a domain: its recorded position in the universe or the world's, and the
  // run-time override stored for exactly that id, if any.
  [[nodiscard]] vossik_core::proto::server::SkyTable sky_table_for(std::string_view domain) const;
  // Whether a mod overrode exactly this domain's sky while the server runs.
  [[nodiscard]] bool has_runtime_sky(std::string_view domain) const;

 private:
  const skies::SkyBook sky_book_;
  const std::uint64_t world_seed_;
  mutable std::mutex domains_mutex_;
  std::shared_ptr<SharedDomains> domains_;
  WeatherKind<vossik_core::atmosphere::SkyModifier> sky_modifiers_;
  WeatherKind<vossik_core::atmosphere::Precipitation> precipitations_;
  WeatherKind<vossik_core::atmosphere::Rainbow> rainbows_;
  WeatherKind<vossik_core::atmosphere::Clouds> clouds_;
  WeatherKind<vossik_core::atmosphere::CloudMap> cloud_maps_;
};

}  // namespace vossik_server::transport::endpoint
