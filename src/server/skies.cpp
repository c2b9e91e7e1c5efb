/*
 * Builds the per-domain sky book once from the registered skies and answers lookups in it.
 * `from_registered` turns each sky's keyframes into wire frames and files the sky under its
 * domain, or as the default when it has none. `wire_for` resolves an id through the exact id, then
 * its template, then the default. `table_for_with` assembles the SkyTable message, preferring an
 * override's keyframes, and uses the book's single day length in any case that has frames.
 */
#include "server/skies.hpp"

namespace vossik_server::skies {

vossik_core::proto::SkyFrame frame_of(const vossik_core::script::vm::SkyKeyframe& k) {
  vossik_core::proto::SkyFrame f;
  f.time = k.time;
  f.sky = k.sky;
  f.sun = k.sun;
  f.intensity = k.intensity;
  f.exposure = k.exposure;
  f.tint = k.tint;
  f.offset = k.offset;
  f.contrast = k.contrast;
  f.saturation = k.saturation;
  f.gamma = k.gamma;
  f.stars = k.stars;
  return f;
}

SkyBook SkyBook::from_registered(std::vector<vossik_core::script::vm::Sky> skies) {
  SkyBook book;
  for (auto& sky : skies) {
    SkyWire wire;
    wire.frames.reserve(sky.keyframes.size());
    for (const auto& k : sky.keyframes) wire.frames.push_back(frame_of(k));
    wire.start_time = sky.start_time;
    wire.cave_fog = sky.cave_fog;
    // The first sky sets the day length; after that only a sky without a domain replaces it,
    // unless it is still 0. Default-first input therefore keeps the default's day, and with
    // several default skies the last one wins.
    if (book.day_length == 0 || !sky.domain) book.day_length = sky.day_length_ticks;
    if (sky.domain) {
      // A second sky for the same domain replaces the first.
      book.domains.insert_or_assign(std::move(*sky.domain), std::move(wire));
    } else {
      book.default_sky = std::move(wire);
    }
  }
  return book;
}

const SkyWire* SkyBook::wire_for(std::string_view domain) const {
  if (auto it = domains.find(domain); it != domains.end()) return &it->second;
  // Only the text before the first slash is tried, so "dungeon/a/b" falls back to "dungeon" and
  // never to "dungeon/a".
  if (const auto slash = domain.find('/'); slash != std::string_view::npos) {
    if (auto it = domains.find(domain.substr(0, slash)); it != domains.end()) return &it->second;
  }
  return default_sky ? &*default_sky : nullptr;
}

vossik_core::proto::server::SkyTable SkyBook::table_for_with(std::string_view domain,
                                                             const vossik_core::sky::UniversalPos& position,
                                                             const vossik_core::domain::DomainSky* override_sky) const {
  vossik_core::proto::server::SkyTable table;
  table.universal_position = position;
  if (override_sky) {
    // An override supplies keyframes and fog but never its own day length: the world has one
    // clock.
    table.day_length = day_length;
    table.frames.reserve(override_sky->keyframes.size());
    for (const auto& k : override_sky->keyframes) table.frames.push_back(frame_of(k));
    table.cave_fog = override_sky->cave_fog;
  } else if (const SkyWire* wire = wire_for(domain)) {
    table.day_length = day_length;
    table.frames = wire->frames;
    table.cave_fog = wire->cave_fog;
  } else {
    // With no sky anywhere the message still carries the position, but no frames, day length 0 and
    // the default fog.
    table.day_length = 0;
    table.cave_fog = DEFAULT_CAVE_FOG;
  }
  return table;
}

}  // namespace vossik_server::skies
