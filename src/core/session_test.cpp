/*
 * Drives `Session::handle` through the login phases, from AwaitingHello through AwaitingAuth and
 * Authenticated to InWorld and Closed. Every step shares the fixture's context, authenticator and
 * identity registry. A scripted random source makes each challenge predictable, so a test can
 * rebuild it and sign it as a client would. The tests cover a full login into the world, a
 * returning player, a taken name, the system random source, a table of refusals checked for
 * disconnect reason, close and phase, a failed authentication, and the rule that a key joins an
 * identity only after signing its own addition.
 */
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/test_support/ed25519_keys.hpp"

namespace vossik_core::session {
namespace {

namespace c = proto::client;
namespace s = proto::server;
namespace d = proto::disconnect;
using identity::PlayerUuid;
using registry::IdentityRegistry;
using test_support::TestKey;
using Bytes = std::vector<std::uint8_t>;

// Hands out 32 equal bytes, a new value each time, or fails.
class ScriptedRandom final : public RandomSource {
 public:
  // The no_random case sets this so that the challenge draw fails.
  bool fail = false;
  std::uint8_t next = 1;
  bool fill(std::span<std::uint8_t> out) override {
    if (fail) return false;
    // Each call fills the whole span with one value and then counts up, so the first challenge is
    // all 1s and the second all 2s. A test that needs the current challenge rebuilds it from `next
    // - 1`.
    std::fill(out.begin(), out.end(), next++);
    return true;
  }
};

std::vector<std::string_view> names_of(const Response& r) {
  std::vector<std::string_view> out;
  // Names are kept in message order, so comparisons check the order too.
  for (const auto& m : r.messages) out.push_back(proto::name_of(m));
  return out;
}

// The one Disconnect a refusal sends.
const proto::DisconnectReason& reason_of(const Response& r) {
  // Returned when the response is not exactly one Disconnect, so such a response fails the reason
  // check instead of matching it.
  static const proto::DisconnectReason none = d::Other{};
  if (r.messages.size() != 1) return none;
  const auto* disconnect = std::get_if<s::Disconnect>(&r.messages[0]);
  return disconnect ? disconnect->reason : none;
}

class LoginSession : public ::testing::Test {
 public:  // the refusal table's setups reach in
  LoginSession() {
    // Every context value is fixed, so ServerHello, SkyTable and Welcome can be compared with
    // literal values. Three players online out of ten leaves room unless a setup fills the server.
    server_id.fill(0xE7);
    ctx.server_id = server_id;
    ctx.mods = mods;
    ctx.mod_set_hash = 77;
    ctx.materials = materials;
    ctx.tools = tools;
    ctx.sounds = sounds;
    ctx.sky_frames = sky_frames;
    ctx.day_length = 24000;
    ctx.universal_position = {1, 2, 3};
    ctx.cave_fog = {0.5f, 0.25f, 0.125f};
    // These point at fixture members, so a setup that turns on the allowlist is seen by the next
    // step.
    ctx.theme = &theme;
    ctx.allowlist = &allowlist;
    ctx.tick = 1234;
    ctx.world_seed = 99;
    ctx.now = 1'700'000'000;
    ctx.max_players = 10;
    ctx.online = 3;
    ctx.spawn = {4, 5, 6};
    ctx.is_operator = true;
  }

  // Every session in a test goes through the same registry, which is how a later login finds an
  // earlier one's identity and name.
  Response step(Session& session, const proto::ClientMessage& m) { return session.handle(m, ctx, auth, reg); }

  // The login message as a client builds it, byte by byte, signed with libsodium.
  proto::Signature sign_login(const TestKey& key, const proto::Hash& challenge) {
    Bytes message;
    const std::string_view tag = "vossik:auth-challenge:v1";
    message.insert(message.end(), tag.begin(), tag.end());
    message.insert(message.end(), challenge.begin(), challenge.end());
    message.insert(message.end(), server_id.begin(), server_id.end());
    // The tag, challenge, server id and trailing bytes must appear in the order the authenticator
    // verifies, byte for byte; any change here makes every login in these tests fail.
    message.insert(message.end(), {0x5A, 0x00, 0x00, 0x00});
    return proto::Signature{key.sign(message)};
  }

