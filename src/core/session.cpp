/*
 * Runs the protocol state machine for one client connection: `Session::handle` validates each
 * incoming message and routes it by `phase_` through AwaitingHello, AwaitingAuth, Authenticated
 * and InWorld. Closed is final. Each handler returns a `Response` holding the messages to send, an
 * optional in-world `Action`, and a `close` flag. A hello stores the key, a fresh challenge and
 * the asked name. Authentication consumes that challenge, registers or looks up the identity,
 * binds a name and sends the content tables. Joining sends the welcome. In the world, key addition
 * and rotation each need an earlier self-signed proof held in `proofs_`.
 */
#include "core/session.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "core/identity/keyset.hpp"

namespace vossik_core::session {

namespace {

namespace c = proto::client;
namespace s = proto::server;
namespace d = proto::disconnect;

// Merges several lambdas into one visitor, so that `std::visit` can pick a lambda by message type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Sends a Disconnect message but leaves `close` false and the phase unchanged, so the connection
// stays open. Key-change refusals use this so a bad request does not end the session.
Response refusal_without_close(std::string text) {
  Response r;
  r.messages.emplace_back(s::Disconnect{d::AuthFailed{std::move(text)}});
  return r;
}

Response acting(Action action) {
  Response r;
  r.action = std::move(action);
  return r;
}

// Builds an owned vector from a context table, so each outgoing message holds its own elements
// rather than a view into `LoginContext`.
template <class T>
std::vector<T> copy_of(std::span<const T> table) {
  return {table.begin(), table.end()};
}

constexpr std::string_view UNPROVEN = "the new key must first sign this request as its own signer";

}  // namespace

// An enum value outside the listed cases falls through to an empty name.
std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::AwaitingHello: return "AwaitingHello";
    case Phase::AwaitingAuth: return "AwaitingAuth";
    case Phase::Authenticated: return "Authenticated";
    case Phase::InWorld: return "InWorld";
    case Phase::Closed: return "Closed";
  }
  return {};
}

// `getrandom` may return fewer bytes than asked or be interrupted, so this loops until the span is
// full, retrying on EINTR and failing on any other error. An empty span returns true at once.
bool SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A function-local static: one shared instance, built on first call.
RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

// Turns an in-world client message into the matching `Action`. The generic lambda at the end
// catches every other alternative and yields `action::None`.
Action in_world(const proto::ClientMessage& message) {
  return std::visit(Overloaded{
                        [](const c::Chat& m) -> Action { return action::Chat{m.text}; },
                        [](const c::PlayerInput& m) -> Action {
                          return action::Input{m.seq, m.movement, m.look, m.flags};
                        },
                        [](const c::StartDig& m) -> Action { return action::SetDig{m.target}; },
                        [](const c::CancelDig&) -> Action { return action::SetDig{std::nullopt}; },
                        [](const c::SelectTool& m) -> Action { return action::SelectTool{m.tool}; },
                        [](const c::Place& m) -> Action {
                          return action::Place{m.target, m.material, m.shape, m.orientation, m.detail, m.cells};
                        },
                        [](const c::Punch& m) -> Action { return action::Punch{m.entity}; },
                        [](const c::Action& m) -> Action {
                          return action::Action{m.id, m.pressed};
                        },
                        [](const c::DialogEvent& m) -> Action {
                          return action::DialogEvent{m.form, m.event};
                        },
                        [](const c::SwapOffhand& m) -> Action { return action::SwapOffhand{m.slot}; },
                        [](const c::SelectSlot& m) -> Action { return action::SelectSlot{m.slot}; },
                        [](const c::SetSetting& m) -> Action {
                          return action::SetSetting{m.id, m.value};
                        },
                        [](const c::Use& m) -> Action { return action::Use{m.target}; },
                        [](const auto&) -> Action { return action::None{}; },
                    },
                    message);
}

