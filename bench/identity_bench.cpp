// Login signatures and the login step. Prints, in one run:
// - verify_challenge against a bare crypto_sign_verify_detached of the same 92 bytes;
// - a returning player's whole AuthResponse step of Session::handle on a registry of
//   100,000 identities, against the same bare verification.
// Rates are operations per second; each ratio is on a line of its own.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/identity.hpp"
#include "core/identity/keyset.hpp"
#include "core/session.hpp"
#include "core/session/registry.hpp"
#include "timing.hpp"

namespace {

using namespace vossik_core;

struct Pair {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

Pair key_pair(std::uint64_t n) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 8; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  seed[31] = 0x5A;
  Pair p;
  crypto_sign_seed_keypair(p.pk.data(), p.sk.data(), seed.data());
  return p;
}

// Every challenge is the same, so one signature answers every session.
class FixedChallenge final : public session::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = 0xC4;
    return true;
  }
};

volatile int sink = 0;

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  constexpr std::size_t IDENTITIES = 100'000;
  constexpr long VERIFY_OPS = 20'000;
  constexpr long LOGIN_OPS = 5'000;

  const Pair player = key_pair(7);
  const auto key = *identity::public_key_from_bytes(player.pk);
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(0xC4);
  std::array<std::uint8_t, 32> server_id{};
  server_id.fill(0x3E);
  const auto message = identity::login_message(challenge, server_id, 90);
  identity::Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), player.sk.data());

  // Interleave the two so that a change of clock speed touches both alike.
  double bare_ns = 0, challenge_ns = 0;
  for (int round = 0; round < 4; ++round) {
    bare_ns += nanoseconds_per_op(VERIFY_OPS / 4, [&] {
      sink = sink + crypto_sign_verify_detached(signature.data(), message.data(), message.size(), player.pk.data());
    });
    challenge_ns += nanoseconds_per_op(VERIFY_OPS / 4, [&] {
      sink = sink + static_cast<int>(identity::verify_challenge(key, challenge, server_id, 90, signature).has_value());
    });
  }
  bare_ns /= 4;
  challenge_ns /= 4;

  // A registry of 100,000 identities, each with a name; the player is one of them.
  session::registry::IdentityRegistry registry;
  for (std::size_t i = 0; i < IDENTITIES; ++i) {
    const Pair p = i == IDENTITIES / 2 ? player : key_pair(1'000'000 + i);
    const auto k = *identity::public_key_from_bytes(p.pk);
    identity::keyset::KeySet set(k, std::nullopt, 1'700'000'000);
    const auto uuid = set.uuid();
    registry.insert_clean(std::move(set));
    registry.put_name_clean(i == IDENTITIES / 2 ? std::string("returning") : "player " + std::to_string(i), uuid);
  }

  std::vector<proto::ModEntry> mods(8, proto::ModEntry{"mod", "1.0.0", {}});
  std::vector<proto::MaterialDef> materials(64);
  std::vector<proto::ToolDef> tools(8);
  std::vector<proto::SkyFrame> frames(4);
  identity::Allowlist allowlist;
  session::LoginContext ctx;
  ctx.server_id = server_id;
  ctx.mods = mods;
  ctx.materials = materials;
  ctx.tools = tools;
  ctx.sky_frames = frames;
  ctx.allowlist = &allowlist;
  ctx.max_players = 1000;
  ctx.now = 1'700'000'000;
  identity::SelfSovereign auth;
  FixedChallenge random;

  // Sessions waiting for their AuthResponse; only that step is timed.
  const proto::ClientMessage hello = proto::client::Hello{90, player.pk, "returning"};
  const proto::ClientMessage answer = proto::client::AuthResponse{proto::Signature{signature}};
  double login_ns = 0, login_bare_ns = 0;
  bool all_in = true;
  for (int round = 0; round < 4; ++round) {
    std::vector<session::Session> sessions(LOGIN_OPS / 4, session::Session(random));
    for (auto& s : sessions) (void)s.handle(hello, ctx, auth, registry);
    std::size_t next = 0;
    login_ns += nanoseconds_per_op(LOGIN_OPS / 4, [&] {
      auto r = sessions[next++].handle(answer, ctx, auth, registry);
      all_in = all_in && r.messages.size() == 15;
    });
    login_bare_ns += nanoseconds_per_op(LOGIN_OPS / 4, [&] {
      sink = sink + crypto_sign_verify_detached(signature.data(), message.data(), message.size(), player.pk.data());
    });
  }
  login_ns /= 4;
  login_bare_ns /= 4;
  if (!all_in || registry.name_of(identity::uuid_of_root(key)) != "returning" || !registry.dirty_names().empty()) {
    std::fprintf(stderr, "the returning player did not log in as itself\n");
    return 1;
  }

  std::printf("bare crypto_sign_verify_detached (92 bytes): %.0f verifications/s (%.1f us)\n", 1e9 / bare_ns,
              bare_ns / 1e3);
  std::printf("verify_challenge (92 bytes):                 %.0f verifications/s (%.1f us)\n", 1e9 / challenge_ns,
              challenge_ns / 1e3);
  std::printf("verify_challenge / bare rate: %.3f\n", bare_ns / challenge_ns);
  std::printf("returning player's AuthResponse step, %zu identities: %.0f logins/s (%.1f us)\n", IDENTITIES,
              1e9 / login_ns, login_ns / 1e3);
  std::printf("bare verification in the same rounds:             %.0f verifications/s (%.1f us)\n", 1e9 / login_bare_ns,
              login_bare_ns / 1e3);
  std::printf("AuthResponse step / bare rate: %.3f\n", login_bare_ns / login_ns);
  return 0;
}
