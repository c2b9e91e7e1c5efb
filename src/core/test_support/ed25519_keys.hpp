// Test helpers: deterministic Ed25519 key pairs that sign the way a client does, with libsodium.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/identity.hpp"

namespace vossik_core::test_support {

struct TestKey {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  // The key pair grown from a seed of 32 copies of `seed`.
  static TestKey from_seed(std::uint8_t seed) {
    if (sodium_init() < 0) std::abort();
    TestKey k;
    std::array<std::uint8_t, 32> s{};
    s.fill(seed);
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), s.data());
    return k;
  }

  // A key pair for every number: below 256 the one `from_seed` grows, above it one whose
  // seed differs from each of those in its last byte.
  static TestKey from_number(std::uint32_t n) {
    if (n < 256) return from_seed(static_cast<std::uint8_t>(n));
    if (sodium_init() < 0) std::abort();
    TestKey k;
    std::array<std::uint8_t, 32> s{};
    s.fill(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < 3; ++i) s[31 - i] ^= static_cast<std::uint8_t>(n >> (8 * (i + 1)));
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), s.data());
    return k;
  }

  [[nodiscard]] identity::PublicKey key() const {
    auto k = identity::public_key_from_bytes(pk);
    if (!k) std::abort();
    return *k;
  }
  [[nodiscard]] identity::PlayerUuid uuid() const { return identity::uuid_of_root(key()); }

  [[nodiscard]] identity::Signature sign(std::span<const std::uint8_t> message) const {
    identity::Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return sig;
  }
};

}  // namespace vossik_core::test_support
