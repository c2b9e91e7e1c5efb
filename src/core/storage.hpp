// Mod storage values and the way scripts reach a mod's key/value store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/compact.hpp"

namespace vossik_core::storage {

// The value of one mod storage key. The alternative's index is the stored variant index:
// 0 text, 1 number, 2 boolean.
struct Value {
  using Data = std::variant<std::string, double, bool>;
  Data data;

  static Value text(std::string s) { return Value{Data(std::in_place_index<0>, std::move(s))}; }
  static Value number(double n) { return Value{Data(std::in_place_index<1>, n)}; }
  static Value boolean(bool b) { return Value{Data(std::in_place_index<2>, b)}; }

  [[nodiscard]] const std::string* as_text() const { return std::get_if<std::string>(&data); }
  [[nodiscard]] const double* as_number() const { return std::get_if<double>(&data); }
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&data); }

  // Equal when of the same kind with the same text bytes, the same boolean, or numbers equal
  // as floats (so NaN is never equal, and 0 equals -0).
  friend bool operator==(const Value&, const Value&) = default;

  // The compact encoding: the variant index as a varint, then the text (length and bytes),
  // the 8 little-endian bytes of the number, or the boolean byte.
  void encode(compact::Writer& w) const;
  [[nodiscard]] std::vector<std::uint8_t> encoded() const;
  // Reads one value; bytes after it are left unread.
  static compact::Result<Value> decode(compact::Reader& r);
};

// One mod's keys and values, ordered by the bytes of the key.
using KeyValues = std::map<std::string, Value, std::less<>>;

// One changed key as it is saved: its value, or none when it was removed.
using Change = std::pair<std::string, std::optional<Value>>;

// What one stored key is charged to a script host: its key, its value's bytes (a text's
// length, 8 for a number, 1 for a boolean) and ENTRY_OVERHEAD for the entry itself.
inline constexpr std::size_t ENTRY_OVERHEAD = 64;
[[nodiscard]] std::size_t entry_bytes(std::string_view key, const Value& value);

// What one stored key counts against its mod's quota: as entry_bytes, but QUOTA_ENTRY_BYTES
// for the entry, since every changed key is a row the save writes, and a row costs the save
// about as much as 512 bytes of text.
inline constexpr std::size_t QUOTA_ENTRY_BYTES = 512;
[[nodiscard]] inline std::size_t quota_bytes(std::string_view key, const Value& value) {
  return entry_bytes(key, value) - ENTRY_OVERHEAD + QUOTA_ENTRY_BYTES;
}

// The storage one mod may hold: the quota_bytes of all its keys. Every key changed since the
// last save is written inside the tick that saves, so a mod that rewrites all it holds every
// save makes that save write this much; at this size such a save stays within a few
// milliseconds of the tick.
inline constexpr std::uint64_t QUOTA_BYTES = 1024 * 1024;
// The longest text a key may hold: storage keeps small facts, and a stored text sent on to a
// player in one message stays far within the frame limit.
inline constexpr std::size_t MAX_TEXT_BYTES = 64 * 1024;

// Why a set was refused: the mod's other keys already hold `held` bytes, and with the `size`
// bytes of this key the mod would pass its quota.
struct QuotaRefusal {
  std::uint64_t held = 0;
  std::uint64_t size = 0;
  friend bool operator==(const QuotaRefusal&, const QuotaRefusal&) = default;
};

// Whether a mod holding `held` quota bytes may replace an entry of `before` bytes (0 when the key is
// new) by one of `after` bytes (0 when it is removed): only growth past `quota` is refused.
[[nodiscard]] constexpr std::optional<QuotaRefusal> refusal_of(std::uint64_t held, std::uint64_t before,
                                                               std::uint64_t after,
                                                               std::uint64_t quota = QUOTA_BYTES) {
  const std::uint64_t others = held - std::min(before, held);
  if (after <= before || (after <= quota && others <= quota - after)) return std::nullopt;
  return QuotaRefusal{others, after};
}

// How scripts reach the mod storage. The mod id is always the calling mod's own.
class Access {
 public:
  virtual ~Access() = default;
  // The value of a key, or none.
  [[nodiscard]] virtual std::optional<Value> get(std::string_view mod_id, std::string_view key) = 0;
  // Stores the value, or removes the key when it is none; a value that would take the mod
  // past its quota is refused and nothing changes. A replaced value counts only by what it
  // adds, and a mod over its quota (a world stored before it) may still shrink and remove.
  virtual std::expected<void, QuotaRefusal> set(std::string_view mod_id, std::string_view key,
                                                std::optional<Value> value) = 0;
  // The mod's keys that start with `prefix`, ascending.
  [[nodiscard]] virtual std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) = 0;
  // The entry_bytes of every key of every mod held now.
  [[nodiscard]] virtual std::size_t stored_bytes() { return 0; }
};

}  // namespace vossik_core::storage
