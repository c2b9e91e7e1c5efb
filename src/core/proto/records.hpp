// The records that travel inside server messages: the login content tables a client needs
// to draw and play the world, the inventory stack, and the entity and body records of the
// running game. Plain values built by their owners; each is its fields in order, with no
// names, lengths or padding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/compact_fields.hpp"
#include "core/coords.hpp"
#include "core/script/sky.hpp"

namespace vossik_core::proto {

using Hash = std::array<std::uint8_t, 32>;
using Rgb = std::array<std::uint8_t, 3>;
using Rgba = std::array<std::uint8_t, 4>;
using Vec3 = std::array<float, 3>;

// ---- Login content ----

struct ModEntry {
  std::string id;
  std::string version;
  Hash hash{};
  VOSSIK_COMPACT_FIELDS(ModEntry, id, version, hash);
};

// A picture; the hash is absent when its file is not distributable.
struct PictureDef {
  std::string id;
  std::string mod_id;  // the mod holding the file; the path itself is not sent
  std::optional<Hash> hash;
  VOSSIK_COMPACT_FIELDS(PictureDef, id, mod_id, hash);
};

struct FontDef {
  std::string id;
  std::string mod_id;
  std::optional<Hash> hash;
  VOSSIK_COMPACT_FIELDS(FontDef, id, mod_id, hash);
};

struct SoundDef {
  std::string id;
  std::string mod_id;
  std::optional<Hash> hash;
  float gain = 1;
  float pitch_variance = 0;
  VOSSIK_COMPACT_FIELDS(SoundDef, id, mod_id, hash, gain, pitch_variance);
};

struct ModelDef {
  std::string id;
  std::string mod_id;
  std::optional<Hash> hash;  // of the model file
  float scale = 1;
  std::optional<Hash> texture;  // of its texture file
  VOSSIK_COMPACT_FIELDS(ModelDef, id, mod_id, hash, scale, texture);
};

struct HudScriptDef {
  std::string mod_id;
  std::optional<Hash> hash;   // of the script file
  std::uint16_t reserve = 0;  // virtual pixels kept clear at the bottom, at most 540
  VOSSIK_COMPACT_FIELDS(HudScriptDef, mod_id, hash, reserve);
};

struct ToolDef {
  std::string id;               // qualified with its mod id
  std::string name;             // display name
  std::string brush;            // "block" or "subnode"
  std::uint8_t is_default = 0;  // 1 for the tool a player digs with when holding nothing
  VOSSIK_COMPACT_FIELDS(ToolDef, id, name, brush, is_default);
};

struct ActionDef {
  std::string id;           // qualified with its mod id
  std::string description;  // empty when not given
  std::string mod_id;
  std::string default_key;  // for example "KeyF"; empty when none
  VOSSIK_COMPACT_FIELDS(ActionDef, id, description, mod_id, default_key);
};

struct SoundBinding {
  std::string cue;
  std::string sound;
  std::string mod_id;
  VOSSIK_COMPACT_FIELDS(SoundBinding, cue, sound, mod_id);
};

// A mod-declared player setting: a choice among `options`, or a toggle when there are none.
// On the wire a byte after the description says which (1 choice, 0 toggle).
struct SettingDef {
  std::string mod_id;
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> options;
  std::uint32_t default_value = 0;  // a toggle's 0 or 1, or a one-based index into options

  void encode(compact::Writer& w) const;
  static compact::Result<SettingDef> decode(compact::Reader& r);
  friend bool operator==(const SettingDef&, const SettingDef&) = default;
};

struct FluidDef {
  std::uint8_t id = 0;  // position in the fluid registry, from 1
  std::string name;
  std::uint16_t material = 1;  // world material id of the block showing it
  Rgb color{};
  float opacity = 1;
  VOSSIK_COMPACT_FIELDS(FluidDef, id, name, material, color, opacity);
};

// The colour variation of a block across the world (see tint_def).
struct TintDef {
  std::uint8_t strength = 0;  // 0 to 1 as 0 to 255
  std::uint16_t scale = 32;   // blocks per period
  Rgb low{128, 128, 128};     // multipliers, 128 standing for 1.0
  Rgb high{128, 128, 128};
  VOSSIK_COMPACT_FIELDS(TintDef, strength, scale, low, high);
};

// How a block's light breathes (see flicker_def).
struct FlickerDef {
  std::uint8_t depth = 0;  // 0 to 1 as 0 to 255
  std::uint8_t rate = 1;   // steps a second, 1 to 30
  VOSSIK_COMPACT_FIELDS(FlickerDef, depth, rate);
};

// One registered material. The defaults are those of a material without block rules.
struct MaterialDef {
  std::optional<std::string> step_sound;
  std::uint16_t material = 0;  // world material id; the list is sorted by it
  std::string id;
  std::uint8_t block = 1;       // 0 for an item id
  std::optional<Hash> texture;  // content hash of the block's texture image
  bool transparent = false;
  bool cutout = false;
  bool passable = false;
  bool sway = false;
  bool billboard = false;  // drawn as sprite cards
  bool cross = false;      // the billboard is the crossed pair of fixed cards
  float friction = 1;
  std::optional<TintDef> tint;
  bool whole = false;  // a block that is one piece
  std::optional<std::string> model;
  std::optional<FlickerDef> flicker;
  VOSSIK_COMPACT_FIELDS(MaterialDef, step_sound, material, id, block, texture, transparent, cutout, passable, sway,
                        billboard, cross, friction, tint, whole, model, flicker);
};

// The user-interface theme in force.
struct ThemeDef {
  std::string mod_id;
  std::optional<std::string> font;       // "engine:theme_font" when the theme has it
  std::optional<std::string> text_font;  // "engine:theme_text_font"
  std::optional<Hash> sheet;
  std::optional<Hash> button;
  std::optional<Rgba> text_colour;
  std::optional<Rgba> heading_colour;
  std::optional<Rgba> background_colour;
  std::optional<Rgba> button_colour;
  std::optional<Rgba> accent_colour;
  VOSSIK_COMPACT_FIELDS(ThemeDef, mod_id, font, text_font, sheet, button, text_colour, heading_colour,
                        background_colour, button_colour, accent_colour);
};

// One sky keyframe: nineteen floats, 76 bytes.
struct SkyFrame {
  float time = 0;  // 0 midnight, 0.5 noon
  Vec3 sky{};
  Vec3 sun{};
  float intensity = 0;
  float exposure = 1;
  Vec3 tint{1, 1, 1};
  Vec3 offset{};
  float contrast = 1;
  float saturation = 1;
  float gamma = 1;
  float stars = 0;
  VOSSIK_COMPACT_FIELDS(SkyFrame, time, sky, sun, intensity, exposure, tint, offset, contrast, saturation, gamma,
                        stars);