// Setting Closed makes every later `handle` call return an empty `Response`.
Response Session::close_with(proto::DisconnectReason reason) {
  phase_ = Phase::Closed;
  Response r;
  r.messages.emplace_back(s::Disconnect{std::move(reason)});
  r.close = true;
  return r;
}

Response Session::refuse_out_of_phase(const proto::ClientMessage& message) {
  return close_with(
      d::Protocol{fmt::format("{} is not valid in phase {}", proto::name_of(message), phase_name(phase_))});
}

// The order of checks matters. A closed session ignores input. Malformed messages and `BlockDelta`
// close with a protocol error. A client Disconnect closes in any phase without a reply. Only after
// these does dispatch by phase run. Anything the current phase does not accept ends in
// `refuse_out_of_phase`, which closes.
Response Session::handle(const proto::ClientMessage& message, const LoginContext& context,
                         const identity::AuthProvider& auth, registry::IdentityRegistry& registry) {
  if (phase_ == Phase::Closed) return {};
  if (auto valid = proto::validate_client_message(message); !valid) {
    return close_with(d::Protocol{valid.error().message()});
  }
  if (std::holds_alternative<c::BlockDelta>(message)) {
    return close_with(d::Protocol{"BlockDelta was retired in Task 09; use StartDig or Place"});
  }
  if (std::holds_alternative<c::Disconnect>(message)) {
    phase_ = Phase::Closed;
    Response r;
    r.close = true;
    return r;
  }
  switch (phase_) {
    case Phase::AwaitingHello:
      if (const auto* hello = std::get_if<c::Hello>(&message)) return handle_hello(*hello, context);
      break;
    case Phase::AwaitingAuth:
      if (const auto* response = std::get_if<c::AuthResponse>(&message)) {
        return authenticate(*response, context, auth, registry);
      }
      break;
    case Phase::Authenticated:
      // Content requests are accepted and answered with nothing.
      if (std::holds_alternative<c::ContentRequest>(message)) return {};
      if (std::holds_alternative<c::JoinWorld>(message)) return handle_join(context);
      break;
    case Phase::InWorld:
      if (std::holds_alternative<c::ContentRequest>(message) || std::holds_alternative<c::ViewDistance>(message)) {
        return {};
      }
      if (const auto* add = std::get_if<c::AddKey>(&message)) return handle_add_key(*add, context, registry);
      if (const auto* rotate = std::get_if<c::RotateKey>(&message))
        return handle_rotate_key(*rotate, context, registry);
      // Chat, input, and any variant alternative at index ten or above go to `in_world`.
      // Alternatives there that it does not list become `action::None`.
      if (std::holds_alternative<c::Chat>(message) || std::holds_alternative<c::PlayerInput>(message) ||
          message.index() >= 10) {
        return acting(in_world(message));
      }
      break;
    case Phase::Closed: break;
  }
  return refuse_out_of_phase(message);
}

// All checks run before any field is set, so a refused hello leaves no key, challenge or name
// behind.
Response Session::handle_hello(const c::Hello& hello, const LoginContext& context) {
  if (hello.version != proto::PROTOCOL_VERSION) {
    return close_with(d::VersionMismatch{proto::PROTOCOL_VERSION, hello.version});
  }
  // The server is full once `online` reaches `max_players`; for example, 10 of 10 is refused.
  if (context.online >= context.max_players) return close_with(d::ServerFull{context.max_players});
  auto key = identity::public_key_from_bytes(hello.key);
  if (!key) return close_with(d::AuthFailed{"malformed public key"});
  std::array<std::uint8_t, 32> challenge{};
  if (!random_->fill(challenge)) return close_with(d::AuthFailed{"server could not generate a challenge"});

  key_ = *key;
  challenge_ = challenge;
  name_ = hello.name;
  phase_ = Phase::AwaitingAuth;

  Response r;
  proto::Hash server_id{};
  std::copy(context.server_id.begin(), context.server_id.end(), server_id.begin());
  r.messages.emplace_back(s::ServerHello{proto::PROTOCOL_VERSION, server_id});
  r.messages.emplace_back(s::AuthChallenge{challenge});
  return r;
}

