// The rows of `player_keys` as the identity store writes and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vossik_core::persist {

// One `player_keys` row as read.
struct StoredPlayerKey {
  std::vector<std::uint8_t> pubkey;
  std::optional<std::vector<std::uint8_t>> next_key_hash;
  std::int64_t added_at = 0;
  std::optional<std::vector<std::uint8_t>> added_by_pubkey;
  std::optional<std::int64_t> revoked_at;  // none while the key is in force
  friend bool operator==(const StoredPlayerKey&, const StoredPlayerKey&) = default;
};

// What `add_player_key` writes.
struct PlayerKeyRow {
  std::string uuid;
  std::vector<std::uint8_t> pubkey;
  std::optional<std::vector<std::uint8_t>> next_key_hash;
  std::int64_t added_at = 0;
  std::optional<std::vector<std::uint8_t>> added_by_pubkey;
};

}  // namespace vossik_core::persist
