// Test helpers for the stored records: a material map that translates, and byte helpers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/persist/idmap.hpp"

namespace vossik_core::persist::testing {

using Bytes = std::vector<std::uint8_t>;

// Runtime 0 and 1 are themselves; runtime 2 is world 5, runtime 3 world 7; runtime 4 has no
// world id; world 9 has no runtime id.
inline MaterialMap translating_map() {
  return MaterialMap({0, 1, 5, 7, MaterialMap::UNMAPPED}, {{0, 0}, {1, 1}, {5, 2}, {7, 3}}, {});
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A compact string: one length byte (short strings only) and the bytes.
inline Bytes str(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace vossik_core::persist::testing