  // Hello and a signed AuthResponse; returns the second response.
  Response login(Session& session, const TestKey& key, const std::string& name) {
    auto hello = step(session, c::Hello{90, key.pk, name});
    // A refused Hello is returned as it is, and no AuthResponse is sent.
    if (hello.messages.size() != 2) return hello;
    const auto& challenge = std::get<s::AuthChallenge>(hello.messages[1]).challenge;
    return step(session, c::AuthResponse{sign_login(key, challenge)});
  }
  // Logs in and joins; the session ends InWorld.
  void enter(Session& session, const TestKey& key, const std::string& name) {
    // Intermediate responses are ignored; the ASSERT below stops only this helper.
    login(session, key, name);
    step(session, c::JoinWorld{});
    ASSERT_EQ(session.phase(), Phase::InWorld);
  }

  // The new key's own signature over its addition, which proves possession.
  static c::AddKey proof(const PlayerUuid& uuid, const TestKey& added, const std::optional<proto::Hash>& next) {
    return c::AddKey{added.pk, next, proto::Signature{added.sign(identity::add_key_message(uuid, added.pk, next))},
                     added.pk};
  }
  // Signed by a key of the identity; the tests show it refused unless a matching proof from the
  // added key came first.
  static c::AddKey authorise(const PlayerUuid& uuid, const TestKey& signer, const TestKey& added,
                             const std::optional<proto::Hash>& next) {
    return c::AddKey{added.pk, next, proto::Signature{signer.sign(identity::add_key_message(uuid, added.pk, next))},
                     signer.pk};
  }
  // Signed by the key being rotated away from. The tests pair it with a proof from `to` and with a
  // commitment to `to` held by `old_key`.
  static c::RotateKey rotate(const PlayerUuid& uuid, const TestKey& old_key, const TestKey& to,
                             const std::optional<proto::Hash>& next) {
    return c::RotateKey{to.pk, next, proto::Signature{old_key.sign(identity::rotate_key_message(uuid, to.pk, next))}};
  }

