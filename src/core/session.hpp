// The login session: one connection's state machine from Hello into the world. The
// connection task owns a `Session` and calls `handle` once per decoded client message, holding
// the identity registry's lock and the allowlist's read lock for the call. `handle` never
// fails and never waits: it validates the message's field limits, runs hello, challenge and
// signature, admits by the allowlist, binds the display name, sends the login content,
// answers the join, handles key addition and rotation, and maps every in-world message to an
// `Action`. Every refusal is a value: the `Response` says what to send and whether to close.
//
// A new key joins an identity only when it has proved possession: before an AddKey by an
// authorised signer, or a RotateKey onto it, the new key must sign the same add-key message
// itself (an AddKey whose signer is the new key). Without that a player could add another
// player's public key to its own identity and capture that player's logins.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/atmosphere.hpp"
#include "core/coords.hpp"
#include "core/identity.hpp"
#include "core/proto/client.hpp"
#include "core/proto/records.hpp"
#include "core/proto/server.hpp"
#include "core/session/registry.hpp"
#include "core/sky.hpp"

namespace vossik_core::session {

// Until a connection is authenticated it is read at most two frames ahead, each at most this
// many bytes (an honest Hello is at most 71, an AuthResponse 66).
inline constexpr std::size_t PRE_LOGIN_FRAME_LIMIT = 4096;
inline constexpr std::size_t PRE_LOGIN_FRAMES = 2;
// From login until the join, a frame holds at most the largest message valid then: a
// ContentRequest with the most hashes (JoinWorld and Disconnect are a byte each).
inline constexpr std::size_t PRE_JOIN_FRAME_LIMIT = proto::MAX_CONTENT_REQUEST_BYTES;
static_assert(PRE_JOIN_FRAME_LIMIT >= PRE_LOGIN_FRAME_LIMIT);
// A connection not authenticated this long after its handshake is closed.
inline constexpr std::chrono::seconds LOGIN_DEADLINE{30};
inline constexpr std::string_view LOGIN_DEADLINE_TEXT = "login did not finish within 30 seconds";
// The highest number `bind_name_or_next` tries when a name is taken.
inline constexpr std::uint32_t NAME_SUFFIX_MAX = 99;

enum class Phase { AwaitingHello, AwaitingAuth, Authenticated, InWorld, Closed };
// The debug name: "AwaitingHello", ...
[[nodiscard]] std::string_view phase_name(Phase phase);

namespace action {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
// Start digging at the target, or stop with none.
struct SetDig {
  std::optional<coords::SubNodePos> target;
  friend bool operator==(const SetDig&, const SetDig&) = default;
};
struct SelectTool {
  std::optional<std::string> tool;
  friend bool operator==(const SelectTool&, const SelectTool&) = default;
};
struct Place {
  coords::SubNodePos target;
  std::uint16_t material = 0;
  std::uint32_t shape = 0;
  std::array<std::uint8_t, 3> orientation{};
  std::optional<std::string> detail;
  std::vector<std::uint16_t> cells;
  friend bool operator==(const Place&, const Place&) = default;
};
struct Use {
  std::optional<coords::SubNodePos> target;
  friend bool operator==(const Use&, const Use&) = default;
};
struct Punch {
  std::uint64_t entity = 0;
  friend bool operator==(const Punch&, const Punch&) = default;
};
struct Action {
  std::string id;
  bool pressed = false;
  friend bool operator==(const Action&, const Action&) = default;
};
struct DialogEvent {
  std::string form;
  proto::DialogEvent event;
  friend bool operator==(const DialogEvent&, const DialogEvent&) = default;
};
struct SwapOffhand {
  std::uint16_t slot = 0;
  friend bool operator==(const SwapOffhand&, const SwapOffhand&) = default;
};
struct SelectSlot {
  std::uint16_t slot = 0;
  friend bool operator==(const SelectSlot&, const SelectSlot&) = default;
};
struct SetSetting {
  std::string id;
  std::uint32_t value = 0;
  friend bool operator==(const SetSetting&, const SetSetting&) = default;
};
struct Input {
  std::uint64_t seq = 0;
  proto::Vec3 movement{};
  std::array<float, 2> look{};
  std::uint32_t flags = 0;
  friend bool operator==(const Input&, const Input&) = default;
};
}  // namespace action

// What an in-world message asks the connection task to do.
using Action = std::variant<action::None, action::Chat, action::SetDig, action::SelectTool, action::Place, action::Use,
                            action::Punch, action::Action, action::DialogEvent, action::SwapOffhand, action::SelectSlot,
                            action::SetSetting, action::Input>;

struct Response {
  std::vector<proto::ServerMessage> messages;  // to write in order
  Action action;
  bool close = false;  // flush and close after writing `messages`
};

// The server facts and content tables one call of `handle` reads, rebuilt by the connection
// task for every call. The tables are borrowed and must outlive the call.
struct LoginContext {
  proto::Hash server_id{};  // the certificate fingerprint, signed over at login
  std::span<const proto::ModEntry> mods;
  std::uint64_t mod_set_hash = 0;
  std::span<const proto::MaterialDef> materials;
  std::span<const proto::ToolDef> tools;
  std::span<const proto::FluidDef> fluids;
  std::span<const proto::ActionDef> actions;
  std::span<const proto::SoundDef> sounds;
  std::span<const proto::HudScriptDef> hud_scripts;
  std::span<const proto::SoundBinding> sound_bindings;
  std::span<const proto::FontDef> fonts;
  std::span<const proto::SettingDef> settings;
  std::span<const proto::PictureDef> pictures;
  std::span<const proto::ModelDef> models;
  const proto::ThemeDef* theme = nullptr;
  const atmosphere::CloudLayer* cloud_layer = nullptr;
  std::span<const proto::SkyFrame> sky_frames;
  std::uint32_t day_length = 0;
  sky::UniversalPos universal_position;
  proto::Vec3 cave_fog{};
  const identity::Allowlist* allowlist = nullptr;  // read-locked by the caller; none admits everyone
  std::uint64_t tick = 0;
  std::uint64_t world_seed = 0;
  std::uint64_t now = 0;  // seconds since the Unix epoch
  std::uint32_t max_players = 0;
  std::uint32_t online = 0;
  coords::BlockPos spawn;
  bool is_operator = false;
};

// Where login challenges come from.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with secure random bytes; false when the source failed.
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source, getrandom(2).
class SystemRandom final : public RandomSource {
 public:
  [[nodiscard]] bool fill(std::span<std::uint8_t> out) override;
};
[[nodiscard]] RandomSource& system_random();

class Session {
 public:
  explicit Session(RandomSource& random = system_random()) : random_(&random) {}