Response Session::authenticate(const c::AuthResponse& response, const LoginContext& context,
                               const identity::AuthProvider& auth, registry::IdentityRegistry& registry) {
  // The challenge is cleared before verification, so each challenge can be answered once; a failed
  // answer closes the session anyway.
  if (!challenge_ || !key_) return close_with(d::AuthFailed{"no challenge outstanding"});
  const auto challenge = *challenge_;
  challenge_.reset();

  auto verified =
      auth.verify(registry, *key_, challenge, context.server_id, proto::PROTOCOL_VERSION, response.signature.bytes);
  if (!verified) return close_with(d::AuthFailed{"authentication failed"});
  const identity::PlayerUuid uuid = verified->uuid;
  if (context.allowlist && !context.allowlist->admits(uuid)) return close_with(d::NotAllowed{});
  // A first-seen identity is stored as a new `KeySet` built from the hello key. It is refused if
  // the registry already holds its uuid.
  if (verified->first_seen) {
    if (registry.identities().contains(uuid)) return close_with(d::AuthFailed{"authentication failed"});
    registry.insert(identity::keyset::KeySet(*key_, std::nullopt, context.now));
  }

  // `bind_name_or_next` may bind a different name than the one asked for, within
  // `NAME_SUFFIX_MAX`. The asked name is kept in `renamed_from_` so the join message can explain
  // the change.
  const std::string asked = name_.value_or(std::string{});
  auto bound = registry.bind_name_or_next(asked, uuid, NAME_SUFFIX_MAX);
  if (!bound) {
    if (bound.error().kind() == registry::RegistryError::Kind::NameTaken) return close_with(d::NameTaken{asked});
    return close_with(d::AuthFailed{bound.error().message()});
  }
  if (*bound != asked) renamed_from_ = asked;
  name_ = *bound;
  uuid_ = uuid;
  phase_ = Phase::Authenticated;

  Response r;
  // Fifteen messages are added below, one per content table.
  r.messages.reserve(15);
  r.messages.emplace_back(s::ModList{copy_of(context.mods), context.mod_set_hash});
  r.messages.emplace_back(s::Materials{copy_of(context.materials)});
  r.messages.emplace_back(s::Tools{copy_of(context.tools)});
  r.messages.emplace_back(s::Fluids{copy_of(context.fluids)});
  r.messages.emplace_back(
      s::SkyTable{context.day_length, copy_of(context.sky_frames), context.universal_position, context.cave_fog});
  r.messages.emplace_back(s::Actions{copy_of(context.actions)});
  r.messages.emplace_back(s::Sounds{copy_of(context.sounds)});
  r.messages.emplace_back(s::HudScripts{copy_of(context.hud_scripts)});
  r.messages.emplace_back(s::SoundBindings{copy_of(context.sound_bindings)});
  r.messages.emplace_back(s::Fonts{copy_of(context.fonts)});
  r.messages.emplace_back(s::Settings{copy_of(context.settings)});
  r.messages.emplace_back(s::Pictures{copy_of(context.pictures)});
  r.messages.emplace_back(s::Theme{context.theme ? std::optional<proto::ThemeDef>(*context.theme) : std::nullopt});
  r.messages.emplace_back(
      s::CloudLayer{context.cloud_layer ? std::optional<atmosphere::CloudLayer>(*context.cloud_layer) : std::nullopt});
  r.messages.emplace_back(s::Models{copy_of(context.models)});
  return r;
}

// `handle_join` is only reached from the Authenticated phase, but `uuid_` is checked again here.
// The rename notice is sent once and then cleared.
Response Session::handle_join(const LoginContext& context) {
  if (!uuid_) return close_with(d::AuthFailed{"not authenticated"});
  phase_ = Phase::InWorld;
  Response r;
  r.messages.emplace_back(s::Welcome{*uuid_, context.spawn, context.tick, context.is_operator, context.world_seed});
  if (renamed_from_) {
    r.messages.emplace_back(
        s::Chat{std::nullopt, fmt::format("`{}` is already somebody else's name on this server; you are `{}` here",
                                          *renamed_from_, name_.value_or(std::string{}))});
    renamed_from_.reset();
  }
  return r;
}