  proto::Hash server_id{};
  // The list sizes differ, so the content checks can tell the lists apart.
  std::vector<proto::ModEntry> mods{{"base", "1.0.0", {}}};
  std::vector<proto::MaterialDef> materials = std::vector<proto::MaterialDef>(2);
  std::vector<proto::ToolDef> tools = std::vector<proto::ToolDef>(1);
  std::vector<proto::SoundDef> sounds = std::vector<proto::SoundDef>(3);
  std::vector<proto::SkyFrame> sky_frames = std::vector<proto::SkyFrame>(2);
  proto::ThemeDef theme{};
  identity::Allowlist allowlist;
  LoginContext ctx;
  IdentityRegistry reg;
  identity::SelfSovereign auth;
  ScriptedRandom random;
  // Fixed seeds give the same keys and uuids every run.
  TestKey alice = TestKey::from_seed(1), bob = TestKey::from_seed(2), spare = TestKey::from_seed(3),
          later = TestKey::from_seed(4);
};

TEST_F(LoginSession, AScriptedClientGoesFromHelloIntoTheWorld) {
  Session session(random);
  auto hello = step(session, c::Hello{90, alice.pk, "alice"});
  EXPECT_FALSE(hello.close);
  ASSERT_EQ(names_of(hello), (std::vector<std::string_view>{"ServerHello", "AuthChallenge"}));
  EXPECT_EQ(std::get<s::ServerHello>(hello.messages[0]), (s::ServerHello{90, server_id}));
  const auto challenge = std::get<s::AuthChallenge>(hello.messages[1]).challenge;
  proto::Hash first_draw;
  first_draw.fill(1);
  // The first draw of ScriptedRandom, all 1s.
  EXPECT_EQ(challenge, first_draw);
  EXPECT_EQ(session.phase(), Phase::AwaitingAuth);

  auto content = step(session, c::AuthResponse{sign_login(alice, challenge)});
  EXPECT_FALSE(content.close);
  // Fifteen content messages in a fixed order; the indices used below depend on that order.
  EXPECT_EQ(names_of(content),
            (std::vector<std::string_view>{"ModList", "Materials", "Tools", "Fluids", "SkyTable", "Actions", "Sounds",
                                           "HudScripts", "SoundBindings", "Fonts", "Settings", "Pictures", "Theme",
                                           "CloudLayer", "Models"}));
  EXPECT_EQ(std::get<s::ModList>(content.messages[0]), (s::ModList{mods, 77}));
  EXPECT_EQ(std::get<s::Materials>(content.messages[1]).materials.size(), 2u);
  EXPECT_EQ(std::get<s::SkyTable>(content.messages[4]),
            (s::SkyTable{24000, sky_frames, {1, 2, 3}, {0.5f, 0.25f, 0.125f}}));
  EXPECT_EQ(std::get<s::Sounds>(content.messages[6]).sounds.size(), 3u);
  EXPECT_TRUE(std::get<s::Theme>(content.messages[12]).theme.has_value());
  EXPECT_FALSE(std::get<s::CloudLayer>(content.messages[13]).layer.has_value());
  EXPECT_EQ(session.phase(), Phase::Authenticated);
  EXPECT_EQ(session.uuid(), alice.uuid());
  EXPECT_EQ(session.name(), "alice");
  // A first login registers the identity as dirty, with its key added at ctx.now.
  EXPECT_TRUE(reg.dirty().contains(alice.uuid()));
  EXPECT_EQ(reg.identity_of(alice.key()), alice.uuid());
  EXPECT_EQ(reg.identities().at(alice.uuid()).keys().at(alice.pk).added_at, ctx.now);

  auto request = step(session, c::ContentRequest{});
  // A content request after login gets no reply and does not close the session.
  EXPECT_TRUE(request.messages.empty());
  EXPECT_FALSE(request.close);

  auto join = step(session, c::JoinWorld{});
  ASSERT_EQ(join.messages.size(), 1u);
  // Welcome carries the uuid and, from the context, the spawn, tick, operator flag and world seed.
  EXPECT_EQ(std::get<s::Welcome>(join.messages[0]), (s::Welcome{alice.uuid(), {4, 5, 6}, 1234, true, 99}));
  EXPECT_EQ(session.phase(), Phase::InWorld);

  // In the world every other message becomes an action, with nothing sent.
  const coords::SubNodePos at{1, -2, 3};
  struct Case {
    proto::ClientMessage message;
    Action action;
  };
  // ViewDistance and ContentRequest map to no action; every other case copies its fields into the
  // matching action.
  const std::vector<Case> cases{
      {c::Chat{"hi"}, action::Chat{"hi"}},
      {c::PlayerInput{7, {1, 0, 0}, {0.5f, 0}, 3}, action::Input{7, {1, 0, 0}, {0.5f, 0}, 3}},
      {c::StartDig{at}, action::SetDig{at}},
      {c::CancelDig{}, action::SetDig{std::nullopt}},
      {c::SelectTool{"pick"}, action::SelectTool{"pick"}},
      {c::Place{at, 4, 0x7FFFFFF, {1, 2, 3}, "d", {}}, action::Place{at, 4, 0x7FFFFFF, {1, 2, 3}, "d", {}}},
      {c::ViewDistance{4, 2}, action::None{}},
      {c::ContentRequest{}, action::None{}},
      {c::Punch{42}, action::Punch{42}},
      {c::Action{"jump", true}, action::Action{"jump", true}},
      {c::DialogEvent{"form", proto::dialog_event::Closed{}},
       action::DialogEvent{"form", proto::dialog_event::Closed{}}},
      {c::SwapOffhand{5}, action::SwapOffhand{5}},
      {c::SelectSlot{2}, action::SelectSlot{2}},
      {c::SetSetting{"fov", 90}, action::SetSetting{"fov", 90}},
      {c::Use{std::nullopt}, action::Use{std::nullopt}},
  };
  for (const auto& k : cases) {
    auto r = step(session, k.message);
    EXPECT_TRUE(r.messages.empty()) << proto::name_of(k.message);
    EXPECT_FALSE(r.close) << proto::name_of(k.message);
    EXPECT_EQ(r.action, k.action) << proto::name_of(k.message);
  }

  auto bye = step(session, c::Disconnect{});
  EXPECT_TRUE(bye.messages.empty());
  EXPECT_TRUE(bye.close);
  EXPECT_EQ(session.phase(), Phase::Closed);
  // Closed ignores everything, even messages that would fail validation.
  for (const proto::ClientMessage& m :
       std::vector<proto::ClientMessage>{c::Hello{90, alice.pk, "alice"}, c::Chat{std::string(5000, 'x')},
                                         c::BlockDelta{}, c::Disconnect{}, c::JoinWorld{}}) {
    auto r = step(session, m);
    EXPECT_TRUE(r.messages.empty()) << proto::name_of(m);
    EXPECT_FALSE(r.close) << proto::name_of(m);
    EXPECT_EQ(r.action, Action{action::None{}}) << proto::name_of(m);
  }
}

TEST_F(LoginSession, AReturningPlayerKeepsItsIdentityAndName) {
  Session first(random);
  enter(first, alice, "alice");
  // Clearing the dirt stands in for a flush, so the checks below see only what the second login
  // changes.
  reg.clear_dirty();
  Session again(random);
  auto r = login(again, alice, "alice");
  // A returning player gets the same fifteen content messages.
  EXPECT_EQ(r.messages.size(), 15u);
  EXPECT_EQ(again.uuid(), alice.uuid());
  EXPECT_EQ(again.name(), "alice");
  // A known key with an unchanged name leaves nothing new to write.
  EXPECT_TRUE(reg.dirty().empty());
  EXPECT_TRUE(reg.dirty_names().empty());
}

TEST_F(LoginSession, ATakenNameIsReplacedAndTheJoinSaysSo) {
  Session first(random);
  enter(first, alice, "ann");
  Session second(random);
  login(second, bob, "ann");
  // "ann" already belongs to alice, so bob's session gets the replacement name.
  EXPECT_EQ(second.name(), "ann 2");
  auto join = step(second, c::JoinWorld{});
  // The replacement is announced at join, as a Chat with no sender.
  ASSERT_EQ(names_of(join), (std::vector<std::string_view>{"Welcome", "Chat"}));
  EXPECT_EQ(std::get<s::Chat>(join.messages[1]),
            (s::Chat{std::nullopt, "`ann` is already somebody else's name on this server; you are `ann 2` here"}));
}

TEST_F(LoginSession, TheSystemSourceGivesEachSessionItsOwnChallenge) {
  // Default-constructed sessions draw from the system source, so their two challenges must differ.
  Session a, b;
  auto ra = step(a, c::Hello{90, alice.pk, "a"});
  auto rb = step(b, c::Hello{90, alice.pk, "a"});
  ASSERT_EQ(ra.messages.size(), 2u);
  ASSERT_EQ(rb.messages.size(), 2u);
  EXPECT_NE(std::get<s::AuthChallenge>(ra.messages[1]).challenge, std::get<s::AuthChallenge>(rb.messages[1]).challenge);
}

TEST_F(LoginSession, Refusals) {
  // An identity rooted at `spare` was rotated away from it, so a login with `spare` is a first
  // login whose uuid is already registered.
  {
    TestKey next = TestKey::from_seed(9);
    // spare's set commits to `next`, and the rotation revokes spare, so spare's uuid is registered
    // while spare itself no longer resolves to it.
    reg.insert(identity::keyset::KeySet(spare.key(), identity::commitment_to(next.pk), 1));
    ASSERT_TRUE(reg.rotate_key(spare.uuid(), spare.key(), next.key(), std::nullopt,
                               spare.sign(identity::rotate_key_message(spare.uuid(), next.pk, std::nullopt)), 2));
  }
  // A uuid of repeated 0xAA bytes holds "bob" and "bob 2" through "bob 99", so a login asking for
  // "bob" ends in NameTaken.
  const PlayerUuid other{[] {
    PlayerUuid u;
    u.bytes.fill(0xAA);
    return u;
  }()};
  reg.put_name_clean("bob", other);
  for (int i = 2; i <= 99; ++i) reg.put_name_clean("bob " + std::to_string(i), other);

  using Setup = std::function<void(LoginSession&, Session&)>;
  const Setup fresh = [](LoginSession&, Session&) {};
  const Setup after_hello = [](LoginSession& t, Session& s) { t.step(s, c::Hello{90, t.alice.pk, "alice"}); };
  const Setup authenticated = [](LoginSession& t, Session& s) { t.login(s, t.alice, "alice"); };
  const Setup in_world = [](LoginSession& t, Session& s) { t.enter(s, t.alice, "alice"); };
  // Setting online equal to the maximum makes the server full.
  const Setup full = [](LoginSession& t, Session&) { t.ctx.online = t.ctx.max_players; };
  const Setup no_random = [](LoginSession& t, Session&) { t.random.fail = true; };
  const Setup allowlist_on = [](LoginSession& t, Session&) { t.allowlist.enforced = true; };
  // After this setup `later` has proven itself, so the next request is judged by the registry
  // rather than refused for lack of proof.
  const Setup proven_later = [](LoginSession& t, Session& s) {
    t.enter(s, t.alice, "alice");
    t.step(s, proof(t.alice.uuid(), t.later, std::nullopt));
  };

  // The identity point, which the key parser rejects.
  std::array<std::uint8_t, 32> identity_point{};
  identity_point[0] = 1;
  const auto& a = alice;
  struct Case {
    const char* why;
    Setup setup;
    std::function<proto::ClientMessage(LoginSession&)> message;
    proto::DisconnectReason reason;
    bool close;
  };
  // Wraps a fixed message as a case builder; the other builders use the fixture to rebuild a
  // challenge or to sign.
  auto msg = [](proto::ClientMessage m) { return [m](LoginSession&) { return m; }; };
  // Every login-stage refusal closes the session. Refusals of key management keep it open and in
  // its phase. A wrong version is reported even on a full server.
  const std::vector<Case> cases{
      {"a field limit", fresh, msg(c::Hello{90, a.pk, std::string(33, 'n')}),
       d::Protocol{proto::ProtocolError::field_too_long("display_name", 33, 32).message()}, true},
      {"BlockDelta", in_world, msg(c::BlockDelta{}),
       d::Protocol{"BlockDelta was retired in Task 09; use StartDig or Place"}, true},
      {"JoinWorld straight after Hello", after_hello, msg(c::JoinWorld{}),
       d::Protocol{"JoinWorld is not valid in phase AwaitingAuth"}, true},
      {"a second Hello", after_hello, msg(c::Hello{90, a.pk, "alice"}),
       d::Protocol{"Hello is not valid in phase AwaitingAuth"}, true},
      {"ContentRequest before login", fresh, msg(c::ContentRequest{}),
       d::Protocol{"ContentRequest is not valid in phase AwaitingHello"}, true},
      {"Chat before the join", authenticated, msg(c::Chat{"hi"}),
       d::Protocol{"Chat is not valid in phase Authenticated"}, true},
      {"AuthResponse in the world", in_world, msg(c::AuthResponse{}),
       d::Protocol{"AuthResponse is not valid in phase InWorld"}, true},
      {"version 89", fresh, msg(c::Hello{89, a.pk, "alice"}), d::VersionMismatch{90, 89}, true},
      {"server full", full, msg(c::Hello{90, a.pk, "alice"}), d::ServerFull{10}, true},
      {"wrong version on a full server", full, msg(c::Hello{91, a.pk, "alice"}), d::VersionMismatch{90, 91}, true},
      {"the identity point as key", fresh, msg(c::Hello{90, identity_point, "alice"}),
       d::AuthFailed{"malformed public key"}, true},
      {"no random bytes", no_random, msg(c::Hello{90, a.pk, "alice"}),
       d::AuthFailed{"server could not generate a challenge"}, true},
      {"a bad signature", after_hello, msg(c::AuthResponse{}), d::AuthFailed{"authentication failed"}, true},
      {"a first-seen key whose identity exists",
       [](LoginSession& t, Session& s) {
         t.step(s, c::Hello{90, t.spare.pk, "x"});
       },
       [](LoginSession& t) -> proto::ClientMessage {
         // The challenge just drawn for this session, since the scripted source has counted up
         // once since then.
         proto::Hash ch;
         ch.fill(static_cast<std::uint8_t>(t.random.next - 1));
         return c::AuthResponse{t.sign_login(t.spare, ch)};
       },
       d::AuthFailed{"authentication failed"}, true},
      {"not on an enforced allowlist",
       [&](LoginSession& t, Session& s) {
         allowlist_on(t, s);
         t.step(s, c::Hello{90, t.alice.pk, "alice"});
       },
       [](LoginSession& t) -> proto::ClientMessage {
         proto::Hash ch;
         ch.fill(static_cast<std::uint8_t>(t.random.next - 1));
         return c::AuthResponse{t.sign_login(t.alice, ch)};
       },
       d::NotAllowed{}, true},
      {"no free name",
       [](LoginSession& t, Session& s) {
         t.step(s, c::Hello{90, t.alice.pk, "bob"});
       },
       [](LoginSession& t) -> proto::ClientMessage {
         proto::Hash ch;
         ch.fill(static_cast<std::uint8_t>(t.random.next - 1));
         return c::AuthResponse{t.sign_login(t.alice, ch)};
       },
       d::NameTaken{"bob"}, true},
      {"AddKey with an unusable key", in_world,
       [](LoginSession& t) -> proto::ClientMessage {
         // The new key is replaced by the identity point, which the parser rejects.
         auto m = authorise(t.alice.uuid(), t.alice, t.later, std::nullopt);
         m.new_key = {};
         m.new_key[0] = 1;
         return m;
       },
       d::AuthFailed{"malformed key or signature"}, false},
      {"AddKey with an unusable signer", in_world,
       [](LoginSession& t) -> proto::ClientMessage {
         auto m = authorise(t.alice.uuid(), t.alice, t.later, std::nullopt);
         m.signer = {};
         return m;
       },
       d::AuthFailed{"malformed key or signature"}, false},
      {"RotateKey with an unusable key", in_world,
       [](LoginSession& t) -> proto::ClientMessage {
         auto m = rotate(t.alice.uuid(), t.alice, t.later, std::nullopt);
         m.new_key = {};
         return m;
       },
       d::AuthFailed{"malformed key or signature"}, false},
      {"AddKey without the new key's proof", in_world,
       [](LoginSession& t) -> proto::ClientMessage {
         return authorise(t.alice.uuid(), t.alice, t.later, std::nullopt);
       },
       d::AuthFailed{"key addition refused: the new key must first sign this request as its own signer"}, false},
      {"AddKey whose proof covers another commitment", proven_later,
       [](LoginSession& t) -> proto::ClientMessage {
         // The setup's proof covered no commitment, but this request commits to bob's key, so the
         // proof does not match and the addition counts as unproven.
         return authorise(t.alice.uuid(), t.alice, t.later, identity::commitment_to(t.bob.pk));
       },
       d::AuthFailed{"key addition refused: the new key must first sign this request as its own signer"}, false},
      {"RotateKey without the new key's proof", in_world,
       [](LoginSession& t) -> proto::ClientMessage { return rotate(t.alice.uuid(), t.alice, t.later, std::nullopt); },
       d::AuthFailed{"rotation refused: the new key must first sign this request as its own signer"}, false},
      {"a proof of a key the identity already holds", in_world,
       [](LoginSession& t) -> proto::ClientMessage { return proof(t.alice.uuid(), t.alice, std::nullopt); },
       d::AuthFailed{"key addition refused: that key is already authorised for this identity"}, false},
      {"a proof with a bad signature", in_world,
       [](LoginSession& t) -> proto::ClientMessage {
         auto m = proof(t.alice.uuid(), t.later, std::nullopt);
         m.signature.bytes[0] ^= 1;
         return m;
       },
       d::AuthFailed{"key addition refused: signature verification failed"}, false},
      {"AddKey refused by the registry", proven_later,
       [](LoginSession& t) -> proto::ClientMessage { return authorise(t.alice.uuid(), t.bob, t.later, std::nullopt); },
       d::AuthFailed{"key addition refused: the request is not signed by an authorised key for this identity"}, false},
      {"RotateKey refused by the registry", proven_later,
       [](LoginSession& t) -> proto::ClientMessage { return rotate(t.alice.uuid(), t.alice, t.later, std::nullopt); },
       d::AuthFailed{"rotation refused: " +
                     identity::keyset::KeySetError(identity::keyset::KeySetError::Kind::NoCommitment).message()},
       false},
  };
  for (const auto& k : cases) {
    // Context, registry and allowlist are copied before each case and restored after it, and the
    // random source is made to work again, so no case leaks into the next. The random counter
    // keeps rising, which is why cases rebuild challenges from it.
    const auto saved_ctx = ctx;
    const auto saved_reg = reg;
    const auto saved_allowlist = allowlist;
    Session session(random);
    k.setup(*this, session);
    const Phase before = session.phase();
    auto r = step(session, k.message(*this));
    EXPECT_EQ(reason_of(r), k.reason) << k.why;
    EXPECT_EQ(r.close, k.close) << k.why;
    EXPECT_EQ(r.action, Action{action::None{}}) << k.why;
    // A closing refusal leaves the session Closed; any other keeps the phase it had before.
    EXPECT_EQ(session.phase(), k.close ? Phase::Closed : before) << k.why;
    if (k.close) {
      // A closed session answers even Disconnect with nothing.
      auto after = step(session, c::Disconnect{});
      EXPECT_TRUE(after.messages.empty() && !after.close) << k.why;
    }
    ctx = saved_ctx;
    reg = saved_reg;
    allowlist = saved_allowlist;
    random.fail = false;
  }
}

TEST_F(LoginSession, AFailedAuthResponseClosesBeforeASecondTry) {
  Session session(random);
  step(session, c::Hello{90, alice.pk, "alice"});
  // An empty AuthResponse fails verification and closes the session at once.
  auto failed = step(session, c::AuthResponse{});
  EXPECT_TRUE(failed.close);
  proto::Hash ch;
  ch.fill(1);
  // This is the right signature for the first challenge, but it is now ignored: there are no
  // messages, and alice is never registered.
  auto second = step(session, c::AuthResponse{sign_login(alice, ch)});
  EXPECT_TRUE(second.messages.empty());
  EXPECT_FALSE(reg.identities().contains(alice.uuid()));
}

// Possession: a key joins an identity only after signing its own addition.
TEST_F(LoginSession, AnotherPlayersKeyCannotBeAddedOrRotatedOnto) {
  Session b_first(random);
  // Bob registers first, so his key already belongs to his own identity.
  enter(b_first, bob, "bob");

  // A adds B's public key with only A's signature.
  Session a(random);
  enter(a, alice, "alice");
  auto added = step(a, authorise(alice.uuid(), alice, bob, std::nullopt));
  EXPECT_EQ(reason_of(added), proto::DisconnectReason{d::AuthFailed{
                                  "key addition refused: the new key must first sign this request as its own signer"}});
  // The refused addition leaves alice's key set without bob's key.
  EXPECT_FALSE(reg.identities().at(alice.uuid()).keys().contains(bob.pk));

  // A adds a key of its own that commits to B's key, then rotates onto B's key.
  const auto to_bob = identity::commitment_to(bob.pk);
  // spare proves itself with a commitment to bob, and alice adds it with the same commitment, so
  // only the possession check stands between spare and a rotation onto bob.
  EXPECT_TRUE(step(a, proof(alice.uuid(), spare, to_bob)).messages.empty());
  EXPECT_TRUE(step(a, authorise(alice.uuid(), alice, spare, to_bob)).messages.empty());
  Session a_spare(random);
  // Logging in with spare reaches alice's identity.
  enter(a_spare, spare, "alice");
  ASSERT_EQ(a_spare.uuid(), alice.uuid());
  auto rotated = step(a_spare, rotate(alice.uuid(), spare, bob, std::nullopt));
  EXPECT_EQ(reason_of(rotated), proto::DisconnectReason{d::AuthFailed{
                                    "rotation refused: the new key must first sign this request as its own signer"}});
  // The refusal does not close the session, and bob's key still resolves to bob.
  EXPECT_EQ(a_spare.phase(), Phase::InWorld);
  EXPECT_EQ(reg.identity_of(bob.key()), bob.uuid());

  Session b_again(random);
  // Bob can still log in to his own identity.
  login(b_again, bob, "bob");
  EXPECT_EQ(b_again.uuid(), bob.uuid());
}

TEST_F(LoginSession, TwoStepAdditionAndRotationLogTheNewKeyIntoTheSameIdentity) {
  Session a(random);
  enter(a, alice, "alice");
  const auto to_later = identity::commitment_to(later.pk);
  EXPECT_TRUE(step(a, proof(alice.uuid(), spare, to_later)).messages.empty());
  EXPECT_FALSE(reg.identities().at(alice.uuid()).keys().contains(spare.pk)) << "a proof alone adds nothing";
  auto added = step(a, authorise(alice.uuid(), alice, spare, to_later));
  EXPECT_TRUE(added.messages.empty());
  // The addition records alice's key as the adder.
  EXPECT_EQ(reg.identities().at(alice.uuid()).keys().at(spare.pk).added_by, alice.key());
  // The proof was used up.
  auto replay = step(a, authorise(alice.uuid(), alice, spare, to_later));
  EXPECT_EQ(reason_of(replay),
            proto::DisconnectReason{
                d::AuthFailed{"key addition refused: the new key must first sign this request as its own signer"}});

  Session s(random);
  // spare now logs in to alice's identity, under alice's name.
  enter(s, spare, "alice");
  EXPECT_EQ(s.uuid(), alice.uuid());
  EXPECT_EQ(s.name(), "alice");

  EXPECT_TRUE(step(s, proof(alice.uuid(), later, std::nullopt)).messages.empty());
  // spare committed to `later` when it was added, and `later` has proven itself, so the rotation
  // succeeds without closing and spare is revoked.
  auto rotated = step(s, rotate(alice.uuid(), spare, later, std::nullopt));
  EXPECT_TRUE(rotated.messages.empty());
  EXPECT_EQ(s.phase(), Phase::InWorld);
  const auto& keys = reg.identities().at(alice.uuid()).keys();
  EXPECT_EQ(keys.at(later.pk).added_by, spare.key());
  EXPECT_TRUE(keys.at(spare.pk).revoked_at.has_value());

  Session l(random);
  // `later` now logs in to the same identity.
  enter(l, later, "alice");
  EXPECT_EQ(l.uuid(), alice.uuid());
}

}  // namespace
}  // namespace vossik_core::session
