// A compression dictionary a chunk blob may name in its second byte.
#pragma once

#include <cstdint>
#include <vector>

namespace vossik_core::persist::codec {

struct Dictionary {
  std::vector<std::uint8_t> bytes;  // the zstd dictionary content
  std::uint8_t id = 0;              // 1 to 255; 0 means no dictionary
};

}  // namespace vossik_core::persist::codec

namespace vossik_core::persist {
using codec::Dictionary;
}
