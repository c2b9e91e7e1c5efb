// The sky tables clients draw, per domain: built once at start-up from the registered skies
// and then only read, without a lock, by the connection tasks. A domain without a table of its
// own falls back to its template's (the id before the first "/"), then to the default sky.
// The world has one day length, sent with every domain's table.
#pragma once

#include "core/domain.hpp"
#include "core/proto/records.hpp"
#include "core/proto/server.hpp"
#include "core/sky.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vossik_server::skies {

// The cave fog of a domain with no sky table at all.
inline constexpr std::array<float, 3> DEFAULT_CAVE_FOG{0.05F, 0.05F, 0.06F};

// One domain's sky table in wire form.
struct SkyWire {
  std::vector<vossik_core::proto::SkyFrame> frames;
  float start_time = 0.35F;  // where in the day the clock starts, 0 to 1
  std::array<float, 3> cave_fog = DEFAULT_CAVE_FOG;
};

// The wire form of one keyframe, field for field.
[[nodiscard]] vossik_core::proto::SkyFrame frame_of(const vossik_core::script::vm::SkyKeyframe& keyframe);

struct SkyBook {
  std::optional<SkyWire> default_sky;
  std::map<std::string, SkyWire, std::less<>> domains;
  std::uint32_t day_length = 0;  // ticks; 0 when no mod registered a sky

  // The book of the registered skies, taken in the order given (the script host's reader
  // gives the default sky first, then the domain skies by id): the day length is the default
  // sky's, else the first sky's; each sky's frames, start time and cave fog are kept, its mod
  // id dropped.
  [[nodiscard]] static SkyBook from_registered(std::vector<vossik_core::script::vm::Sky> skies);
  // Whether any mod's sky is in the book.
  [[nodiscard]] bool holds_a_sky() const { return default_sky.has_value() || !domains.empty(); }

  // The exact id's table, else its template's (the text before the first "/"), else the
  // default sky, else none.
  [[nodiscard]] const SkyWire* wire_for(std::string_view domain) const;
  // The SkyTable message for a domain at `position`: the override's keyframes and cave fog when
  // given, else the domain's table; with neither, no frames, day length 0 and the default fog.
  [[nodiscard]] vossik_core::proto::server::SkyTable table_for_with(
      std::string_view domain, const vossik_core::sky::UniversalPos& position,
      const vossik_core::domain::DomainSky* override_sky) const;
};

}  // namespace vossik_server::skies
