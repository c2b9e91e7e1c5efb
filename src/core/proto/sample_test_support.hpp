// Tests and benchmarks: messages filled with varied, decodable values from a seed, so that
// every variant of every message can be written and read back without a hand-made sample.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/compact_fields.hpp"
#include "core/proto/client.hpp"
#include "core/proto/server.hpp"

namespace vossik_core::proto::testing {

class Sampler {
 public:
  explicit Sampler(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  template <class T>
  void fill(T& v) {
    using namespace compact::fields_detail;
    if constexpr (std::is_same_v<T, coords::ChunkPos> || std::is_same_v<T, coords::BlockPos> ||
                  std::is_same_v<T, coords::SubNodePos>) {
      fill(v.x);
      fill(v.y);
      fill(v.z);
    } else if constexpr (std::is_same_v<T, identity::PlayerUuid> || std::is_same_v<T, Signature>) {
      fill(v.bytes);
    } else if constexpr (std::is_same_v<T, SettingDef>) {
      fill(v.mod_id);
      fill(v.id);
      fill(v.name);
      fill(v.description);
      fill(v.options);
      fill(v.default_value);
    } else if constexpr (compact::FieldRecord<T>) {
      std::apply([this](auto&... f) { (fill(f), ...); }, v.compact_fields());
    } else if constexpr (std::is_same_v<T, bool>) {
      v = (next() & 1) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      // Mostly small numbers, sometimes the whole range, so varints of every length appear.
      v = (next() % 4 == 0) ? static_cast<T>(next()) : static_cast<T>(next() % 200);
    } else if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(static_cast<double>(static_cast<std::int64_t>(next() % 20001) - 10000) / 8.0);
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(next() % compact_variant_count(T{}));
    } else if constexpr (std::is_same_v<T, std::string>) {
      static constexpr const char* texts[] = {"", "stone", "caf\xC3\xA9", "\xE2\x9C\x93 ok", "engine:theme_font"};
      v = texts[next() % 5];
    } else if constexpr (is_array<T>::value) {
      for (auto& e : v) fill(e);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      // Byte strings are sometimes long (a chunk blob), on either side of the length from
      // which the one-pass writer appends them straight from the value.
      static constexpr std::size_t long_sizes[] = {255, 256, 3072};
      v.resize(next() % 4 == 0 ? long_sizes[next() % 3] : next() % 3);
      for (auto& e : v) e = static_cast<std::uint8_t>(next());
    } else if constexpr (is_vector<T>::value) {
      v.resize(next() % 3);
      for (auto& e : v) fill(e);
    } else if constexpr (is_optional<T>::value) {
      if (next() & 1) {
        fill(v.emplace());
      } else {
        v.reset();
      }
    } else if constexpr (is_variant<T>::value) {
      fill_variant(v, next() % std::variant_size_v<T>, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (is_pair<T>::value) {
      fill(v.first);
      fill(v.second);
    } else {
      static_assert(always_false<T>, "no sample for this type");
    }
  }

  template <class V, std::size_t... I>
  void fill_variant(V& v, std::size_t index, std::index_sequence<I...>) {
    (void)((index == I ? (fill(v.template emplace<I>()), true) : false) || ...);
  }

  template <class T>
  T make() {
    T v{};
    fill(v);
    return v;
  }

 private:
  std::uint64_t state_;
};

}  // namespace vossik_core::proto::testing