// Removes the first proof equal to `proof`; returns false when none is stored.
bool Session::take_proof(const Proof& proof) {
  auto it = std::find(proofs_.begin(), proofs_.end(), proof);
  if (it == proofs_.end()) return false;
  proofs_.erase(it);
  return true;
}

// Adding a key takes two requests. First, the new key signs its own addition: this is checked with
// `verify_strict`, refused if the key is already active, and only stores a `Proof`. Second,
// another key signs the addition, and `registry.add_key` runs only if a matching proof for the
// same key and commitment is stored. The proof is consumed only on success, so a failed second
// request can be retried.
Response Session::handle_add_key(const c::AddKey& request, const LoginContext& context,
                                 registry::IdentityRegistry& registry) {
  if (!uuid_) return close_with(d::AuthFailed{"not authenticated"});
  auto new_key = identity::public_key_from_bytes(request.new_key);
  auto signer = identity::public_key_from_bytes(request.signer);
  if (!new_key || !signer) return refusal_without_close("malformed key or signature");
  const Proof proof{request.new_key, request.next_commitment};

  if (*signer == *new_key) {
    // The new key proves possession by signing its own addition; nothing changes yet.
    auto set = registry.identities().find(*uuid_);
    if (set != registry.identities().end() && set->second.active_key(request.new_key)) {
      return refusal_without_close(
          fmt::format("key addition refused: {}",
                      identity::keyset::KeySetError(identity::keyset::KeySetError::Kind::AlreadyAuthorised).message()));
    }
    if (!identity::verify_strict(*new_key, identity::add_key_message(*uuid_, request.new_key, request.next_commitment),
                                 request.signature.bytes)) {
      return refusal_without_close("key addition refused: signature verification failed");
    }
    // A repeated self-signed request does not store a duplicate. At `MAX_PROOFS` the oldest proof
    // is dropped to make room.
    if (std::find(proofs_.begin(), proofs_.end(), proof) == proofs_.end()) {
      if (proofs_.size() == MAX_PROOFS) proofs_.erase(proofs_.begin());
      proofs_.push_back(proof);
    }
    return {};
  }

  if (std::find(proofs_.begin(), proofs_.end(), proof) == proofs_.end()) {
    return refusal_without_close(fmt::format("key addition refused: {}", UNPROVEN));
  }
  auto added =
      registry.add_key(*uuid_, *signer, *new_key, request.next_commitment, request.signature.bytes, context.now);
  if (!added) return refusal_without_close(fmt::format("key addition refused: {}", added.error().message()));
  take_proof(proof);
  return {};
}

// Rotation needs the same stored self-signed proof for the new key and commitment. The old key
// passed to the registry is the session's login key `key_`. The proof is consumed only when
// rotation succeeds.
Response Session::handle_rotate_key(const c::RotateKey& request, const LoginContext& context,
                                    registry::IdentityRegistry& registry) {
  if (!uuid_ || !key_) return close_with(d::AuthFailed{"not authenticated"});
  auto new_key = identity::public_key_from_bytes(request.new_key);
  if (!new_key) return refusal_without_close("malformed key or signature");
  const Proof proof{request.new_key, request.next_commitment};
  if (std::find(proofs_.begin(), proofs_.end(), proof) == proofs_.end()) {
    return refusal_without_close(fmt::format("rotation refused: {}", UNPROVEN));
  }
  auto rotated =
      registry.rotate_key(*uuid_, *key_, *new_key, request.next_commitment, request.signature.bytes, context.now);
  if (!rotated) return refusal_without_close(fmt::format("rotation refused: {}", rotated.error().message()));
  take_proof(proof);
  return {};
}

}  // namespace vossik_core::session
