/*
 * Helpers for the connection task: they clamp requested view radii, turn a client input into a
 * movement intent, pack look angles, split particle bursts into messages, read the sky revision
 * and build the login context from the shared tables. They also pace chat lines and screen chat
 * text for characters that cannot be shown. ChatPacing holds the only state here, kept by one
 * connection; the rest are plain functions.
 */
#include "server/transport/endpoint/serve.hpp"

#include "core/sky.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <shared_mutex>

namespace vossik_server::transport::endpoint {

std::pair<std::uint8_t, std::uint8_t> granted_view(std::uint8_t horizontal, std::uint8_t vertical,
                                                   std::uint8_t server_horizontal, std::uint8_t server_vertical) {
  // Takes the smaller of asked and server, raises 0 to 1, then caps the result. For example, asked
  // 40 with server 48 and cap 32 gives 32; asked 0 gives 1.
  auto grant = [](std::uint8_t asked, std::uint8_t server, std::uint8_t most) -> std::uint8_t {
    const std::uint8_t r = std::min(asked, server);
    return r == 0 ? std::uint8_t{1} : std::min(r, most);
  };
  return {grant(horizontal, server_horizontal, MAX_GRANTED_RADIUS),
          grant(vertical, server_vertical, MAX_GRANTED_VERTICAL)};
}

vossik_core::phys::Intent intent_of(const vossik_core::session::action::Input& input, bool may_fly) {
  using vossik_core::phys::Gait;
  vossik_core::phys::Intent intent;
  intent.walk = {input.movement[0], input.movement[2]};
  intent.jump = (input.flags & 1U) != 0;
  // Sneak is checked first, so flags 6 (sprint and sneak) give Sneak.
  intent.gait = (input.flags & 4U) != 0 ? Gait::Sneak : (input.flags & 2U) != 0 ? Gait::Sprint : Gait::Walk;
  intent.fly = may_fly && (input.flags & 8U) != 0;
  return intent;
}

std::uint64_t pack_look(const std::array<float, 2>& look) {
  // bit_cast keeps each float's exact bits, so the client's values come back unchanged when the
  // halves are split again.
  return std::uint64_t{std::bit_cast<std::uint32_t>(look[0])} |
         (std::uint64_t{std::bit_cast<std::uint32_t>(look[1])} << 32);
}

std::vector<vossik_core::proto::ServerMessage> particle_messages(std::vector<vossik_core::particle::Burst> bursts) {
  std::vector<vossik_core::proto::ServerMessage> out;
  // Steps by BURSTS_PER_MESSAGE: with 64, 130 bursts give messages of 64, 64 and 2; no bursts give
  // no messages.
  for (std::size_t i = 0; i < bursts.size(); i += BURSTS_PER_MESSAGE) {
    const auto end = std::min(bursts.size(), i + BURSTS_PER_MESSAGE);
    vossik_core::proto::server::Particles message;
    message.bursts.assign(std::make_move_iterator(bursts.begin() + static_cast<std::ptrdiff_t>(i)),
                          std::make_move_iterator(bursts.begin() + static_cast<std::ptrdiff_t>(end)));
    out.emplace_back(std::move(message));
  }
  return out;
}

std::uint64_t domain_revision(const Shared& shared) {
  const auto domains = shared.domains();
  if (!domains) return 0;
  // Reads the registry under a shared lock on its mutex.
  std::shared_lock lock(domains->mutex);
  return domains->registry.sky_revision();
}

vossik_core::session::LoginContext login_context(const Shared& shared,
                                                 const vossik_core::identity::Allowlist& allowlist,
                                                 const std::optional<vossik_core::identity::PlayerUuid>& player) {
  vossik_core::session::LoginContext c;
  c.server_id = shared.cert_fingerprint;
  c.mods = shared.mods;
  c.mod_set_hash = shared.mod_set_hash;
  c.materials = shared.materials;
  c.tools = shared.tool_defs;
  c.fluids = shared.fluid_defs;
  c.actions = shared.action_defs();
  c.sounds = shared.sound_defs;
  c.hud_scripts = shared.hud_scripts;
  c.sound_bindings = shared.sound_bindings;
  c.fonts = shared.fonts;
  c.settings = shared.setting_defs;
  c.pictures = shared.pictures;
  c.models = shared.models;
  // These point into `shared`, so the context must not outlive it.
  c.theme = shared.theme ? &*shared.theme : nullptr;
  c.cloud_layer = shared.cloud_layer ? &*shared.cloud_layer : nullptr;
  if (const auto* sky = shared.sky_book().wire_for("overworld")) {
    c.sky_frames = sky->frames;
    c.day_length = shared.sky_book().day_length;
    c.cave_fog = sky->cave_fog;
  } else {
    c.cave_fog = skies::DEFAULT_CAVE_FOG;
  }
  c.universal_position = vossik_core::sky::world_position(shared.seed);
  c.allowlist = &allowlist;
  // Tick is 0 before the control block exists.
  c.tick = shared.control() ? shared.control()->tick.load() : 0;
  c.world_seed = shared.seed;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 rather than a negative count cast to unsigned.
  c.now =
      now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  c.max_players = shared.max_players();
  c.online = shared.online();
  c.spawn = shared.spawn();
  c.is_operator = player && shared.operators().contains(*player);
  return c;
}

namespace {

// 1 s / 8 = 125 ms a line; the tolerance below is 15 × 125 ms = 1875 ms.
constexpr std::chrono::nanoseconds CHAT_LINE_COST =
    std::chrono::nanoseconds(std::chrono::seconds(1)) / CHAT_LINES_PER_SECOND;
// How far ahead of the present the allowance may be spent: a full burst but its last line.
constexpr std::chrono::nanoseconds CHAT_TOLERANCE = CHAT_LINE_COST * (CHAT_BURST - 1);

}  // namespace

ChatPacing::Verdict ChatPacing::admit(Clock::time_point now) {
  // Lines at one instant: the 16th finds due 1875 ms ahead, not over the tolerance, and passes;
  // the 17th finds 2000 ms and is dropped.
  const Clock::time_point due = due_ ? std::max(*due_, now) : now;
  if (due - now > CHAT_TOLERANCE) {
    // A dropped line leaves due_ as it was, so it spends none of the allowance.
    const bool notice = !last_notice_ || now - *last_notice_ >= CHAT_NOTICE_INTERVAL;
    if (notice) last_notice_ = now;
    return {false, notice};
  }
  due_ = due + CHAT_LINE_COST;
  return {true, false};
}

bool holds_unshowable_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;  // C0 and DEL
    // The last byte has no follower, so no two-byte or three-byte sequence can start here.
    if (i + 1 >= text.size()) break;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    // U+0080..U+009F are C2 80..C2 9F; in well-formed UTF-8 a C2 always leads.
    if (b == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) return true;
    // Only an E2 lead byte with two bytes after it can start the separators and bidirectional
    // marks checked below.
    if (b != 0xE2 || i + 2 >= text.size()) continue;
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return true;  // U+2028..U+202E
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;  // U+2066..U+2069
  }
  return false;
}

std::string display_name(const vossik_core::session::Session& session) {
  // A name is used only once the session also holds a uuid.
  if (session.uuid() && session.name()) return *session.name();
  return "<unnamed>";
}

}  // namespace vossik_server::transport::endpoint
