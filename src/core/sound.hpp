// Sounds, looping sounds and the time of day as scripts ask for them. The server decides who
// hears each request and sends one message to each; it decodes and mixes nothing and keeps
// no record of running loops. A VM reaches the server's object through its sound access
// slot. Requests arrive clamped by the script side: positions finite, radius and gain in
// range, fade ticks at most 1200.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ent/id.hpp"
#include "core/identity.hpp"

namespace vossik_core::sound {

// One sound, played once.
struct PlayRequest {
  std::string sound;  // the qualified sound id
  double x = 0;       // where it happens, world blocks
  double y = 0;
  double z = 0;
  float radius = 16;                           // how far it carries, blocks, 0 to 512
  float gain = 1;                              // 0 to 8
  std::optional<ent::EntityId> entity;         // followed on the client
  std::optional<identity::PlayerUuid> player;  // the one player it is meant for
};

// A loop started (or, on the client, replaced) under an id.
struct LoopRequest {
  std::string id;     // the loop id, qualified with the calling mod's id
  std::string sound;  // the qualified sound id
  double x = 0;
  double y = 0;
  double z = 0;
  float radius = 16;        // 0 to 512
  float gain = 1;           // 0 to 8
  bool everywhere = false;  // heard by every player reached, wherever they stand
  std::optional<identity::PlayerUuid> player;
  std::uint32_t fade_ticks = 0;  // 0 to 1200
};

// A loop stopped by its id.
struct StopRequest {
  std::string id;
  std::uint32_t fade_ticks = 0;
  std::optional<identity::PlayerUuid> player;
};

// The sound operations of the scripting host, in slot order. The counts are the players told.
class Access {
 public:
  virtual ~Access() = default;
  virtual std::uint32_t play(const PlayRequest& request) = 0;
  virtual std::uint32_t start_loop(const LoopRequest& request) = 0;
  // The fraction of the day gone, 0 up to 1.
  [[nodiscard]] virtual float time_of_day() = 0;
  // Moves the clock to a fraction of the day and answers the players told; none when nothing
  // changed.
  virtual std::optional<std::uint32_t> set_time_of_day(float fraction) = 0;
  virtual std::uint32_t stop_loop(const StopRequest& request) = 0;
};

// The longest fade of a loop, in ticks.
inline constexpr std::uint32_t MAX_FADE_TICKS = 1200;
// The longest loop id, in bytes once qualified. A stop of a loop a client may be playing is
// never refused for its outbox's bytes, so the stops that may wait must stay small.
inline constexpr std::size_t MAX_LOOP_ID = 128;

// The request with its gain in 0..8 (not finite: 1), its radius in 0..512 (not finite: 16) and
// each coordinate that is not finite set to 0.
[[nodiscard]] PlayRequest sanitise(PlayRequest request);
// The same for a loop, with its fade at most MAX_FADE_TICKS.
[[nodiscard]] LoopRequest sanitise_loop(LoopRequest request);

}  // namespace vossik_core::sound
