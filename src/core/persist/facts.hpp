// World facts kept as single `meta` values: the world options, the run-time domain
// instances, the domain positions (tab-separated text lines) and the domain sky overrides
// (a compact list). The parsers pass malformed lines over and can count them; the world's
// readers of the domain facts refuse a value that has any (see WorldDb).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compact.hpp"
#include "core/domain.hpp"

namespace vossik_core::persist::facts {

inline constexpr const char* WORLD_OPTIONS = "world_options";
inline constexpr const char* DOMAIN_INSTANCES = "domain_instances";
inline constexpr const char* DOMAIN_POSITIONS = "domain_positions";
inline constexpr const char* DOMAIN_SKIES = "domain_skies";

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct DomainPosition {
  std::string domain;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  friend bool operator==(const DomainPosition&, const DomainPosition&) = default;
};

using Skies = std::vector<std::pair<std::string, domain::DomainSky>>;

// Lines of two fields (name, value or instance, template), joined by line feeds.
[[nodiscard]] std::vector<std::uint8_t> format_pairs(const Pairs& pairs);
// Lines split at the first tab; a line without a tab or with an empty first field is
// skipped, and with `need_second` so is one whose second field is empty. `skipped`, when
// given, counts the non-empty lines skipped (a value that is not UTF-8 counts as one).
[[nodiscard]] Pairs parse_pairs(std::span<const std::uint8_t> value, bool need_second,
                                std::size_t* skipped = nullptr);

[[nodiscard]] std::vector<std::uint8_t> format_positions(const std::vector<DomainPosition>& positions);
// Lines of a name and three decimal coordinates; others are skipped and counted as
// `parse_pairs` counts them.
[[nodiscard]] std::vector<DomainPosition> parse_positions(std::span<const std::uint8_t> value,
                                                          std::size_t* skipped = nullptr);

// A decimal signed 64-bit integer: an optional sign, one or more digits, nothing else.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);

[[nodiscard]] std::vector<std::uint8_t> encode_skies(const Skies& skies);
// The sky list, or none when the bytes do not decode as one (bytes after it are ignored).
[[nodiscard]] compact::Result<Skies> decode_skies(std::span<const std::uint8_t> value);

}  // namespace vossik_core::persist::facts