  // One step: answers one client message. The registry is locked by the caller.
  [[nodiscard]] Response handle(const proto::ClientMessage& message, const LoginContext& context,
                                const identity::AuthProvider& auth, registry::IdentityRegistry& registry);

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const std::optional<identity::PlayerUuid>& uuid() const { return uuid_; }
  // The name asked for in Hello; once authenticated, the name bound.
  [[nodiscard]] const std::optional<std::string>& name() const { return name_; }
  [[nodiscard]] const std::optional<identity::PublicKey>& key() const { return key_; }

 private:
  // A new key that signed its own add-key message over this commitment.
  struct Proof {
    identity::KeyBytes key;
    std::optional<identity::Hash> commitment;
    friend bool operator==(const Proof&, const Proof&) = default;
  };
  // At most this many proofs wait; a further one drops the oldest.
  static constexpr std::size_t MAX_PROOFS = 4;

  Response handle_hello(const proto::client::Hello& hello, const LoginContext& context);
  Response authenticate(const proto::client::AuthResponse& response, const LoginContext& context,
                        const identity::AuthProvider& auth, registry::IdentityRegistry& registry);
  Response handle_join(const LoginContext& context);
  Response handle_add_key(const proto::client::AddKey& request, const LoginContext& context,
                          registry::IdentityRegistry& registry);
  Response handle_rotate_key(const proto::client::RotateKey& request, const LoginContext& context,
                             registry::IdentityRegistry& registry);
  Response refuse_out_of_phase(const proto::ClientMessage& message);
  Response close_with(proto::DisconnectReason reason);
  bool take_proof(const Proof& proof);

  RandomSource* random_;
  std::optional<identity::PublicKey> key_;
  std::optional<std::string> name_;
  std::optional<std::string> renamed_from_;
  std::optional<std::array<std::uint8_t, 32>> challenge_;
  std::optional<identity::PlayerUuid> uuid_;
  std::vector<Proof> proofs_;
  Phase phase_ = Phase::AwaitingHello;
};

// The in-world action of a message, None for messages without one.
[[nodiscard]] Action in_world(const proto::ClientMessage& message);

}  // namespace vossik_core::session
