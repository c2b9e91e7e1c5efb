// Everything the server sends a client, one message per frame: 58 kinds in wire order, each
// its variant index then its fields. The server only encodes these; the decoder exists for
// test clients. Values hold no reference to server state, so they are copied freely into
// broadcasts and outboxes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/atmosphere.hpp"
#include "core/compact_fields.hpp"
#include "core/coords.hpp"
#include "core/hud/state.hpp"
#include "core/identity.hpp"
#include "core/lightning.hpp"
#include "core/particle.hpp"
#include "core/proto/client.hpp"
#include "core/proto/records.hpp"
#include "core/sky.hpp"
#include "core/ui/tree.hpp"

namespace vossik_core::proto {

// The protocol version this server speaks.
inline constexpr std::uint32_t PROTOCOL_VERSION = 90;

namespace disconnect {
struct VersionMismatch {
  std::uint32_t server = PROTOCOL_VERSION;
  std::uint32_t client = 0;
  VOSSIK_COMPACT_FIELDS(VersionMismatch, server, client);
};
struct AuthFailed {
  std::string text;
  VOSSIK_COMPACT_FIELDS(AuthFailed, text);
};
struct NameTaken {
  std::string name;  // the name asked for
  VOSSIK_COMPACT_FIELDS(NameTaken, name);
};
struct NotAllowed {
  VOSSIK_COMPACT_FIELDS(NotAllowed);
};
struct ServerFull {
  std::uint32_t max_players = 0;
  VOSSIK_COMPACT_FIELDS(ServerFull, max_players);
};
struct Protocol {
  std::string text;
  VOSSIK_COMPACT_FIELDS(Protocol, text);
};
struct Kicked {
  std::string reason;
  VOSSIK_COMPACT_FIELDS(Kicked, reason);
};
// Never sent; the index stays reserved.
struct Other {
  VOSSIK_COMPACT_FIELDS(Other);
};
}  // namespace disconnect

// Why the server ends a session.
using DisconnectReason =
    std::variant<disconnect::VersionMismatch, disconnect::AuthFailed, disconnect::NameTaken, disconnect::NotAllowed,
                 disconnect::ServerFull, disconnect::Protocol, disconnect::Kicked, disconnect::Other>;

namespace server {
struct ServerHello {
  std::uint32_t version = PROTOCOL_VERSION;
  Hash server_id{};  // the server certificate's fingerprint
  VOSSIK_COMPACT_FIELDS(ServerHello, version, server_id);
};
struct AuthChallenge {
  Hash challenge{};
  VOSSIK_COMPACT_FIELDS(AuthChallenge, challenge);
};
struct ModList {
  std::vector<ModEntry> mods;
  std::uint64_t mod_set_hash = 0;
  VOSSIK_COMPACT_FIELDS(ModList, mods, mod_set_hash);
};
// A slice of a content file, compressed as one zstd frame.
struct ContentSlice {
  Hash hash{};
  std::uint64_t offset = 0;  // where the slice starts in the file
  std::uint64_t total = 0;   // the file's full size
  std::vector<std::uint8_t> data;
  VOSSIK_COMPACT_FIELDS(ContentSlice, hash, offset, total, data);
};
struct Welcome {
  identity::PlayerUuid uuid;
  coords::BlockPos spawn;
  std::uint64_t tick = 0;  // the simulation's tick at the join
  bool is_operator = false;
  std::uint64_t world_seed = 0;
  VOSSIK_COMPACT_FIELDS(Welcome, uuid, spawn, tick, is_operator, world_seed);
};
struct Chunk {
  coords::ChunkPos pos;
  std::vector<std::uint8_t> blob;  // a chunk blob
  Rgb tint{};
  std::optional<ChunkFog> fog;
  VOSSIK_COMPACT_FIELDS(Chunk, pos, blob, tint, fog);
};
struct ForgetChunk {
  coords::ChunkPos pos;
  VOSSIK_COMPACT_FIELDS(ForgetChunk, pos);
};
struct BlockChanged {
  Edit edit;
  std::optional<identity::PlayerUuid> by;  // absent for an edit of the world itself
  VOSSIK_COMPACT_FIELDS(BlockChanged, edit, by);
};
// Never sent; the index stays reserved.
struct KeyedBlob {
  std::uint64_t key = 0;
  std::vector<std::uint8_t> data;
  VOSSIK_COMPACT_FIELDS(KeyedBlob, key, data);
};
struct Chat {
  std::optional<identity::PlayerUuid> from;  // absent for a server notice
  std::string text;
  VOSSIK_COMPACT_FIELDS(Chat, from, text);
};
struct Disconnect {
  DisconnectReason reason;
  VOSSIK_COMPACT_FIELDS(Disconnect, reason);
};
struct Inventory {
  std::vector<StackDef> stacks;
  VOSSIK_COMPACT_FIELDS(Inventory, stacks);
};
struct Materials {
  std::vector<MaterialDef> materials;
  VOSSIK_COMPACT_FIELDS(Materials, materials);
};
struct PlayerState {
  std::uint64_t seq = 0;  // the last input the simulation has taken
  coords::ChunkPos origin;
  Vec3 position{};  // the body's feet, cells from the origin chunk's corner
  Vec3 velocity{};
  std::array<std::uint8_t, 2> flags{};  // the body-state flags, in stored order
  std::optional<Riding> riding;
  VOSSIK_COMPACT_FIELDS(PlayerState, seq, origin, position, velocity, flags, riding);
};
struct DigProgress {
  coords::SubNodePos target;
  float progress = 0;
  VOSSIK_COMPACT_FIELDS(DigProgress, target, progress);
};
struct Tools {
  std::vector<ToolDef> tools;
  VOSSIK_COMPACT_FIELDS(Tools, tools);
};
struct ChunkLight {
  coords::ChunkPos pos;
  std::vector<std::uint8_t> light;  // a light payload
  VOSSIK_COMPACT_FIELDS(ChunkLight, pos, light);
};
struct SkyTable {
  std::uint32_t day_length = 0;  // ticks
  std::vector<SkyFrame> frames;
  sky::UniversalPos universal_position;
  Vec3 cave_fog{};
  VOSSIK_COMPACT_FIELDS(SkyTable, day_length, frames, universal_position, cave_fog);
};
struct TimeOfDay {
  float time = 0;  // fraction of the day
  VOSSIK_COMPACT_FIELDS(TimeOfDay, time);
};
struct ChunkFluid {
  coords::ChunkPos pos;
  std::vector<std::uint8_t> fluid;  // a fluid payload
  VOSSIK_COMPACT_FIELDS(ChunkFluid, pos, fluid);
};
struct Fluids {
  std::vector<FluidDef> fluids;
  VOSSIK_COMPACT_FIELDS(Fluids, fluids);
};
struct ViewDistance {
  std::uint8_t horizontal = 0;  // the granted radii, chunks
  std::uint8_t vertical = 0;
  VOSSIK_COMPACT_FIELDS(ViewDistance, horizontal, vertical);
};
struct EntitiesAdded {
  std::vector<EntityDef> entities;
  VOSSIK_COMPACT_FIELDS(EntitiesAdded, entities);
};
struct EntitiesRemoved {
  std::vector<std::uint64_t> ids;
  VOSSIK_COMPACT_FIELDS(EntitiesRemoved, ids);
};
struct EntityDeltas {
  std::uint64_t tick = 0;
  std::vector<EntityDelta> deltas;
  VOSSIK_COMPACT_FIELDS(EntityDeltas, tick, deltas);
};
struct Actions {
  std::vector<ActionDef> actions;
  VOSSIK_COMPACT_FIELDS(Actions, actions);
};
struct Sounds {
  std::vector<SoundDef> sounds;
  VOSSIK_COMPACT_FIELDS(Sounds, sounds);
};
struct PlaySound {
  std::string sound;
  std::array<double, 3> pos{};  // world blocks
  float radius = 0;
  float gain = 1;
  std::optional<std::uint64_t> entity;  // an entity to follow
  VOSSIK_COMPACT_FIELDS(PlaySound, sound, pos, radius, gain, entity);
};
struct ShowDialog {
  std::string form;
  ui::tree::Tree tree;
  bool compact = false;
  VOSSIK_COMPACT_FIELDS(ShowDialog, form, tree, compact);
};
struct UpdateDialog {
  std::string form;
  ui::tree::Tree tree;
  bool compact = false;
  VOSSIK_COMPACT_FIELDS(UpdateDialog, form, tree, compact);
};
struct CloseDialog {
  std::string form;
  VOSSIK_COMPACT_FIELDS(CloseDialog, form);
};
struct ViewContents {
  std::string view;
  std::vector<std::optional<StackDef>> slots;
  std::optional<StackDef> held;
  VOSSIK_COMPACT_FIELDS(ViewContents, view, slots, held);
};
struct HudScripts {
  std::vector<HudScriptDef> scripts;
  VOSSIK_COMPACT_FIELDS(HudScripts, scripts);
};
struct SoundBindings {
  std::vector<SoundBinding> bindings;
  VOSSIK_COMPACT_FIELDS(SoundBindings, bindings);
};
struct StartLoop {
  std::string loop_id;
  std::string sound;
  std::array<double, 3> pos{};
  float radius = 0;
  float gain = 1;
  bool everywhere = false;
  std::uint32_t fade_ticks = 0;
  VOSSIK_COMPACT_FIELDS(StartLoop, loop_id, sound, pos, radius, gain, everywhere, fade_ticks);
};
struct StopLoop {
  std::string loop_id;
  std::uint32_t fade_ticks = 0;
  VOSSIK_COMPACT_FIELDS(StopLoop, loop_id, fade_ticks);
};
struct EntityHands {
  std::vector<proto::EntityHands> hands;
  VOSSIK_COMPACT_FIELDS(EntityHands, hands);
};
struct HudValues {
  std::string mod_id;
  std::vector<std::pair<std::string, hud::state::Value>> values;  // ascending by name
  VOSSIK_COMPACT_FIELDS(HudValues, mod_id, values);
};
struct Domain {
  std::string name;
  VOSSIK_COMPACT_FIELDS(Domain, name);
};
struct Summary {
  coords::ChunkPos pos;
  std::vector<std::uint8_t> summary;  // a level-of-detail summary blob
  VOSSIK_COMPACT_FIELDS(Summary, pos, summary);
};
struct SlotSelected {
  std::uint16_t slot = 0;
  VOSSIK_COMPACT_FIELDS(SlotSelected, slot);
};
struct Fonts {
  std::vector<FontDef> fonts;
  VOSSIK_COMPACT_FIELDS(Fonts, fonts);
};
struct Settings {
  std::vector<SettingDef> settings;
  VOSSIK_COMPACT_FIELDS(Settings, settings);
};
struct Particles {
  std::vector<particle::Burst> bursts;
  VOSSIK_COMPACT_FIELDS(Particles, bursts);
};
struct SkyModifier {
  std::optional<atmosphere::SkyModifier> modifier;
  VOSSIK_COMPACT_FIELDS(SkyModifier, modifier);
};
struct Flash {
  atmosphere::Flash flash;
  VOSSIK_COMPACT_FIELDS(Flash, flash);
};
struct Precipitation {
  std::optional<atmosphere::Precipitation> precipitation;
  VOSSIK_COMPACT_FIELDS(Precipitation, precipitation);
};
struct Pictures {
  std::vector<PictureDef> pictures;
  VOSSIK_COMPACT_FIELDS(Pictures, pictures);
};
struct Theme {
  std::optional<ThemeDef> theme;
  VOSSIK_COMPACT_FIELDS(Theme, theme);
};
struct CloudLayer {
  std::optional<atmosphere::CloudLayer> layer;
  VOSSIK_COMPACT_FIELDS(CloudLayer, layer);
};
struct Clouds {
  std::optional<atmosphere::Clouds> clouds;
  VOSSIK_COMPACT_FIELDS(Clouds, clouds);
};
struct Models {
  std::vector<ModelDef> models;
  VOSSIK_COMPACT_FIELDS(Models, models);
};
struct Abilities {
  AbilitiesDef abilities;
  VOSSIK_COMPACT_FIELDS(Abilities, abilities);
};
struct CloudMap {
  std::optional<atmosphere::CloudMap> map;
  VOSSIK_COMPACT_FIELDS(CloudMap, map);
};
struct Badge {
  particle::Badge badge;
  VOSSIK_COMPACT_FIELDS(Badge, badge);
};
struct Lightning {
  lightning::Lightning bolt;
  VOSSIK_COMPACT_FIELDS(Lightning, bolt);
};
struct Rainbow {
  std::optional<atmosphere::Rainbow> rainbow;
  VOSSIK_COMPACT_FIELDS(Rainbow, rainbow);
};
struct HoverLines {
  std::vector<std::pair<std::uint16_t, std::string>> lines;  // material id, text
  VOSSIK_COMPACT_FIELDS(HoverLines, lines);
};
}  // namespace server

using ServerMessage =
    std::variant<server::ServerHello, server::AuthChallenge, server::ModList, server::ContentSlice, server::Welcome,
                 server::Chunk, server::ForgetChunk, server::BlockChanged, server::KeyedBlob, server::Chat,
                 server::Disconnect, server::Inventory, server::Materials, server::PlayerState, server::DigProgress,
                 server::Tools, server::ChunkLight, server::SkyTable, server::TimeOfDay, server::ChunkFluid,
                 server::Fluids, server::ViewDistance, server::EntitiesAdded, server::EntitiesRemoved,
                 server::EntityDeltas, server::Actions, server::Sounds, server::PlaySound, server::ShowDialog,
                 server::UpdateDialog, server::CloseDialog, server::ViewContents, server::HudScripts,
                 server::SoundBindings, server::StartLoop, server::StopLoop, server::EntityHands, server::HudValues,
                 server::Domain, server::Summary, server::SlotSelected, server::Fonts, server::Settings,
                 server::Particles, server::SkyModifier, server::Flash, server::Precipitation, server::Pictures,
                 server::Theme, server::CloudLayer, server::Clouds, server::Models, server::Abilities, server::CloudMap,
                 server::Badge, server::Lightning, server::Rainbow, server::HoverLines>;
static_assert(std::variant_size_v<ServerMessage> == 58);

// The variant names in wire order.
inline constexpr std::array<std::string_view, 58> SERVER_MESSAGE_NAMES{
    "ServerHello",  "AuthChallenge", "ModList",     "ContentSlice",  "Welcome",       "Chunk",
    "ForgetChunk",  "BlockChanged",  "KeyedBlob",   "Chat",          "Disconnect",    "Inventory",
    "Materials",    "PlayerState",   "DigProgress", "Tools",         "ChunkLight",    "SkyTable",
    "TimeOfDay",    "ChunkFluid",    "Fluids",      "ViewDistance",  "EntitiesAdded", "EntitiesRemoved",
    "EntityDeltas", "Actions",       "Sounds",      "PlaySound",     "ShowDialog",    "UpdateDialog",
    "CloseDialog",  "ViewContents",  "HudScripts",  "SoundBindings", "StartLoop",     "StopLoop",
    "EntityHands",  "HudValues",     "Domain",      "Summary",       "SlotSelected",  "Fonts",
    "Settings",     "Particles",     "SkyModifier", "Flash",         "Precipitation", "Pictures",
    "Theme",        "CloudLayer",    "Clouds",      "Models",        "Abilities",     "CloudMap",
    "Badge",        "Lightning",     "Rainbow",     "HoverLines"};
[[nodiscard]] constexpr std::string_view name_of(const ServerMessage& m) { return SERVER_MESSAGE_NAMES[m.index()]; }

// The variant names of DisconnectReason in wire order.
inline constexpr std::array<std::string_view, 8> DISCONNECT_REASON_NAMES{
    "VersionMismatch", "AuthFailed", "NameTaken", "NotAllowed", "ServerFull", "Protocol", "Kicked", "Other"};

// Appends one server message (its variant index, then its fields) to `w`.
void encode(compact::Writer& w, const ServerMessage& message);
// The payload of one server message.
[[nodiscard]] std::vector<std::uint8_t> encode_server_message(const ServerMessage& message);
// The same payload after `head` zero bytes that the caller fills (a frame's length prefix),
// so that a frame goes out of one buffer without the payload being copied into it.
[[nodiscard]] std::vector<std::uint8_t> encode_server_message_after(const ServerMessage& message, std::size_t head);
// The size of encode_server_message's payload for `message`, counted without writing it.
[[nodiscard]] std::size_t encoded_size(const ServerMessage& message);
// One server message from a whole payload, as a test client reads it.
[[nodiscard]] compact::Result<ServerMessage> decode_server_message(std::span<const std::uint8_t> payload);

}  // namespace vossik_core::proto