  static SkyFrame from(const script::vm::SkyKeyframe& k);
};

// ---- Game records ----

// One inventory stack.
struct StackDef {
  std::uint16_t material = 1;  // world material id; 1 ("engine:unknown") when the world lacks it
  std::uint32_t units = 0;     // cells, 27 to a block
  std::uint32_t shape = 0;     // cell mask, 0 when none
  std::optional<std::string> detail;
  std::vector<std::uint16_t> cells;  // none, or 27 world material ids
  VOSSIK_COMPACT_FIELDS(StackDef, material, units, shape, detail, cells);
};

// What an entity or player holds: two optional stacks, no count.
struct Hands {
  std::optional<StackDef> main_hand;
  std::optional<StackDef> off_hand;
  VOSSIK_COMPACT_FIELDS(Hands, main_hand, off_hand);
};

struct EntityHands {
  std::uint64_t entity = 0;
  Hands hands;
  VOSSIK_COMPACT_FIELDS(EntityHands, entity, hands);
};

// An entity that changed since its client was last told.
struct EntityDelta {
  std::uint64_t entity = 0;
  coords::ChunkPos origin;
  Vec3 position{};  // cells from the origin chunk's corner
  Vec3 velocity{};
  std::uint8_t yaw = 0;   // see yaw_byte
  std::int8_t pitch = 0;  // see pitch_byte
  std::uint8_t anim = 0;
  Rgb tint{};
  VOSSIK_COMPACT_FIELDS(EntityDelta, entity, origin, position, velocity, yaw, pitch, anim, tint);
};

// An entity newly in a client's view.
struct EntityDef {
  std::uint64_t entity = 0;
  coords::ChunkPos origin;
  Vec3 position{};
  Vec3 velocity{};
  std::uint8_t yaw = 0;
  std::int8_t pitch = 0;
  std::uint8_t anim = 0;
  std::optional<std::string> model;
  std::optional<std::array<float, 2>> collider;  // width, height
  std::optional<StackDef> item;                  // what an item entity carries
  Hands hands;
  std::optional<std::string> nametag;
  Rgb tint{};
  VOSSIK_COMPACT_FIELDS(EntityDef, entity, origin, position, velocity, yaw, pitch, anim, model, collider, item, hands,
                        nametag, tint);
};

// What a player rides, copied from the ride state.
struct Riding {
  std::uint64_t entity = 0;  // the mount
  coords::ChunkPos origin;
  Vec3 local{};
  Vec3 velocity{};
  std::array<std::uint8_t, 2> state{};
  std::array<float, 2> collider{};
  std::array<float, 4> seat{};
  VOSSIK_COMPACT_FIELDS(Riding, entity, origin, local, velocity, state, collider, seat);
};

// The fog a chunk lies in.
struct ChunkFog {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint16_t visibility = 0;        // blocks a player sees into it
  std::optional<std::int32_t> top;     // the height it lies under
  std::optional<std::int32_t> bottom;  // the height it lies over
  VOSSIK_COMPACT_FIELDS(ChunkFog, red, green, blue, visibility, top, bottom);
};

struct AbilitiesDef {
  bool fly = false;
  float speed = 1;  // multiplier on every gait's top speed
  bool sprint = true;
  bool wind_sky = false;  // may use the client's sky keys
  float gravity = 1;      // multiplier on the gravity acting on the body
  VOSSIK_COMPACT_FIELDS(AbilitiesDef, fly, speed, sprint, wind_sky, gravity);
};

}  // namespace vossik_core::proto
